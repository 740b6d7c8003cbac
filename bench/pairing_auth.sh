#!/usr/bin/env bash
# What paired devices cost every request: GET /v1/model requests per second
# under wrk with the core's API token, with the token of one device among
# BRELK_BENCH_DEVICES paired devices (default 1000, paired through the API
# itself), and with a token no device has (every digest compared, then 401).
# BRELK_BENCH_SECONDS of load each (default 10), 64 connections. Needs the
# core built (BRELK_BUILD_DIR, default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brelk=${BRELK_BUILD_DIR:-$root/build}/brelk
devices=${BRELK_BENCH_DEVICES:-1000}
seconds=${BRELK_BENCH_SECONDS:-10}
home=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

export HOME=$home BRELK_CONFIG_DIR=$home/config BRELK_DATA_DIR=$home/data BRELK_READY_FILE=$home/ready.json
unset BRELK_WEB_DIR

"$brelk" serve --listen 127.0.0.1:0 2>"$home/serve.err" &
pid=$!
while [[ ! -s $BRELK_READY_FILE ]]; do
  kill -0 "$pid" 2>/dev/null || { echo "brelk serve did not start" >&2; exit 1; }
  sleep 0.01
done
url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' "$BRELK_READY_FILE")
token=$(tr -d '\n' < "$BRELK_DATA_DIR/api.token")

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
