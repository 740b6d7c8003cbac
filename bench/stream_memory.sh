#!/bin/sh
# Peak memory (max RSS) of `brelk run` against a reply of REPLY_MB megabytes
# in one SSE line (default 1024), and of `brelk log` on a transcript of
# LOG_MB megabytes (default 200). Usage: bench/stream_memory.sh [build dir]
# Last measured (defaults): run 115-212 MB (the reply ends at the 64 MiB line
# limit); log 13 MB, streamed record by record (490 MB when it held the
# whole transcript).
set -eu
BUILD=${1:-build}
BRELK=$(cd "$BUILD" && pwd)/brelk
REPLY_MB=${REPLY_MB:-1024}
LOG_MB=${LOG_MB:-200}
WORK=$(mktemp -d)
trap 'kill "$SERVER" 2>/dev/null || true; rm -rf "$WORK"' EXIT

cat >"$WORK/server.py" <<PY
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.end_headers()
        self.wfile.write(b'data: {"choices":[{"delta":{"content":"')
        chunk = b'x' * (1 << 20)
        try:
            for _ in range($REPLY_MB):
                self.wfile.write(chunk)
        except OSError:
            pass
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$WORK/server.py" >"$WORK/port" &
SERVER=$!
while [ ! -s "$WORK/port" ]; do sleep 0.1; done
PORT=$(cat "$WORK/port")
mkdir -p "$WORK/tools"
cat >"$WORK/config.toml" <<TOML
base_url = "http://127.0.0.1:$PORT/v1"
model = "m"
sessions_dir = "$WORK/sessions"
mail_dir = "$WORK/mail"
tools_dir = "$WORK/tools"
skills_dir = "$WORK/skills"
TOML
export BRELK_CONFIG="$WORK/config.toml" BRELK_API_KEY=k HOME="$WORK"
/usr/bin/time -f "run against a ${REPLY_MB} MB reply line: max RSS %M KB" "$BRELK" run --new hi >/dev/null 2>"$WORK/run.err" || true
grep "max RSS" "$WORK/run.err"

mkdir -p "$WORK/sessions"
python3 - "$WORK/sessions/big.jsonl" "$LOG_MB" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
line = '{"kind":"user","ts":1,"text":"' + 'y' * 1000 + '","source":"cli"}\n'
with open(path, 'w') as f:
    f.write('{"kind":"meta","ts":1,"model":"","parent":""}\n')
    for _ in range(mb * 1024 * 1024 // len(line)):
        f.write(line)
PY
/usr/bin/time -f "log on a ${LOG_MB} MB transcript: max RSS %M KB" "$BRELK" log --session big >/dev/null 2>"$WORK/log.err" || true
grep "max RSS" "$WORK/log.err"
