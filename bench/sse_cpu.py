#!/usr/bin/env python3
"""Where the CPU goes in one SSE load run: CPU microseconds per POST of the
server, of the load driver (its stream drainer) and of wrk, sampled from /proc
over the middle of the run. On a 2-core machine these three share the cores,
so their sum bounds the request rate any server can reach under this load.

  sse_cpu.py --kit DIR --port P --variant stream -- SERVER ARGS...
Prints JSON: {"req_per_s": ..., "server_us": ..., "driver_us": ..., "wrk_us": ...}
"""
import argparse
import json
import os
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


def find_process(name, deadline):
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry) as f:
                    argv0 = f.read().split("\0")[0]
            except OSError:
                continue
            if os.path.basename(argv0) == name:
                return int(entry)
        time.sleep(0.01)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kit", required=True)
    ap.add_argument("--port", required=True)
    ap.add_argument("--variant", default="stream")
    ap.add_argument("--window", type=float, default=4.0, help="seconds sampled of a 6 s run")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    out = tempfile.NamedTemporaryFile(suffix=".json", delete=False).name
    driver = subprocess.Popen(
        [sys.executable, os.path.join(a.kit, "mcp_sse_load.py"), "--port", a.port, "--variants",
         a.variant, "--runs", "1", "--duration", "6", "--json", out, "--"] + cmd,
        stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    wrk = find_process("wrk", deadline)
    server = find_process(os.path.basename(cmd[0]), deadline)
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
    print(json.dumps(result))


if __name__ == "__main__":
    main()
