#!/usr/bin/env bash
# The terminal client under a long streamed answer: a 1 MB reply of the
# scripted model server in 10,000 content deltas (100 bytes each, a line
# feed ending every one), run by the real `brelk serve` and followed by
# `brelk tui` with its standard output going to a file. Reported per run:
# the client's CPU time while the answer streams, the wall time from posting
# the message to the client's last line, and the delay from the moment the
# server emitted the run's last event (seen by a second, bare subscriber of
# the same event stream) to the moment the client wrote its line.
# BRELK_BENCH_RUNS sets the number of runs (default 3). Needs the core and
# the test model server built (BRELK_BUILD_DIR, default build/).
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
runs=${BRELK_BENCH_RUNS:-3}
build=$(dirname "$brelk")
ticks=$(getconf CLK_TCK)
mkdir -p "$home/config" "$home/tools"

# 10,000 pieces of 99 characters and a line feed, and one more run's worth
# of replies for every run.
piece=$(printf 'x%.0s' $(seq 1 99))
reply=$(awk -v p="$piece" 'BEGIN { printf "{\"kind\":\"text\",\"content\":["; for (i = 0; i < 10000; i++) printf "%s\"%s\\n\"", (i ? "," : ""), p; printf "]}" }')
{
  printf '['
  for ((i = 0; i < runs; i++)); do printf '%s%s' "$([[ $i -gt 0 ]] && echo ,)" "$reply"; done
  printf ']'
} > "$home/script.json"
"$build/brelk-test-model-server" --script "$home/script.json" --port-file "$home/model.port" --idle-exit 0 >/dev/null &
model_pid=$!
trap 'kill $model_pid 2>/dev/null; cleanup' EXIT
while [[ ! -s $home/model.port ]]; do sleep 0.01; done
cat > "$home/config/config.toml" <<TOML
base_url = "http://127.0.0.1:$(cat "$home/model.port")/v1"
model = "test-model"
tools_dir = "$home/tools"
review_idle_seconds = 0
[memory]
enabled = false
TOML
export BRELK_API_KEY=test-key
# The server prints what its runs print; only the client's output counts here.
start_serve >/dev/null

cpu_ms() { awk -v t="$ticks" '{ print int(($14 + $15) * 1000 / t) }' "/proc/$1/stat"; }

for ((run = 1; run <= runs; run++)); do
  session=$(curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"command_id\":\"$(cat /proc/sys/kernel/random/uuid)\",\"surface\":\"tui\"}" "$url/v1/sessions" |
    sed -E 's/.*"id":"([^"]*)".*/\1/')
  out=$home/tui-$run.out
  rm -f "$home/input"
  mkfifo "$home/input"
  "$brelk" tui --endpoint "$url" --session "$session" < "$home/input" > "$out" &
  tui_pid=$!
  exec 3> "$home/input"
  while ! grep -q '^/new · ' "$out" 2>/dev/null; do sleep 0.01; done

  # The bare subscriber notes when the run's last event leaves the server.
  # (Its curl ends with the server.)
  ( grep -m1 -q '"type":"run.finished"' < <(curl -sN -H "Authorization: Bearer $token" \
      "$url/v1/sessions/$session/events?after=0"); date +%s%N > "$home/emitted" ) &
  watcher=$!
  sleep 0.2
  rm -f "$home/emitted"
  cpu0=$(cpu_ms "$tui_pid")
  t0=$(date +%s%N)
  echo "ответь длинно" >&3
  grep -m1 -q '^run завершён: ' < <(tail -n +1 -f "$out")
  t1=$(date +%s%N)
  kill $! 2>/dev/null || true
  cpu1=$(cpu_ms "$tui_pid")
  wait "$watcher" 2>/dev/null || true
  emitted=$(cat "$home/emitted")
  lines=$(grep -c '^x\{99\}$' "$out" || true)
  exec 3>&-
  wait "$tui_pid" || true
  printf 'run %d: %d answer lines; client CPU %d ms; post to last line %d ms; last event emitted to its line %.1f ms\n' \
    "$run" "$lines" $((cpu1 - cpu0)) $(((t1 - t0) / 1000000)) "$(awk -v a="$emitted" -v b="$t1" 'BEGIN { print (b - a) / 1e6 }')"
done
