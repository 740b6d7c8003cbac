#!/usr/bin/env bash
# What GET /v1/model costs the server in instructions, a figure the machine's
# load does not move: the real `brelk serve` under callgrind (with
# BRELK_WORKER_THREADS I/O threads, default 2), `wrk` (1 thread, 8
# connections) for BRELK_BENCH_SECONDS (default 10) after a 2 s warm-up
# whose instructions are not counted, then the instructions the server ran
# per request answered. This build and, with BRELK_BENCH_BEFORE naming
# another build's brelk, that one, BRELK_BENCH_ROUNDS times each (default
# 2). Needs valgrind and wrk.
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
rounds=${BRELK_BENCH_ROUNDS:-2}
seconds=${BRELK_BENCH_SECONDS:-10}
export BRELK_WORKER_THREADS=${BRELK_WORKER_THREADS:-2}
names=(after)
programs=("$brelk")
if [[ -n ${BRELK_BENCH_BEFORE:-} ]]; then
  names+=(before)
  programs+=("$BRELK_BENCH_BEFORE")
fi
for ((r = 0; r < rounds; r++)); do
  for i in "${!names[@]}"; do
    rm -f "$home"/callgrind.*
    brelk=${programs[$i]}
    start_serve valgrind --tool=callgrind --callgrind-out-file="$home/callgrind.%p"
    wrk -t1 -c8 -d2s -H "Authorization: Bearer $token" "$url/v1/model" >/dev/null
    callgrind_control -z "$pid" >/dev/null 2>&1
    requests=$(wrk -t1 -c8 -d"${seconds}s" -H "Authorization: Bearer $token" "$url/v1/model" |
      awk '/requests in/ {print $1}')
    # The first dump holds what was counted since the zeroing.
    callgrind_control -d "$pid" >/dev/null 2>&1
    stop_serve
    instructions=$(awk '/^summary:/ {print $2}' "$home"/callgrind.*.1)
    printf 'round %d %-6s %8d requests, %7.0f instructions a request\n' "$((r + 1))" "${names[$i]}" \
      "$requests" "$(awk -v a="$instructions" -v b="$requests" 'BEGIN {print a / b}')"
  done
done
