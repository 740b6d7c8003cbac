#!/usr/bin/env bash
# The HTTP layer's cost as a client feels it: GET /v1/model requests per
# second under wrk (2 threads, 64 connections, BRELK_BENCH_SECONDS each,
# default 5) on the real `brelk serve`, in BRELK_BENCH_ROUNDS interleaved
# rounds (default 5; the order reversed every other round) of this build and,
# with BRELK_BENCH_BEFORE naming another build's brelk, that one. Prints each
# round with the server's processor time per request (user + system, from
# /proc/<pid>/stat, steadier than the rate on a shared machine) and the load
# average, then the medians.
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
rounds=${BRELK_BENCH_ROUNDS:-5}
seconds=${BRELK_BENCH_SECONDS:-5}
after=$brelk
names=(after)
programs=("$after")
if [[ -n ${BRELK_BENCH_BEFORE:-} ]]; then
  names+=(before)
  programs+=("$BRELK_BENCH_BEFORE")
fi
declare -A results cpu
# The server's user + system time so far, in clock ticks.
server_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)
for ((r = 0; r < rounds; r++)); do
  order=("${!names[@]}")
  if ((r % 2 == 1)); then order=($(printf '%s\n' "${order[@]}" | tac)); fi
  for i in "${order[@]}"; do
    brelk=${programs[$i]}
    start_serve
    # A short warm-up, so the first connections are not what is measured.
    wrk -t2 -c64 -d1s -H "Authorization: Bearer $token" "$url/v1/model" >/dev/null
    ticks_before=$(server_ticks)
    report=$(wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url/v1/model")
    ticks=$(($(server_ticks) - ticks_before))
    stop_serve
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$report")
    requests=$(awk '/requests in/ {print $1}' <<<"$report")
    us=$(awk -v t="$ticks" -v hz="$ticks_per_second" -v n="$requests" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}')
    results[${names[$i]}]+="$rps "
    cpu[${names[$i]}]+="$us "
    printf 'round %d %-6s %10s requests/s, %6s µs of server CPU a request (load %s)\n' "$((r + 1))" \
      "${names[$i]}" "$rps" "$us" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
for name in "${names[@]}"; do
  printf '%s\n' ${results[$name]} | sort -n |
    awk -v name="$name" '{a[NR]=$1} END {printf "GET /v1/model, %s: median %.0f requests/s over %d rounds\n", name, a[int((NR+1)/2)], NR}'
  printf '%s\n' ${cpu[$name]} | sort -n |
    awk -v name="$name" '{a[NR]=$1} END {printf "GET /v1/model, %s: median %.2f µs of server CPU a request\n", name, a[int((NR+1)/2)]}'
done
