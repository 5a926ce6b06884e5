#!/usr/bin/python3
"""One scenario of python3-docker against an engine address.

    pyclient.py HOST TAG IMAGE

Prints one JSON line per step: {"step": ..., "ms": ..., "result": ...}.
Results hold what the engine answered; the driver compares them with the
same scenario run against another address. TAG keeps the two runs' objects
apart (names, labels).
"""
import json
import sys
import threading
import time

import docker

HOST, TAG, IMAGE = sys.argv[1:4]
NAME = "e2e-%s-py" % TAG
SIDE = "e2e-%s-side" % TAG
OURS = "cloud.quorvane."  # the program's own labels, a documented rewrite


def emit(step, ms, result):
    print(json.dumps({"step": step, "ms": round(ms, 1), "result": result}, sort_keys=True), flush=True)


def timed(step, fn, shape=lambda r: r):
    t = time.monotonic()
    try:
        r = fn()
        out = shape(r)
    except docker.errors.APIError as e:
        out = {"error": e.explanation if isinstance(e.explanation, str) else str(e.explanation),
               "status": e.status_code}
    emit(step, (time.monotonic() - t) * 1000, out)
    return out


def demux(raw):
    """stdout and stderr of a multiplexed stream."""
    out = {1: b"", 2: b""}
    i = 0
    while i + 8 <= len(raw):
        kind, size = raw[i], int.from_bytes(raw[i + 4:i + 8], "big")
        out[kind] = out.get(kind, b"") + raw[i + 8:i + 8 + size]
        i += 8 + size
    return {"stdout": out[1].decode(), "stderr": out[2].decode(), "rest": len(raw) - i}


def main():
    c = docker.DockerClient(base_url=HOST, version="1.41", timeout=60)
    api = c.api

    timed("ping", api.ping)
    timed("version", api.version,
          lambda v: {k: v.get(k) for k in ("ApiVersion", "Version", "Os", "Arch", "MinAPIVersion", "KernelVersion")})

    # The event stream of this run's objects, from before the create to the destroy.
    events, seen_end = [], threading.Event()
    stream = api.events(decode=True, filters={"label": ["e2e.side=%s" % SIDE]})
    ended_at = [0.0]

    def follow():
        for e in stream:
            if e.get("Type") != "container":
                continue
            events.append(e.get("Action") or e.get("status"))
            if e.get("Action") in ("destroy", "remove"):
                ended_at[0] = time.monotonic()
                seen_end.set()
                return

    reader = threading.Thread(target=follow, daemon=True)
    reader.start()

    timed("create", lambda: api.create_container(
        IMAGE, command=["sh", "-c", "read x; echo got $x; echo err >&2; exit 4"], stdin_open=True,
        name=NAME, labels={"e2e.side": SIDE}), lambda r: sorted(r.keys()))
    cid = NAME

    t = time.monotonic()
    attached = api.attach_socket(cid, params={"stdin": 1, "stdout": 1, "stderr": 1, "stream": 1})
    emit("attach", (time.monotonic() - t) * 1000, "attached")
    s = getattr(attached, "_sock", attached)

    timed("start", lambda: api.start(cid))
    s.sendall(b"hi\n")
    raw = b""
    s.settimeout(30)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        raw += chunk
    s.close()
    emit("attach output", 0, demux(raw))

    timed("wait", lambda: api.wait(cid, timeout=60), lambda r: {"StatusCode": r.get("StatusCode")})
    timed("logs", lambda: api.logs(cid, stdout=True, stderr=True), lambda b: b.decode())
    timed("inspect", lambda: api.inspect_container(cid), lambda i: {
        "Name": i["Name"], "ExitCode": i["State"]["ExitCode"], "Status": i["State"]["Status"],
        "Cmd": i["Config"]["Cmd"], "Image": i["Config"]["Image"], "OpenStdin": i["Config"]["OpenStdin"],
        "Labels": {k: v for k, v in (i["Config"]["Labels"] or {}).items() if not k.startswith(OURS)}})
    removed_at = time.monotonic()
    timed("remove", lambda: api.remove_container(cid))
    got = seen_end.wait(30)
    emit("events", max(0.0, (ended_at[0] - removed_at) * 1000) if got else 30000, events)
    stream.close()

    timed("missing container", lambda: api.inspect_container("e2e-missing"))
    timed("missing image", lambda: api.create_container("localhost/e2e-missing:1", command=["true"]))


if __name__ == "__main__":
    main()
