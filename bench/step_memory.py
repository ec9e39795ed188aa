#!/usr/bin/env python3
"""Peak memory of a plan run against the size of one step's output.

  step_memory.py path/to/farrowquill [MiB ...]      (default 64 256)

For each size a plan of one step prints that many bytes; the program's peak
resident size (its own, not its children's, which stay small) is printed beside
the output size. The plan runs three ways: `run`, `--json run`, and as one
plan.run call to `mcp` over stdio, whose answer carries the output once more,
escaped. The target is a peak of at most 1.5 times the output.
"""
import os
import subprocess
import sys
import tempfile


CALL = (b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":'
        b'{"name":"plan.run","arguments":{"file":"plan.yaml"}}}\n')


def peak_kib(argv, cwd, stdin):
    # wait4 gives this child's own usage; its ru_maxrss is the largest of the
    # program and the children it waited for (sh, head and tr stay small).
    p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = status
    if status != 0:
        raise SystemExit("command failed: %s" % " ".join(argv))
    return usage.ru_maxrss


def main():
    binary = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2:]] or [64, 256]
    print("%-10s %-14s %12s %8s %s" % ("output", "mode", "peak RSS", "ratio", "target"))
    for mode in (["run"], ["--json", "run"], ["mcp"]):
        for mib in sizes:
            with tempfile.TemporaryDirectory(prefix="fq-mem-") as work:
                with open(os.path.join(work, "plan.yaml"), "w") as f:
                    f.write("name: big\nsteps:\n  - id: big\n"
                            "    run: head -c %d /dev/zero | tr '\\0' x\n" % (mib << 20))
                if mode == ["mcp"]:
                    with open(os.path.join(work, "call.json"), "wb") as f:
                        f.write(CALL)
                    with open(os.path.join(work, "call.json"), "rb") as call:
                        kib = peak_kib([binary, "mcp"], work, call)
                else:
                    kib = peak_kib([binary] + mode + ["plan.yaml"], work,
                                   subprocess.DEVNULL)
            print("%-10s %-14s %9.0f MiB %8.2f %s" % (
                "%d MiB" % mib, " ".join(mode), kib / 1024, kib / 1024 / mib, "<= 1.5"))


main()
