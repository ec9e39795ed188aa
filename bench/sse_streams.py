#!/usr/bin/env python3
"""Memory of an SSE tool server holding N open event streams.

  sse_streams.py --port P [--streams 100] -- SERVER COMMAND...

Starts the server, waits for its port, reads its idle VmRSS, opens N streams on
GET /sse (each waits for its endpoint event), reads VmRSS again, prints JSON."""
import argparse
import json
import subprocess
import time

from sse_server import open_stream, server_command, status_kb, wait_port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = server_command(a.cmd)
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(a.port, time.monotonic() + 15)
        time.sleep(0.5)
        idle = status_kb(proc.pid, "VmRSS")
        streams = [open_stream(a.port, timeout=5) for _ in range(a.streams)]
        time.sleep(0.5)
        held = status_kb(proc.pid, "VmRSS")
        print(json.dumps({"idle_rss_kb": idle, "rss_kb_with_streams": held, "streams": len(streams)}))
        for s in streams:
            s.close()
    finally:
        proc.terminate()
        proc.wait(timeout=5)


if __name__ == "__main__":
    main()
