#!/usr/bin/env python3
"""Names the symbols of BINARY that page faults landed in.

Usage: perf script -F pid,addr | fault_symbols.py BINARY MMAP_EVENTS
MMAP_EVENTS: `perf script --show-mmap-events -F comm,pid` lines, which give
where each process mapped BINARY. Prints each mangled name once, in the order
of its first fault.
"""
import bisect
import os
import subprocess
import sys

binary, mmap_events = sys.argv[1], sys.argv[2]
nm = subprocess.run(["nm", "-n", "--defined-only", binary], capture_output=True, text=True, check=True)
symbols = []
for line in nm.stdout.splitlines():
    parts = line.split()
    # Code and data; not the linker's own markers.
    if len(parts) == 3 and parts[1] in "tTwWrRdDbB" and not parts[2].startswith(("__", "_GLOBAL_OFFSET", "_DYNAMIC")):
        symbols.append((int(parts[0], 16), parts[2]))
starts = [address for address, _ in symbols]

# The load address of BINARY in each process: its mapping at file offset 0.
base = {}
name = os.path.basename(binary)
for line in open(mmap_events):
    words = line.split()
    if name not in line or " @ 0 " not in line:
        continue
    kind = next(i for i, w in enumerate(words) if w.startswith("PERF_RECORD_MMAP"))
    base.setdefault(words[kind - 1], int(line.split("[", 1)[1].split("(", 1)[0], 16))

seen = set()
for line in sys.stdin:
    parts = line.split()
    if len(parts) < 2 or parts[0] not in base:
        continue
    i = bisect.bisect_right(starts, int(parts[1], 16) - base[parts[0]]) - 1
    if i >= 0 and symbols[i][1] not in seen:
        seen.add(symbols[i][1])
        print(symbols[i][1])
