#!/usr/bin/env bash
# The orderly stop of the real `brelk serve` on a large store, for two
# builds: a store of about MB megabytes (sessions of 1 KB events, written by
# SQL into the schema the after build makes) is copied for each build, the
# server started on it and, once ready, sent SIGTERM. Prints per build the
# seconds from the signal to the exit, the wait status, the peak anonymous
# memory during the stop (RssAnon sampled every 10 ms) and what is left of
# the write-ahead log beside the store.
#
# Usage: bench/store_stop.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [MB] [ROUNDS]
set -euo pipefail
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
mb=${3:-2000}
rounds=${4:-1}
source "$(dirname "$0")/serve_home.sh"

mkdir -p "$BRELK_CONFIG_DIR"
printf 'base_url = "http://127.0.0.1:9/v1"\nmodel = "test-model"\nreview_idle_seconds = 0\n[memory]\nenabled = false\n' \
  >"$BRELK_CONFIG_DIR/config.toml"
seed=$home/seed
brelk=$after/brelk
start_serve
stop_serve
store=$BRELK_DATA_DIR/surface-api/store.sqlite3
events=$((mb * 1024 / 11 * 10))  # ~1.1 KB a row with its index entry
sessions=1000
sqlite3 "$store" <<SQL
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $sessions - 1)
INSERT INTO sessions(id, surface, state, run_id, context_budget, context_target, parent)
  SELECT printf('%08d-0000-4000-8000-%012d', i, i), 'web', 'idle', NULL, NULL, NULL, NULL FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $events - 1)
INSERT INTO events(session_id, seq, run_id, kind, fields)
  SELECT printf('%08d-0000-4000-8000-%012d', i % $sessions, i % $sessions), i / $sessions + 1,
         'r', 'tool.completed', '{"text":"' || hex(zeroblob(500)) || '"}' FROM n;
INSERT INTO event_sequences(session_id, seq) SELECT id, $events / $sessions FROM sessions;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
mv "$BRELK_DATA_DIR" "$seed"
echo "store: $(du -m "$seed/surface-api/store.sqlite3" | cut -f1) MB, $events events in $sessions sessions"

stop_of() {  # build dir → one line
  brelk=$1/brelk
  rm -rf "$BRELK_DATA_DIR"
  cp -r "$seed" "$BRELK_DATA_DIR"
  start_serve
  local started
  started=$(date +%s.%N)
  kill -TERM "$pid"
  local peak=0 now
  while kill -0 "$pid" 2>/dev/null; do
    now=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    [[ -n $now && $now -gt $peak ]] && peak=$now
    sleep 0.01
  done
  local status=0
  wait "$pid" || status=$?
  pid=
  local ended wal
  ended=$(date +%s.%N)
  wal=$(stat -c %s "$BRELK_DATA_DIR/surface-api/store.sqlite3-wal" 2>/dev/null || echo none)
  printf '%s: stop %.2f s, exit %s, peak RssAnon %d MB, -wal %s; last words: %s\n' "$1" \
    "$(echo "$ended - $started" | bc)" "$status" $((peak / 1024)) "$wal" "$(tail -n 1 "$home/serve.err")"
}

for ((r = 0; r < rounds; r++)); do
  stop_of "$before"
  stop_of "$after"
done
