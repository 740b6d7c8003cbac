#!/usr/bin/env bash
# The desktop shell on its own real core, on a private Xvfb display: median
# time from start to the page's first contentful paint (core started, ready
# file read, health check passed, window and page loaded), and resident memory
# once idle: the shell, its web processes and the core. Needs the build
# (BRELK_BUILD_DIR, default build/). BRELK_BENCH_RUNS sets the starts (default 5).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRELK_BUILD_DIR:-$root/build}
runs=${BRELK_BENCH_RUNS:-5}
work=$(mktemp -d)
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
read -r display <&3
trap 'kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The page waits for its first contentful paint and reports it.
probe='const paint = () => performance.getEntriesByName("first-contentful-paint")[0];
while (!paint()) await new Promise((r) => setTimeout(r, 10));
return Math.round(performance.timeOrigin + paint().startTime);'

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
times=()
for ((i = 0; i < runs; i++)); do
  home=$work/home$i
  mkdir -p "$home/run" "$home/tmp" && chmod 700 "$home/run"
  start=$(date +%s%3N)
  coproc SHELLRUN { exec env -i PATH="$PATH" HOME="$home" BRELK_CONFIG_DIR="$home/config" BRELK_DATA_DIR="$home/data" \
    XDG_RUNTIME_DIR="$home/run" TMPDIR="$home/tmp" DISPLAY=":$display" NO_AT_BRIDGE=1 \
    BRELK_DESKTOP_PROBE="$probe" "$build/brelk_desktop" 2>/dev/null; }
  shell_pid=$SHELLRUN_PID
  painted=
  while read -r line <&"${SHELLRUN[0]}"; do
    [[ $line == probe:* ]] && { painted=${line#probe: }; break; }
  done
  times+=($((painted - start)))
  if ((i == runs - 1)); then
    sleep 5
    shell=$(rss_kib "$shell_pid")
    web=0 core=0
    for child in $(cat /proc/"$shell_pid"/task/*/children); do
      case $(tr '\0' ' ' <"/proc/$child/cmdline") in
        *serve*) core=$(rss_kib "$child") ;;
        *) web=$((web + $(rss_kib "$child"))) ;;
      esac
    done
    echo "idle resident memory: shell $((shell / 1024)) MiB, web processes $((web / 1024)) MiB, core $((core / 1024)) MiB"
  fi
  kill -TERM "$shell_pid"
  wait "$shell_pid" || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "start to first contentful paint: median ${sorted[$((runs / 2))]} ms over $runs starts (all: ${times[*]})"
