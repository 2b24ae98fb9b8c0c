#!/usr/bin/env python3
"""Runs shell commands by turns, each after a sync, and prints the median wall time and the
median CPU time (user + system) of each, and its ratio to the last one: the peer. For runs
that no benchmark in this folder holds, such as two builds of sectr side by side:

  python3 bench/by_turns.py 11 "old=/tmp/old/sectr R B 0 524288 a.bin" \\
      "new=build/cmd/sectr R B 0 524288 b.bin" "dd=dd if=big.img of=c.bin bs=1M status=none"
"""
import os
import statistics
import subprocess
import sys
import time


def main():
    turns = int(sys.argv[1])
    commands = [a.split("=", 1) for a in sys.argv[2:]]
    wall = {name: [] for name, _ in commands}
    cpu = {name: [] for name, _ in commands}
    for _ in range(turns):
        for name, command in commands:
            os.sync()
            start = time.monotonic()
            child = subprocess.Popen(command, shell=True)
            _, status, usage = os.wait4(child.pid, 0)
            if status != 0:
                sys.exit(f"{name} failed: {command}")
            wall[name].append(time.monotonic() - start)
            cpu[name].append(usage.ru_utime + usage.ru_stime)
    peer = commands[-1][0]
    for name, _ in commands:
        w, c = statistics.median(wall[name]), statistics.median(cpu[name])
        print(f"{name:10s} wall {w * 1000:8.1f} ms ({w / statistics.median(wall[peer]):.2f} x {peer})"
              f"  cpu {c * 1000:8.1f} ms ({c / statistics.median(cpu[peer]):.2f})")


main()
