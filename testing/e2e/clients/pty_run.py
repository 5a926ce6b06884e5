#!/usr/bin/env python3
"""Runs a program on a new pseudo-terminal, as a user at a terminal would.

    pty_run.py INPUT PROGRAM ARGS...

Writes INPUT to the terminal, copies everything the program shows to
standard output, and exits with the program's exit code (128 + signal when a
signal ended it). The program is killed after 60 seconds.
"""
import os
import pty
import select
import sys
import time


def main():
    data = sys.argv[1].encode()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[2], sys.argv[2:])
    if data:
        os.write(fd, data)
    out = bytearray()
    deadline = time.monotonic() + 60
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            os.kill(pid, 9)
            break
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the terminal's other side closed
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(out)
    sys.stdout.flush()
    if os.WIFSIGNALED(status):
        sys.exit(128 + os.WTERMSIG(status))
    sys.exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
