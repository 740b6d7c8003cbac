#!/usr/bin/env bash
# The HTTP layer's cost as a client feels it: GET /v1/model requests per
# second under wrk (2 threads, 64 connections, BRELK_BENCH_SECONDS each,
# default 5) on the real `brelk serve`, in BRELK_BENCH_ROUNDS interleaved
# rounds (default 5; the order reversed every other round) of this build and,
# with BRELK_BENCH_BEFORE naming another build's brelk, that one. Prints each
# round with the load average, then the medians.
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
declare -A results
for ((r = 0; r < rounds; r++)); do
  order=("${!names[@]}")
  if ((r % 2 == 1)); then order=($(printf '%s\n' "${order[@]}" | tac)); fi
  for i in "${order[@]}"; do
    brelk=${programs[$i]}
    start_serve
    # A short warm-up, so the first connections are not what is measured.
    wrk -t2 -c64 -d1s -H "Authorization: Bearer $token" "$url/v1/model" >/dev/null
    rps=$(wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url/v1/model" |
      awk '/Requests\/sec/ {print $2}')
    stop_serve
    results[${names[$i]}]+="$rps "
    printf 'round %d %-6s %10s requests/s (load %s)\n' "$((r + 1))" "${names[$i]}" "$rps" \
      "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
for name in "${names[@]}"; do
  printf '%s\n' ${results[$name]} | sort -n |
    awk -v name="$name" '{a[NR]=$1} END {printf "GET /v1/model, %s: median %.0f requests/s over %d rounds\n", name, a[int((NR+1)/2)], NR}'
done
