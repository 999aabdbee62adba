#!/usr/bin/env python3
"""Many idle connections against the usual soft limit of open files.

The server is started under `prlimit --nofile=1024:HARD` (the soft limit most
Linux sessions give) with a hard limit of at least 6,000. It raises its soft
limit to the hard one at start, so it holds 5,000 idle connections while a
save and a /api/version poll each answer within 1 s, and every one of the
5,000 is still served afterwards. Skipped, with the reason, where the hard
limit is lower or prlimit is missing.

Prints one figure line; exit status 0 when it passes or is skipped.
"""

import argparse
import os
import resource
import select
import shutil
import socket
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, Client, ServerProc, figure, login, note  # noqa: E402

IDLE = 5000
NEED_HARD = 6000
ANSWER_WITHIN = 1.0  # seconds


def soft_limit_of(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "?"


def timed(call):
    t0 = time.monotonic()
    st = call()
    return st, time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    usable = hard if hard != resource.RLIM_INFINITY else 1 << 20
    if usable < NEED_HARD:
        figure(f"descriptors: skipped, the hard limit of open files is {hard}, below {NEED_HARD} SKIP")
        return 0
    if shutil.which("prlimit") is None:
        figure("descriptors: skipped, prlimit is not installed SKIP")
        return 0
    # This process holds its ends of the idle connections too.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(usable, 65536), hard))

    folder = common.make_folder("orvanta-fds-")
    server_hard = min(usable, 65536)
    # The soft limit most Linux sessions give, under a high hard one.
    server = ServerProc(args.server, folder, launcher=["prlimit", f"--nofile=1024:{server_hard}", "--"])
    crowd = []
    ok = True
    try:
        server.start()
        port = server.port
        server_soft = soft_limit_of(server.proc.pid)
        cookie = login(port, "admin", ADMIN_PW)
        for _ in range(IDLE):
            crowd.append(socket.create_connection((common.HOST, port)))
        time.sleep(1.0)
        c = Client(port, cookie, timeout=30)
        save_st, save_t = timed(lambda: c.call("POST", "/api/data",
                                               {"ops": {"students": {"up": [{"id": "FD1", "name": "FD1"}]}}})[0])
        poll_st, poll_t = timed(lambda: Client(port, cookie, timeout=30).call("GET", "/api/version")[0])
        # Every idle connection is still open and served.
        for s in crowd:
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        served = 0
        pending = {s.fileno(): [s, b""] for s in crowd}
        poller = select.poll()  # select() cannot watch descriptors above 1023
        for fd in pending:
            poller.register(fd, select.POLLIN)
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for fd, _ in poller.poll(500):
                s, got = pending[fd]
                try:
                    d = s.recv(65536)
                except OSError:
                    d = b""
                got += d
                pending[fd][1] = got
                if not d or b"\r\n\r\n" in got:
                    served += got.startswith(b"HTTP/1.1 401 ")
                    poller.unregister(fd)
                    del pending[fd]
        ok = (save_st == 200 and poll_st == 200 and save_t <= ANSWER_WITHIN and poll_t <= ANSWER_WITHIN
              and served == IDLE and server.alive())
        figure(f"descriptors: started with soft limit 1024 under hard {server_hard}, server's soft limit "
               f"{server_soft}; {IDLE} idle connections held, {served}/{IDLE} served afterwards; meanwhile save "
               f"{save_st} in {save_t * 1000:.0f} ms, /api/version {poll_st} in {poll_t * 1000:.0f} ms "
               f"(each within {ANSWER_WITHIN * 1000:.0f} ms) {'PASS' if ok else 'FAIL'}")
    except Exception as e:  # noqa: BLE001
        ok = False
        note(f"descriptors: {e!r}")
        figure("descriptors: did not finish FAIL")
    finally:
        for s in crowd:
            s.close()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
