#!/usr/bin/env python3
"""Runs after every other test of the suite: reports (and ends) any process
still carrying the suite's mark, which each test's processes inherit (and
stand-ins pass on to what they start). A process that outlives its test
holds ports and files the next run needs and hides the fault that left it."""
import argparse
import os
import signal
import sys
import time


def marked(entry):
    found = {}
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if entry not in env:
                continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone, or not ours to read
        found[int(name)] = cmd
    return found


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mark", required=True, help="NAME=value, the entry every test's processes carry")
    p.add_argument("--grace", type=float, default=5.0, help="seconds given to processes that are ending")
    p.add_argument("--self-test", action="store_true")
    args = p.parse_args()
    entry = args.mark.encode()
    if args.self_test:
        return self_test(args.mark)
    deadline = time.monotonic() + args.grace
    left = marked(entry)
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = marked(entry)
    if not left:
        return 0
    print("processes left behind by the tests:")
    for pid, cmd in sorted(left.items()):
        print(f"  {pid}: {cmd}")
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return 1


def self_test(mark):
    # A marked child that would outlive its starter is found and ended.
    import subprocess
    env = dict(os.environ)
    name, _, value = mark.partition("=")
    env[name] = value + "-self-test"
    child = subprocess.Popen(["sleep", "600"], env=env)
    try:
        found = marked((mark + "-self-test").encode())
        if child.pid not in found:
            print("a marked process was not found")
            return 1
        return 0
    finally:
        child.kill()
        child.wait()


if __name__ == "__main__":
    sys.exit(main())
