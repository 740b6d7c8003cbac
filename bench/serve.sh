#!/usr/bin/env bash
# The API server as a user feels it: time from `brelk serve` to its ready
# file (median of BRELK_BENCH_RUNS starts), its resident memory when idle (with
# the mappings that hold it; the program's own share is the anonymous one),
# and GET /v1/model requests per second under wrk
# (the desktop shell's health check; BRELK_BENCH_SECONDS of load, 64
# connections). Needs the core built (BRELK_BUILD_DIR, default build/).
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
runs=${BRELK_BENCH_RUNS:-20}
seconds=${BRELK_BENCH_SECONDS:-10}

times=()
for ((i = 0; i < runs; i++)); do
  t0=$(date +%s%N)
  start_serve
  t1=$(date +%s%N)
  times+=($(((t1 - t0) / 1000)))
  stop_serve
done
median_us=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
awk -v us="$median_us" -v n="$runs" 'BEGIN {printf "start to ready file: median %.1f ms over %d starts\n", us / 1000, n}'

start_serve
sleep 1
awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {printf "idle RSS: %s kB, of it anonymous (RssAnon) %s kB\n", r, a}' /proc/$pid/status
# What is resident and whose: anonymous against file-backed, and the mappings holding the most.
awk '/^Rss:/ {rss = $2} /^Anonymous:/ {anon = $2} END {printf "  anonymous %d kB, file-backed %d kB\n", anon, rss - anon}' \
  /proc/$pid/smaps_rollup
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = NF >= 6 ? $6 : "[anonymous]"} /^Rss:/ {rss[name] += $2}
  END {for (n in rss) if (rss[n] > 0) printf "%d %s\n", rss[n], n}' /proc/$pid/smaps |
  sort -rn | head -n 8 | awk '{printf "  %6d kB %s\n", $1, $2}'
wrk -t2 -c64 -d"${seconds}s" -H "Authorization: Bearer $token" "$url/v1/model" |
  awk '/Requests\/sec/ {print "GET /v1/model: " $2 " requests/s"} /Latency/ && !done {print "latency (mean, stdev, max): " $2 ", " $3 ", " $4; done=1}'
sleep 1
printf 'RSS after the load: %s kB\n' "$(awk '/^VmRSS/ {print $2}' /proc/$pid/status)"
