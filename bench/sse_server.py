"""What the SSE benchmarks share: the server's memory from /proc, waiting for
its port, opening an event stream, and the server command after "--"."""
import socket
import time


def status_kb(pid, field):
    """A field of /proc/PID/status in KiB, such as VmRSS or VmHWM."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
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


def open_session(port, timeout):
    """A socket on GET /sse, read up to the end of its endpoint event, and
    the session id that the event names."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET /sse HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"Accept: text/event-stream\r\n\r\n" % port)
    data = b""
    while b"\n\n" not in data.partition(b"event: endpoint")[2]:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("stream closed before its endpoint event")
        data += chunk
    event = data.partition(b"event: endpoint")[2].partition(b"\n\n")[0]
    session = event.partition(b"sessionId=")[2].decode()
    return s, session


def open_stream(port, timeout):
    """A socket on GET /sse, read up to the end of its endpoint event."""
    return open_session(port, timeout)[0]


def server_command(rest):
    """The command after the arguments, without its leading "--"."""
    return rest[1:] if rest[:1] == ["--"] else rest
