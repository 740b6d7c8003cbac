#!/usr/bin/env bash
# What paired devices cost every request: GET /v1/model requests per second
# under wrk with the core's API token, with the token of one device among
# BRELK_BENCH_DEVICES paired devices (default 1000, paired through the API
# itself), and with a token no device has (every digest compared, then 401).
# BRELK_BENCH_SECONDS of load each (default 10), 64 connections. Needs the
# core built (BRELK_BUILD_DIR, default build/).
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
devices=${BRELK_BENCH_DEVICES:-1000}
seconds=${BRELK_BENCH_SECONDS:-10}
start_serve

t0=$(date +%s%N)
device_token=
for ((i = 0; i < devices; i++)); do
  code=$(curl -sf -X POST -H "Authorization: Bearer $token" "$url/v1/pair/start" | sed -E 's/.*"code":"([^"]*)".*/\1/')
  device_token=$(curl -sf -X POST -H 'Content-Type: application/json' -d "{\"code\":\"$code\",\"name\":\"bench $i\"}" \
    "$url/v1/pair/claim" | sed -E 's/.*"token":"([^"]*)".*/\1/')
done
t1=$(date +%s%N)
listed=$(curl -sf -H "Authorization: Bearer $token" "$url/v1/clients" | grep -o '"id"' | wc -l)
awk -v ms=$(((t1 - t0) / 1000000)) -v n="$listed" 'BEGIN {printf "paired %d devices in %.1f s\n", n, ms / 1000}'

load() {  # label, token
  wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $2" "$url/v1/model" |
    awk -v label="$1" '/Requests\/sec/ {rate = $2} /Non-2xx/ {refused = $NF}
                       END {printf "GET /v1/model, %s: %s requests/s%s\n", label, rate,
                                   refused ? " (" refused " answered non-2xx)" : ""}'
}
load "API token" "$token"
load "device token among $listed devices" "$device_token"
load "unknown token (401)" "$(printf 'x%.0s' {1..64})"
