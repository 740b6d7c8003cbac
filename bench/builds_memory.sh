#!/usr/bin/env bash
# Two builds of the program in interleaved rounds, the order reversed every
# other round: idle `brelk serve` (1 s after its ready file) anonymous memory
# (RssAnon) and RSS, and BM_ThreeTurnTask (bench/session_scale_bench.cpp) with
# each build: mean wall time of its runs, peak RSS and peak anonymous memory.
# Prints each round and the medians per build. The benchmark binary is the
# second build's.
#
# Usage: bench/builds_memory.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS]
set -euo pipefail
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-5}
source "$(dirname "$0")/serve_home.sh"
out=$home/rounds
: >"$out"

idle_serve() {  # build dir → "rss_anon_kB rss_kB"
  brelk=$1/brelk
  start_serve
  sleep 1
  awk '/^RssAnon:/ {a = $2} /^VmRSS:/ {r = $2} END {print a, r}' /proc/$pid/status
  stop_serve
}

three_turns() {  # build dir → "ms peak_rss_MiB peak_anon_MiB"
  BRELK_BENCH_BRELK=$1/brelk "$after/bench/brelk_bench" --benchmark_filter='ThreeTurnTask' \
    --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(round(b["real_time"], 1), round(b["peak_rss_mib"], 2), round(b["peak_anon_mib"], 2))'
}

for ((r = 1; r <= rounds; r++)); do
  order=(before after)
  ((r % 2 == 0)) && order=(after before)
  for which in "${order[@]}"; do
    dir=$before
    [[ $which == after ]] && dir=$after
    line="$which $(idle_serve "$dir") $(three_turns "$dir")"
    echo "round $r (load $(cut -d' ' -f1 /proc/loadavg)): $line"
    echo "$line" >>"$out"
  done
done

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for which in before after; do
  col() { awk -v w="$which" -v c="$1" '$1 == w {print $c}' "$out" | median; }
  printf '%s: idle serve RssAnon %s kB, RSS %s kB; 3-turn task %s ms, peak RSS %s MiB, peak anonymous %s MiB\n' \
    "$which" "$(col 2)" "$(col 3)" "$(col 4)" "$(col 5)" "$(col 6)"
done
