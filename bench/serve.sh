#!/usr/bin/env bash
# The API server as a user feels it: time from `brelk serve` to its ready
# file (median of BRELK_BENCH_RUNS starts), its resident memory when idle, and
# GET /v1/model requests per second under wrk (the desktop shell's health
# check; BRELK_BENCH_SECONDS of load, 64 connections). Needs the core built
# (BRELK_BUILD_DIR, default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
brelk=${BRELK_BUILD_DIR:-$root/build}/brelk
runs=${BRELK_BENCH_RUNS:-20}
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

start() {
  rm -f "$BRELK_READY_FILE"
  "$brelk" serve --listen 127.0.0.1:0 2>/dev/null &
  pid=$!
  while [[ ! -s $BRELK_READY_FILE ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "brelk serve did not start" >&2; exit 1; }
    sleep 0.001
  done
}
stop() {
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
}

times=()
for ((i = 0; i < runs; i++)); do
  t0=$(date +%s%N)
  start
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000)))
  stop
done
median_us=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
awk -v us="$median_us" -v n="$runs" 'BEGIN {printf "start to ready file: median %.1f ms over %d starts\n", us / 1000, n}'

start
sleep 1
printf 'idle RSS: %s kB\n' "$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)"
url=$(sed -E 's/.*"url":"([^"]*)".*/\1/' "$BRELK_READY_FILE")
token=$(tr -d '\n' < "$BRELK_DATA_DIR/api.token")
wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url/v1/model" |
  awk '/Requests\/sec/ {print "GET /v1/model: " $2 " requests/s"} /Latency/ && !done {print "latency (mean, stdev, max): " $2 ", " $3 ", " $4; done=1}'
sleep 1
printf 'RSS after the load: %s kB\n' "$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)"
