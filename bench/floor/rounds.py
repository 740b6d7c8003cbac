#!/usr/bin/env python3
"""A task of TURNS turns (each but the last a `run` of "echo bench", the last
a text answer) by each brelk given and by the floor replaying the first
one's traced run, in interleaved rounds (the order reversed every other
round), each against a fresh scripted model server; prints the median wall
time of each and its ratio to the floor's, and the median time from launch
to the server's receipt of the first request (its log's monotonic clock)
and from the receipt of the last one to the program's exit, and the median
processor time (user and system) of the program and its tool processes.

rounds.py BUILD_DIR WORK ROUNDS RUNS TURNS name=brelk ..."""
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

build, work, rounds, runs, turns = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
programs = [a.split("=", 1) for a in sys.argv[6:]]
server_exe = os.path.join(build, "brelk-test-model-server")
here = os.path.dirname(os.path.abspath(__file__))
floor_exe = os.path.join(work, "floor")
cores = os.environ.get("BRELK_BENCH_CORES")
pin = ["taskset", "-c", cores] if cores else []

run_reply = {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "echo bench"}}]}
task = [run_reply] * (turns - 1) + [{"kind": "text", "content": "Готово."}]


def start_server(d, tasks):
    json.dump(task * tasks, open(f"{d}/script.json", "w"))
    server = subprocess.Popen(pin + [server_exe, "--script", f"{d}/script.json", "--port-file",
                                     f"{d}/port", "--log", f"{d}/requests.jsonl"],
                              stdout=subprocess.DEVNULL)
    while not os.path.exists(f"{d}/port") or not open(f"{d}/port").read().strip():
        time.sleep(0.01)
    return server, f"http://127.0.0.1:{open(f'{d}/port').read().strip()}/v1"


def home(d, url):
    os.makedirs(f"{d}/tools", exist_ok=True)
    open(f"{d}/config.toml", "w").write(
        f'base_url = "{url}"\nmodel = "m"\nsessions_dir = "{d}/s"\nmail_dir = "{d}/mail"\n'
        f'tools_dir = "{d}/tools"\nskills_dir = "{d}/skills"\nreview_min_turns = 1000000\n'
        f"max_turns = {turns + 10}\n[memory]\nenabled = false\n")
    return {"HOME": d, "PATH": "/usr/bin:/bin", "BRELK_CONFIG": f"{d}/config.toml", "BRELK_API_KEY": "k"}


def fresh(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


# The trace the floor replays: one run of the first program.
d = fresh(f"{work}/trace")
server, url = start_server(d, 1)
subprocess.run(["strace", "-f", "-s", "64", "-o", f"{d}/trace", "-e",
                "trace=openat,write,pwrite64,sendto,fdatasync,fsync,close,rename,mkdir,execve",
                programs[0][1], "run", "--new", "задача"], env=home(d, url), check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
server.terminate()
server.wait()
subprocess.run([sys.executable, f"{here}/floor.py", f"{d}/trace", d, f"{d}/requests.jsonl", f"{work}/plan"],
               check=True)

times = {name: [] for name, _ in programs + [("floor", None)]}
first = {name: [] for name in times}
last = {name: [] for name in times}
cpu = {name: [] for name in times}
entries = programs + [("floor", None)]
for r in range(rounds):
    for name, exe in entries if r % 2 == 0 else entries[::-1]:
        d = fresh(f"{work}/round-{name}")
        server, url = start_server(d, runs)
        env = home(d, url)
        starts = []
        for i in range(runs):
            if exe:
                argv = pin + [exe, "run", "--new", "задача"]
            else:
                argv = pin + [floor_exe, f"{work}/plan/plan", fresh(f"{d}/run-{i}"), url]
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.monotonic()
            subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic()
            now = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[name].append(now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime)
            times[name].append(end - start)
            starts.append((start, end))
        server.terminate()
        server.wait()
        arrivals = [json.loads(l)["mono_us"] / 1e6 for l in open(f"{d}/requests.jsonl")]
        first[name] += [arrivals[i * turns] - s for i, (s, _) in enumerate(starts)]
        last[name] += [e - arrivals[i * turns + turns - 1] for i, (_, e) in enumerate(starts)]
floor = statistics.median(times["floor"])
for name, values in times.items():
    m = statistics.median(values)
    print(f"{turns}-turn task, {name}: {m * 1000:.1f} ms median of {len(values)} ({m / floor:.2f}x the floor), "
          f"launch to the first request {statistics.median(first[name]) * 1000:.1f} ms, "
          f"the last request to the exit {statistics.median(last[name]) * 1000:.1f} ms, "
          f"processor time {statistics.median(cpu[name]) * 1000:.1f} ms")
