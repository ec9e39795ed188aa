#!/usr/bin/env python3
"""Peak memory of one POST /message against the sizes of its body and response.

  sse_memory.py --port P [--sizes 1,16,60] [--stream] -- SERVER COMMAND...

For each body size (MiB) and each kind of request, starts the server afresh,
reads its VmRSS once idle, posts one request (with --stream also delivered to
an open stream that drains it), reads the whole response, then reads the
server's VmHWM. Prints JSON rows: body and response bytes, the peak over idle,
and that peak as a multiple of body + response (the target is at most 3).

Kinds: "params", a ping whose params hold one long string (small response);
"bad-utf8-id", a ping whose id is a string of bytes that are not UTF-8, echoed
back with each byte as U+FFFD (a response three times the body)."""
import argparse
import json
import socket
import subprocess
import time

from sse_server import open_session, server_command, status_kb, wait_port


def body_of(kind, size):
    if kind == "params":
        return (b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"' +
                b"a" * size + b'"}}')
    return b'{"jsonrpc":"2.0","id":"' + b"\xff" * size + b'","method":"ping"}'


def read_reply(sock):
    """The response body's length, read to its end."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed before the response head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    got = len(rest)
    while got < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    return got


def drain(sock, want):
    """Reads at least want bytes of the stream."""
    got = 0
    while got < want:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)


def measure(cmd, port, kind, mib, stream):
    server = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, time.monotonic() + 10)
        idle = status_kb(server.pid, "VmRSS")
        body = body_of(kind, mib << 20)
        target = "/message"
        events = None
        if stream:
            events, session = open_session(port, timeout=60)
            target += "?sessionId=" + session
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                     % (target.encode(), port, len(body)) + body)
        response = read_reply(sock)
        if events is not None:
            drain(events, response)
        peak = status_kb(server.pid, "VmHWM") - idle
        return {"kind": kind, "stream": stream, "body_bytes": len(body),
                "response_bytes": response, "peak_over_idle_kb": peak,
                "ratio": round(peak * 1024 / (len(body) + response), 2)}
    finally:
        server.kill()
        server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--sizes", default="1,16,60")
    ap.add_argument("--stream", action="store_true")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = server_command(a.cmd)
    rows = []
    for kind in ("params", "bad-utf8-id"):
        for mib in (int(s) for s in a.sizes.split(",")):
            rows.append(measure(cmd, a.port, kind, mib, a.stream))
    print(json.dumps({"rows": rows,
                      "worst_ratio": max(r["ratio"] for r in rows)}, indent=2))


if __name__ == "__main__":
    main()
