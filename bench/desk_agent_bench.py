#!/usr/bin/python3
# The Linux desk agent on a private Xvfb display: a snapshot of a window with
# more than 4000 accessible nodes, a batch of 20 clicks, and a full-window
# screenshot. Prints the median time of each (and the bytes of the reply and
# the picture). BRELK_BENCH_RUNS sets the repetitions (default 5).
#   /usr/bin/python3 bench/desk_agent_bench.py
import base64
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "desk_agent"))
import desk_rig  # noqa: E402

RUNS = int(os.environ.get("BRELK_BENCH_RUNS", "5"))


def timed(request, rig):
    client = desk_rig.Client(rig.port)
    try:
        request = dict(request, token=rig.token)
        started = time.perf_counter()
        client.send_raw(desk_rig.json.dumps(request, ensure_ascii=False).encode() + b"\n")
        line = client.read_line()
        elapsed = time.perf_counter() - started
    finally:
        client.close()
    reply = desk_rig.json.loads(line)
    if reply.get("ok") is not True:
        raise SystemExit("agent: %s" % reply)
    return elapsed * 1000, len(line.encode()), reply


def report(name, samples, extra=""):
    print("%-28s median %8.1f ms  min %8.1f ms  %s" % (name, statistics.median(samples),
                                                       min(samples), extra))


def main():
    rig = desk_rig.Rig()
    try:
        os.environ["FIXTURE_SIZE"] = "1200,760"
        rig.open_window("many", "Много строк", 4500)
        del os.environ["FIXTURE_SIZE"]
        rig.open_window("form", "Кнопки")
        rig.start_agent()

        samples = []
        for _ in range(RUNS):
            ms, size, reply = timed({"cmd": "snap", "window": "много"}, rig)
            samples.append(ms)
        report("snap 4000 nodes", samples, "reply %d B, total %d, kept %d, agent ms %d"
               % (size, reply["total"], reply["kept"], reply["ms"]))

        refs = timed({"cmd": "snap", "window": "кнопки"}, rig)[2]["refs"]
        samples = []
        for _ in range(RUNS):
            ms, _, reply = timed({"cmd": "act", "window": "кнопки", "focus_window": True,
                                  "refs": refs, "actions": [{"click": "e1"}] * 20}, rig)
            samples.append(ms)
        report("act 20 clicks", samples, "%s" % reply["results"][0])

        samples = []
        for _ in range(RUNS):
            ms, size, reply = timed({"cmd": "shot", "window": "много", "focus_window": False}, rig)
            samples.append(ms)
        png = base64.b64decode(reply["png_base64"])
        report("shot %dx%d" % (reply["w"], reply["h"]), samples,
               "png %d B, reply %d B" % (len(png), size))
    finally:
        rig.close()


if __name__ == "__main__":
    main()
