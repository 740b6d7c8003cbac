#!/usr/bin/env bash
# `brelk show` and a resumed `brelk run` on a transcript of about 1 GB (1,000
# turns, each with a tool result of 1 MiB, all cleared from the context by
# one `ctx` record, so the request stays small and only the transcript is
# large): peak anonymous memory (RssAnon, sampled every 5 ms) against the
# file's size, and the wall time. The model is the scripted model server.
# BRELK_BENCH_BRELK names another build's brelk to measure instead (its
# model server is still this build's). Needs the core built (BRELK_BUILD_DIR,
# default build/); the transcript is written into a temp dir and removed.
set -euo pipefail
build=${BRELK_BUILD_DIR:-$(dirname "$0")/../build}
brelk=${BRELK_BENCH_BRELK:-$build/brelk}
turns=${BRELK_BENCH_TURNS:-1000}
dir=$(mktemp -d)
model_pid=
cleanup() {
  [[ -n $model_pid ]] && kill "$model_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/s" "$dir/tools"
python3 - "$dir/s/big.jsonl" "$turns" "${BRELK_BENCH_CLEAR:-1}" <<'PY'
import json, sys
path, turns, clear = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
body = "r" * int(__import__("os").environ.get("BRELK_BENCH_RESULT_BYTES", 1024 * 1024))
dump = lambda o: json.dumps(o, ensure_ascii=False, separators=(",", ":"))
with open(path, "w", encoding="utf-8") as out:
    out.write(dump({"kind": "meta", "ts": 1, "model": "", "parent": ""}) + "\n")
    out.write(dump({"kind": "system", "ts": 1, "text": "Ты — агент."}) + "\n")
    cleared = {}
    for i in range(turns):
        cid = f"c{i}"
        out.write(dump({"kind": "user", "ts": 1, "text": f"задача {i}", "source": "cli", "parts": []}) + "\n")
        out.write(dump({"kind": "assistant", "ts": 1, "text": "смотрю",
                        "tool_calls": [{"id": cid, "name": "run", "args": "{\"command\":\"ls\"}"}], "reasoning": None}) + "\n")
        out.write(dump({"kind": "tool_result", "ts": 1, "call_id": cid, "tool": "run", "argv": ["{\"command\":\"ls\"}"],
                        "exit": 0, "bytes": len(body), "ms": 0, "body": {"t": "inline", "text": body}, "parts": []}) + "\n")
        out.write(dump({"kind": "assistant", "ts": 1, "text": "готово", "tool_calls": [], "reasoning": None}) + "\n")
        cleared[cid] = "[вырезано]"
    if clear:
        out.write(dump({"kind": "ctx", "ts": 2, "action": "clear", "elided": len(cleared), "freed_bytes": 0,
                        "cleared": cleared}) + "\n")
PY
size=$(stat -c %s "$dir/s/big.jsonl")

echo '[{"kind": "text", "content": "Готово."}, {"kind": "text", "content": "Снова готово."}]' >"$dir/script.json"
"$build/brelk-test-model-server" --script "$dir/script.json" --port-file "$dir/port" >/dev/null 2>&1 &
model_pid=$!
for _ in $(seq 100); do [[ -s $dir/port ]] && break; sleep 0.1; done
cat >"$dir/config.toml" <<TOML
base_url = "http://127.0.0.1:$(cat "$dir/port")/v1"
model = "m"
sessions_dir = "$dir/s"
mail_dir = "$dir/mail"
tools_dir = "$dir/tools"
skills_dir = "$dir/skills"
review_min_turns = 1000000
[memory]
enabled = false
TOML

# Runs brelk with the arguments, prints "<peak RssAnon kB> <seconds> <exit>".
sampled() {
  local t0 t1 peak=0 kb
  t0=$(date +%s%N)
  HOME=$dir PATH=/usr/bin:/bin BRELK_CONFIG=$dir/config.toml BRELK_API_KEY=k "$brelk" "$@" >/dev/null 2>"$dir/err" &
  local pid=$!
  while kb=$(awk '/^RssAnon:/ {print $2}' /proc/$pid/status 2>/dev/null) && [[ -n $kb ]]; do
    ((kb > peak)) && peak=$kb
    sleep 0.005
  done
  local code=0
  wait "$pid" || code=$?
  t1=$(date +%s%N)
  echo "$peak $(((t1 - t0) / 1000000)) $code"
}

report() {
  local what=$1 peak ms code
  read -r peak ms code
  awk -v w="$what" -v p="$peak" -v s="$size" -v ms="$ms" -v c="$code" 'BEGIN {
    printf "%-6s peak RssAnon %7.1f MiB = %.2fx the transcript (%.1f MiB), %.1f s, exit %d\n",
      w, p / 1024, p * 1024 / s, s / 1048576, ms / 1000, c }'
  if [[ $code != 0 ]]; then head -c 500 "$dir/err"; echo; fi
}

sampled show --session big | report show
sampled run --session big "ещё" | report resume
# The second resume finds what the first kept for it beside the transcript.
sampled run --session big "и ещё" | report again
