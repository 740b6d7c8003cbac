#!/usr/bin/env bash
# A session created and answered through the real `brelk serve` of two
# builds in interleaved rounds (the order reversed every other round): per
# session, POST /v1/sessions, POST its message, and GET the session until it
# is idle again, against the scripted model server answering at once. Prints
# each round's median milliseconds per session and the medians per build.
#
# Usage: bench/serve_answer.sh BEFORE_BUILD_DIR AFTER_BUILD_DIR [ROUNDS] [SESSIONS]
set -euo pipefail
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-5}
sessions=${4:-30}
source "$(dirname "$0")/serve_home.sh"

python3 - "$sessions" >"$home/script.json" <<'PY'
import json, sys
print(json.dumps([{"kind": "text", "content": "Готово."} for _ in range(int(sys.argv[1]) * 2 + 10)]))
PY
start_model "$after"

answered() {  # build dir → median ms per created-and-answered session
  brelk=$1/brelk
  start_serve >/dev/null  # runs print their answers
  python3 - "$url" "$token" "$sessions" <<'PY'
import json, sys, time, urllib.request, uuid
url, token, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method=method,
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"null")
times = []
for _ in range(n):
    t0 = time.perf_counter()
    sid = call("POST", "/v1/sessions", {"command_id": str(uuid.uuid4()), "surface": "web"})["id"]
    call("POST", f"/v1/sessions/{sid}/messages", {"command_id": str(uuid.uuid4()), "text": "привет"})
    while call("GET", f"/v1/sessions/{sid}")["state"] != "idle":
        time.sleep(0.001)
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print(round(times[len(times) // 2], 2))
PY
  stop_serve
}

out=$home/rounds
: >"$out"
for ((r = 1; r <= rounds; r++)); do
  order=(before after)
  ((r % 2 == 0)) && order=(after before)
  for which in "${order[@]}"; do
    dir=$before
    [[ $which == after ]] && dir=$after
    line="$which $(answered "$dir")"
    echo "round $r: $line ms"
    echo "$line" >>"$out"
  done
done
for which in before after; do
  awk -v w="$which" '$1 == w {print $2}' "$out" | sort -n |
    awk -v w="$which" '{a[NR] = $1} END {printf "%s: median %s ms per created-and-answered session\n", w, a[int((NR + 1) / 2)]}'
done
