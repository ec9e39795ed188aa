#!/usr/bin/env python3
"""Server CPU per POST ping on /mcp beside /message, in one run of one server.

Starts the server, then takes turns: a batch of keep-alive POST pings to
/message (without session), then the same to /mcp, ROUNDS times each. The
server's user + system CPU is read from /proc before and after each batch.

  mcp_http_cpu.py --client post_loop --port P [--rounds 5] [--count 40000] -- SERVER ARGS...
Prints JSON: {"message_us": median, "mcp_us": median, "rounds": N}
"""
import argparse
import json
import os
import statistics
import subprocess
import time

from sse_server import wait_port


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, threads reaped included


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=40000)
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    server = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    us_per_tick = 1e6 / os.sysconf("SC_CLK_TCK")
    costs = {"/message": [], "/mcp": []}
    try:
        wait_port(a.port, time.monotonic() + 10)
        for _ in range(a.rounds):
            for path in costs:
                before = cpu_ticks(server.pid)
                subprocess.run([a.client, str(a.port), path, str(a.conns), str(a.count)], check=True)
                # Connection threads finish their last request before the
                # client sees it; give them a moment to be reaped.
                time.sleep(0.05)
                costs[path].append((cpu_ticks(server.pid) - before) * us_per_tick / a.count)
    finally:
        server.terminate()
        server.wait()
    print(json.dumps({"message_us": round(statistics.median(costs["/message"]), 2),
                      "mcp_us": round(statistics.median(costs["/mcp"]), 2),
                      "rounds": a.rounds}))


if __name__ == "__main__":
    main()
