#!/usr/bin/env python3
"""Drives a program on a new 24x80 pseudo-terminal through a script of steps.

    pty_session.py STEPS PROGRAM ARGS...

STEPS is a JSON list: ["expect", TEXT] waits until TEXT has been shown
since the last match; ["send", TEXT] types TEXT; ["resize", ROWS, COLS]
resizes the terminal (its program gets SIGWINCH); ["until", TEXT, SEND]
types SEND every second until TEXT is shown. Copies everything shown to
standard output and exits with the program's exit code (128 + signal), or
99 when a step waited 30 seconds in vain (the program is killed then).
"""
import fcntl
import json
import os
import pty
import select
import struct
import sys
import termios
import time


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    steps = json.loads(sys.argv[1])
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(sys.argv[2], sys.argv[2:])
    set_size(fd, 24, 80)
    shown = bytearray()
    seen = 0  # what a match has used up
    closed = False

    def pump(timeout):
        nonlocal closed
        if closed:
            return
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the terminal's other side closed
            chunk = b""
        if not chunk:
            closed = True
            return
        shown.extend(chunk)

    def wait_for(text, resend=None):
        nonlocal seen
        want = text.encode()
        deadline = time.monotonic() + 30
        next_send = 0
        while time.monotonic() < deadline:
            at = shown.find(want, seen)
            if at >= 0:
                seen = at + len(want)
                return True
            if closed:
                return False
            if resend is not None and time.monotonic() >= next_send:
                os.write(fd, resend.encode())
                next_send = time.monotonic() + 1
            pump(0.1)
        return False

    failed = False
    for step in steps:
        kind = step[0]
        if kind == "expect":
            failed = not wait_for(step[1])
        elif kind == "until":
            failed = not wait_for(step[1], step[2])
        elif kind == "send":
            os.write(fd, step[1].encode())
        elif kind == "resize":
            set_size(fd, step[1], step[2])
        if failed:
            sys.stdout.write("pty_session: step %s not met\n" % json.dumps(step))
            break
    deadline = time.monotonic() + 30
    while not failed and not closed and time.monotonic() < deadline:
        pump(0.2)
    if failed or not closed:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    sys.stdout.buffer.write(bytes(shown))
    sys.stdout.flush()
    if failed:
        sys.exit(99)
    if os.WIFSIGNALED(status):
        sys.exit(128 + os.WTERMSIG(status))
    sys.exit(os.WEXITSTATUS(status))


if __name__ == "__main__":
    main()
