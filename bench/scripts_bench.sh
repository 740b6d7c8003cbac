#!/usr/bin/env bash
# Wall time of the first commands a user types: `./scripts/run config` with
# nothing to rebuild against `brelk config` itself (median of BRELK_BENCH_RUNS,
# default 9), and, with --fresh, `./scripts/test` on a fresh clone of HEAD
# (its own build tree; takes as long as the whole suite).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BRELK_BENCH_RUNS:-9}
build=${BRELK_BUILD_DIR:-$root/build}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export BRELK_CONFIG_DIR=$home/config BRELK_DATA_DIR=$home/data

median_ms() {
  local times=()
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

"$root/scripts/run" config >/dev/null  # builds what is missing first
direct=$(median_ms "$build/brelk" config)
wrapped=$(median_ms "$root/scripts/run" config)
echo "brelk config:           ${direct} ms"
echo "./scripts/run config:   ${wrapped} ms (+$((wrapped - direct)) ms)"

if [[ ${1:-} == --fresh ]]; then
  clone=$(mktemp -d)
  git clone -q "$root" "$clone/brelk"
  start=$(date +%s)
  (cd "$clone/brelk" && ./scripts/test >"$clone/test.log" 2>&1) && status=0 || status=$?
  end=$(date +%s)
  echo "./scripts/test, fresh clone: $((end - start)) s (exit $status, log $clone/test.log)"
fi
