#!/usr/bin/env bash
# A soak of the real `brelk serve`: MINUTES of mixed load on bounded data,
# against the scripted model server (answers streamed in small pieces, some
# slowly enough to be stopped). Four clients in turn create sessions (at
# most SESSIONS at a time: the oldest is deleted when a new one would pass
# that), post messages, follow a session's event stream for a moment, stop
# a run, and read histories and the session list. Each minute prints the
# server's anonymous memory (RssAnon), its RSS, its open descriptors and its
# threads, and the requests done; a leak shows as a line that keeps
# rising after the first minutes.
#
# Usage: bench/soak.sh [MINUTES] [SESSIONS] [EVERY_SECONDS]
#   defaults 10, 20 and 60; a short run: bench/soak.sh 1 20 10
#   BRELK_BUILD_DIR names the build (default build/)
set -euo pipefail
minutes=${1:-10}
sessions=${2:-20}
every=${3:-60}
build=${BRELK_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}
source "$(dirname "$0")/serve_home.sh"

python3 - >"$home/script.json" <<'PY'
import json
replies = []
for i in range(200000):
    if i % 5 == 4:  # a slow one, for the stops to catch
        replies.append({"kind": "text", "content": ["ответ "] * 20, "delay_ms": 50})
    else:
        replies.append({"kind": "text", "content": ["Готово, ", "вот ответ."]})
print(json.dumps(replies))
PY
start_model "$build"
start_serve >"$home/serve.out"

python3 - "$url" "$token" "$pid" "$minutes" "$sessions" "$every" <<'PY'
import json, os, random, sys, threading, time, urllib.request, uuid
url, token, pid, minutes, most = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
every = float(sys.argv[6])
headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}

def call(method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        e.read()
        return None

def follow(sid, seconds):
    req = urllib.request.Request(url + f"/v1/sessions/{sid}/events?after=0", headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=seconds) as r:
            end = time.time() + seconds
            while time.time() < end and r.readline():
                pass
    except Exception:
        pass

lock = threading.Lock()
live = []  # session ids, oldest first
done = {"requests": 0}

def new_session():
    s = call("POST", "/v1/sessions", {"command_id": str(uuid.uuid4()), "surface": "web"})
    if not s:
        return None
    with lock:
        live.append(s["id"])
        old = live.pop(0) if len(live) > most else None
    if old:
        # A run may still go: the delete is refused (409) until it ends.
        for _ in range(50):
            if call("DELETE", f"/v1/sessions/{old}") is not None:
                break
            time.sleep(0.05)
    return s["id"]

def pick():
    with lock:
        return random.choice(live) if live else None

def client(until, seed):
    rnd = random.Random(seed)
    while time.time() < until:
        step = rnd.random()
        if step < 0.15:
            new_session()
        elif step < 0.55:
            sid = pick()
            if sid:
                r = call("POST", f"/v1/sessions/{sid}/messages",
                         {"command_id": str(uuid.uuid4()), "text": "сделай " + "x" * rnd.randint(1, 200)})
                if r and r.get("run_id") and rnd.random() < 0.2:
                    call("POST", f"/v1/sessions/{sid}/stop",
                         {"command_id": str(uuid.uuid4()), "run_id": r["run_id"]})
        elif step < 0.65:
            sid = pick()
            if sid:
                follow(sid, 0.5)
        elif step < 0.9:
            sid = pick()
            if sid:
                call("GET", f"/v1/sessions/{sid}/history")
        else:
            call("GET", "/v1/sessions")
        with lock:
            done["requests"] += 1

def sample():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return int(fields["RssAnon"].split()[0]), int(fields["VmRSS"].split()[0]), fds, int(fields["Threads"])

start = time.time()
until = start + minutes * 60
threads = [threading.Thread(target=client, args=(until, i)) for i in range(4)]
for t in threads:
    t.start()
def line(at):
    a, r, fds, th = sample()
    with lock:
        n = done["requests"]
    print(f"{at:5.0f} s: RssAnon {a} kB, RSS {r} kB, descriptors {fds}, threads {th}, requests {n}", flush=True)

line(0)
for k in range(1, int(minutes * 60 // every) + 1):
    time.sleep(max(0.0, start + k * every - time.time()))
    line(k * every)
for t in threads:
    t.join()
PY
