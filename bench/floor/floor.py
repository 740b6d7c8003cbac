#!/usr/bin/env python3
"""Writes floor.c's plan from `strace -f -o TRACE` of one brelk run whose
files all live under DIR and whose model requests the scripted server logged
(its --log file, in order): floor.py TRACE DIR REQUEST_LOG OUT_DIR. Keeps,
in the order they happened, the exchanges (a "POST " sent on a socket), the
opens, writes, syncs, closes, renames and folders made under DIR by brelk's
own threads, and the commands its tool processes ran; the bodies go to
OUT_DIR/body-<n>.json, the plan to OUT_DIR/plan."""
import json
import os
import re
import sys

trace, base, request_log, out = sys.argv[1:5]
lines = open(trace, encoding="utf-8", errors="replace").read().splitlines()

# A line cut by another thread's ("<unfinished ...>") is joined with its end.
pending, calls = {}, []
for line in lines:
    m = re.match(r"(\d+) +(.*)", line)
    if not m:
        continue
    pid, text = int(m.group(1)), m.group(2)
    if text.endswith("<unfinished ...>"):
        pending[pid] = text[: -len("<unfinished ...>")]
        continue
    r = re.match(r"<\.\.\. \w+ resumed>(.*)", text)
    if r:
        text = pending.pop(pid, "") + r.group(1)
    calls.append((pid, text))

first_pid = calls[0][0]
# Tool processes: every process but the first that ran a program.
children = {pid for pid, text in calls if text.startswith("execve(") and pid != first_pid}


def inside(path):
    return path == base or path.startswith(base + "/")


def placeholder(path):
    return "{D}" + path[len(base):]


def strings(text):
    return [bytes(s, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")
            for s in re.findall(r'"((?:[^"\\]|\\.)*)"', text)]


bodies = [json.loads(l)["body"] for l in open(request_log, encoding="utf-8")
          if json.loads(l)["path"].endswith("/chat/completions")]
plan, open_fds, posts = [], set(), 0
for pid, text in calls:
    if pid in children:
        if text.startswith("execve("):
            args = re.search(r"\[(.*?)\]", text).group(1)
            argv = strings(args)
            if argv[:2] == ["sh", "-c"]:
                plan.append("X " + argv[2])
        continue
    name = text.split("(", 1)[0]
    ret = text.rsplit("= ", 1)[-1].split(" ")[0] if "= " in text else ""
    if name in ("sendto", "write") and '"POST ' in text:
        os.makedirs(out, exist_ok=True)
        body = os.path.join(out, f"body-{posts}.json")
        open(body, "w", encoding="utf-8").write(bodies[posts])
        plan.append("P " + body)
        posts += 1
    elif name == "openat" and not ret.startswith("-"):
        path = strings(text)[0]
        flags = text.split(", ")[2]
        if inside(path) and "O_DIRECTORY" not in flags and ("O_WRONLY" in flags or "O_RDWR" in flags):
            fd = int(ret)
            open_fds.add(fd)
            mode = "n" if "O_EXCL" in flags else "a"
            plan.append(f"O {fd} {mode} {placeholder(path)}")
    elif name in ("write", "pwrite64") and not ret.startswith("-"):
        fd = int(text[len(name) + 1:].split(",")[0])
        if fd in open_fds:
            plan.append(f"W {fd} {ret}")
    elif name in ("fdatasync", "fsync", "close"):
        fd = int(re.match(r"\w+\((\d+)", text).group(1))
        if fd in open_fds:
            plan.append({"fdatasync": "D", "fsync": "S", "close": "C"}[name] + f" {fd}")
            if name == "close":
                open_fds.discard(fd)
    elif name == "rename" and ret == "0":
        a, b = strings(text)[:2]
        if inside(a) and inside(b):
            plan.append(f"R {placeholder(a)} {placeholder(b)}")
    elif name == "mkdir" and ret == "0":
        path = strings(text)[0]
        if inside(path):
            plan.append("M " + placeholder(path))
open(os.path.join(out, "plan"), "w", encoding="utf-8").write("\n".join(plan) + "\n")
counts = {k: sum(1 for p in plan if p[0] == k) for k in "PODSRXMW"}
print(" ".join(f"{k}={v}" for k, v in counts.items()))
