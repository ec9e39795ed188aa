#!/usr/bin/env python3
"""Memory of an SSE tool server holding N open event streams.

  sse_streams.py --port P [--streams 100] -- SERVER COMMAND...

Starts the server, waits for its port, reads its idle VmRSS, opens N streams on
GET /sse (each waits for its endpoint event), reads VmRSS again, prints JSON."""
import argparse
import json
import socket
import subprocess
import time


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not listen on port %d" % port)


def open_stream(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /sse HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n" % port)
    data = b""
    while b"event: endpoint" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("stream closed before its endpoint event")
        data += chunk
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--streams", type=int, default=100)
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd and a.cmd[0] == "--" else a.cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(a.port, time.monotonic() + 15)
        time.sleep(0.5)
        idle = rss_kb(proc.pid)
        streams = [open_stream(a.port) for _ in range(a.streams)]
        time.sleep(0.5)
        held = rss_kb(proc.pid)
        print(json.dumps({"idle_rss_kb": idle, "rss_kb_with_streams": held, "streams": len(streams)}))
        for s in streams:
            s.close()
    finally:
        proc.terminate()
        proc.wait(timeout=5)


if __name__ == "__main__":
    main()
