#!/usr/bin/env bash
# Idle `brelk serve` should sleep: with no client and no run, none of its
# threads is woken. After the start has settled, the context switches of
# every thread (voluntary and not, from /proc/<pid>/task/*/status) are read
# twice, BRELK_BENCH_SECONDS apart (default 5), and the wake-ups per thread
# and per second are printed. Needs the core built (BRELK_BUILD_DIR, default
# build/).
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
seconds=${BRELK_BENCH_SECONDS:-5}

# "<tid> <name> <switches>" for each thread of the server.
switches() {
  local status
  for status in /proc/"$pid"/task/*/status; do
    awk -v tid="$(basename "$(dirname "$status")")" '
      /^Name:/ {name = $2}
      /^voluntary_ctxt_switches:/ {v = $2}
      /^nonvoluntary_ctxt_switches:/ {n = $2}
      END {print tid, name, v + n}' "$status" 2>/dev/null || true
  done | sort
}

start_serve
sleep 1
before=$(switches)
sleep "$seconds"
after=$(switches)
stop_serve

join <(printf '%s\n' "$before") <(printf '%s\n' "$after") |
  awk -v s="$seconds" '
    {woke = $5 - $3; total += woke; threads++; printf "  thread %s (%s): %d wake-ups\n", $1, $2, woke}
    END {printf "idle serve over %d s: %d threads, %d wake-ups, %.1f per second\n", s, threads, total, total / s}'
