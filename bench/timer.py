#!/usr/bin/env python3
"""Round-robin timer: runs each named command once per round, in a shuffled
order, without a shell, and prints the median wall time of each as JSON.

  timer.py --rounds 20 --warmup 2 [--prepare CMD] -n NAME 'CMD' -n NAME 'CMD' ...
"""
import argparse
import json
import os
import random
import shlex
import statistics
import subprocess
import time


def run(argv, prepare):
    if prepare:
        subprocess.run(prepare, shell=True, check=False)
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        raise SystemExit("command failed (%d): %s" % (status, " ".join(argv)))
    return elapsed / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--prepare", default="")
    ap.add_argument("-n", dest="names", action="append", default=[])
    ap.add_argument("commands", nargs="*")
    a = ap.parse_intermixed_args()
    cmds = list(zip(a.names, [shlex.split(c) for c in a.commands]))
    times = {name: [] for name, _ in cmds}
    for r in range(a.warmup + a.rounds):
        order = cmds[:]
        random.shuffle(order)
        for name, argv in order:
            t = run(argv, a.prepare)
            if r >= a.warmup:
                times[name].append(t)
    print(json.dumps({name: {"median_ms": statistics.median(ts), "min_ms": min(ts)}
                      for name, ts in times.items()}))


if __name__ == "__main__":
    main()
