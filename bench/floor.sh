#!/usr/bin/env bash
# brelk against the floor: a small C program on libcurl (bench/floor/floor.c,
# built here) that replays what a traced run of the task had to make for its
# durability and its answers: its model exchanges with the same bodies, its appends with their
# fdatasync, its replacements (write, fsync, rename) on files of the same
# sizes in the same sessions directory, and its tool spawns. Prints each
# program's median time and its ratio to the floor's.
#   BRELK_BENCH_TURNS   turns of the task (default 3)
#   BRELK_BENCH_ROUNDS  interleaved rounds (default 10), BRELK_BENCH_RUNS runs
#                       of each program a round (default 5)
#   BRELK_BENCH_BRELK   another build's brelk, measured beside this one (the
#                       floor replays this build's run)
#   BRELK_BENCH_CORES   processors to pin every program to (taskset -c)
# Needs the core built (BRELK_BUILD_DIR, default build/), strace and cc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELK_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -Wall -Wextra -o "$work/floor" "$root/bench/floor/floor.c" -lcurl
programs=("brelk=$build/brelk")
[[ -n ${BRELK_BENCH_BRELK:-} ]] && programs+=("other=$BRELK_BENCH_BRELK")
python3 "$root/bench/floor/rounds.py" "$build" "$work" "${BRELK_BENCH_ROUNDS:-10}" "${BRELK_BENCH_RUNS:-5}" \
  "${BRELK_BENCH_TURNS:-3}" "${programs[@]}"
