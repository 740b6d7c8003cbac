#!/usr/bin/env bash
# What a burst of tokenless heads of many tiny fields costs `brelk serve`:
# BRELK_BENCH_CLIENTS connections (default 100) each send POST
# /v1/pair/claim with BRELK_BENCH_FIELDS empty fields (default 15,000, about
# 60 kB) and "Expect: 100-continue", and stay open. Once each has its first
# reply (100 Continue while its body is awaited, or a refusal), the server's
# anonymous memory (RssAnon) is read beside what it was before. For this
# build and, with BRELK_BENCH_BEFORE naming another build's brelk, that one.
set -euo pipefail
source "$(dirname "$0")/serve_home.sh"
clients=${BRELK_BENCH_CLIENTS:-100}
fields=${BRELK_BENCH_FIELDS:-15000}
names=(after)
programs=("$brelk")
if [[ -n ${BRELK_BENCH_BEFORE:-} ]]; then
  names+=(before)
  programs+=("$BRELK_BENCH_BEFORE")
fi
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
for i in "${!names[@]}"; do
  brelk=${programs[$i]}
  start_serve
  port=${url##*:}
  before=$(anon_kb "$pid")
  # The connections stay open until the line is printed: python holds them.
  python3 - "$port" "$clients" "$fields" "$pid" "$before" "${names[$i]}" <<'PY'
import socket, sys
port, clients, fields, pid, before, name = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
head = (b"POST /v1/pair/claim HTTP/1.1\r\nHost: localhost\r\n" + b"a:\r\n" * fields +
        b"Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n")
held, statuses = [], {}
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    held.append(s)
for s in held:
    s.settimeout(30)
    got = b""
    while b"\r\n\r\n" not in got:
        part = s.recv(4096)
        if not part:
            break
        got += part
    status = got[9:12].decode() or "closed"
    statuses[status] = statuses.get(status, 0) + 1
anon = int(next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("RssAnon:")))
print(f"{name}: {clients} heads of {fields} fields: RssAnon {before / 1024:.1f} -> {anon / 1024:.1f} MB "
      f"(+{(anon - before) / 1024:.1f} MB), first replies {statuses}")
PY
  stop_serve
done
