#!/usr/bin/env python3
"""Where the CPU goes in one SSE load run: CPU microseconds per POST of the
server, of the load driver (its stream drainer) and of wrk, sampled from /proc
over the middle of the run. On a 2-core machine these three share the cores,
so their sum bounds the request rate any server can reach under this load.

  sse_cpu.py --kit DIR --port P --variant stream [--rounds N] [--compare OTHER] -- SERVER ARGS...
Prints JSON: {"req_per_s": ..., "server_us": ..., "driver_us": ..., "wrk_us": ...}, medians over
the rounds. --compare OTHER runs the same arguments with another server executable in turns with
SERVER (A B A B ...) and prints {"a": medians, "b": medians, "rounds": N, "loadavg": [...]}, each
side also with its "server_us_runs".
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except OSError:
        return None


def parent(pid):
    with open("/proc/%s/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


# Only the driver's own children count: the machine may run other copies of
# the server or of wrk at the same time.
def find_process(name, driver, deadline):
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry) as f:
                    argv0 = f.read().split("\0")[0]
                if os.path.basename(argv0) == name and parent(entry) == driver:
                    return int(entry)
            except OSError:
                continue
        time.sleep(0.01)
    return None


def measure(a, cmd):
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
    driver = subprocess.Popen(
        [sys.executable, os.path.join(a.kit, "mcp_sse_load.py"), "--port", a.port, "--variants",
         a.variant, "--runs", "1", "--duration", "6", "--json", out, "--"] + cmd,
        stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    wrk = find_process("wrk", driver.pid, deadline)
    server = find_process(os.path.basename(cmd[0]), driver.pid, deadline)
    pids = {"server_us": server, "driver_us": driver.pid, "wrk_us": wrk}
    time.sleep(0.5)
    before = {k: cpu_ticks(p) for k, p in pids.items() if p}
    time.sleep(a.window)
    after = {k: cpu_ticks(p) for k, p in pids.items() if p}
    driver.wait()
    with open(out) as f:
        run = json.load(f)["runs"][0]
    os.unlink(out)
    posts = run["req_per_s"] * a.window
    ticks_us = 1e6 / os.sysconf("SC_CLK_TCK")
    result = {"req_per_s": run["req_per_s"]}
    for k in before:
        if before[k] is not None and after.get(k) is not None:
            result[k] = round((after[k] - before[k]) * ticks_us / posts, 1)
    return result


def medians(runs):
    keys = [k for k in runs[0] if all(k in r for r in runs)]
    return {k: round(statistics.median(r[k] for r in runs), 1) for k in keys}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kit", required=True)
    ap.add_argument("--port", required=True)
    ap.add_argument("--variant", default="stream")
    ap.add_argument("--window", type=float, default=4.0, help="seconds sampled of a 6 s run")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--compare", help="another server executable, run in turns with the same arguments")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    cmds = [cmd] + ([[a.compare] + cmd[1:]] if a.compare else [])
    runs = [[] for _ in cmds]
    loadavg = []
    for _ in range(a.rounds):
        for i, c in enumerate(cmds):
            with open("/proc/loadavg") as f:
                loadavg.append(float(f.read().split()[0]))
            runs[i].append(measure(a, c))
    if not a.compare:
        print(json.dumps(medians(runs[0])))
        return
    sides = {}
    for name, side in zip("ab", runs):
        sides[name] = dict(medians(side), server_us_runs=[r.get("server_us") for r in side])
    print(json.dumps(dict(sides, rounds=a.rounds, loadavg=loadavg)))


if __name__ == "__main__":
    main()
