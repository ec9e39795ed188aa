#!/usr/bin/env python3
"""Peak memory of `farrowquill run` per HTTP response body: a plan of one HTTP
step against a local server sending 1 KiB, 16 MiB (the limit) or a body that
never ends. Prints {"<body>": peak RSS in KB, ...} as JSON (median of rounds).
    bench/http_body.py path/to/farrowquill [rounds]"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading

CHUNK = b"x" * 65536
BODIES = {"1KiB": 1024, "16MiB": 16 << 20, "endless": None}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        size = BODIES.get(self.path.lstrip("/"))
        self.send_response(200)
        if size is not None:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            while size is None or size > 0:
                n = len(CHUNK) if size is None else min(size, len(CHUNK))
                self.wfile.write(CHUNK[:n])
                if size is not None:
                    size -= n
        except OSError:
            pass  # the client stopped reading: the endless body's end

    def log_message(self, *args):
        pass


def peak_kb(binary, work, url):
    with open(os.path.join(work, "plan.yaml"), "w") as f:
        f.write("name: body\nsteps:\n  - id: get\n    http:\n      url: %s\n" % url)
    p = subprocess.Popen([binary, "run", "plan.yaml"], cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    return usage.ru_maxrss


def main():
    binary = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/" % server.server_address[1]
    out = {}
    with tempfile.TemporaryDirectory() as work:
        for name in BODIES:
            out[name] = statistics.median(
                peak_kb(binary, work, base + name) for _ in range(rounds))
    server.shutdown()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
