#!/usr/bin/env python3
"""Slow and idle clients against the running server, while four computers keep
saving and polling a large institute:

- idle crowd: 500 connections opened and left silent; the saves keep
  completing, and afterwards every one of the 500 is still served;
- dribbled headers: connections that send their header block one byte a
  second are dropped at the 60-second limit without a reply;
- bodies announced and never sent: a POST to every endpoint that reads a
  body, whose Content-Length is never made good, ends at the 60-second limit
  (the API boundary's 500 "timed out", a 4xx, or a close) and holds nobody
  up meanwhile: every body is read before LOCK is taken;
- a trickled body: a sign-in announcing 1000 bytes and sending one every 20
  seconds ends at its deadline, 60 s after its head plus a second per 500
  bytes received (here a few milliseconds), with the API boundary's 500
  "timed out" and a close: after 55 s at the earliest, 75 s at the latest;
- a paced upload: 400 MiB sent to the restore at 100 Mbit/s, an office
  network's speed, is read whole (answered "bad backup", not "timed out").

Prints one figure line per check; exit status 0 only when all pass.
"""

import argparse
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, TELE_PW, Client, ServerProc, figure, login, median, ms, note  # noqa: E402

IDLE = 500
DRIBBLERS = 20
LIMIT = 60.0           # the server's inactivity limit, in seconds
EARLIEST = LIMIT - 5   # a drop before this is not the time limit
LATEST = LIMIT + 10    # a connection still open after this was never dropped

# Every endpoint that reads a request body, with the query it needs to get
# that far.
BODY_ENDPOINTS = ["/api/data", "/api/login", "/api/password", "/api/users", "/api/brand-save", "/api/logo",
                  "/api/media?sid=STU0001&kind=photo", "/api/backup-cfg", "/api/restore", "/api/restore-zip",
                  "/api/excel"]


class Workload:
    """Four computers, each saving a marker record and polling the version
    three times, over and over, until `seconds` have passed."""

    def __init__(self, port, cookies, tag):
        self.port, self.cookies, self.tag = port, cookies, tag
        self.saves, self.polls, self.errors = [], [], []
        self.lock = threading.Lock()

    def one(self, slot, cookie, until):
        c = Client(self.port, cookie, timeout=120)
        seq = 0
        while time.monotonic() < until:
            seq += 1
            marker = f"SL{self.tag}{slot}{seq:05d}"
            t0 = time.monotonic()
            try:
                st, _, _ = c.call("POST", "/api/data", {"ops": {"students": {"up": [{"id": marker, "name": marker}]}}})
            except Exception as e:  # noqa: BLE001
                self.errors.append(f"save: {e!r}")
                return
            dt = time.monotonic() - t0
            if st != 200:
                self.errors.append(f"save: {st}")
                return
            with self.lock:
                self.saves.append(dt)
            for _ in range(3):
                t0 = time.monotonic()
                try:
                    st, _, _ = c.call("GET", "/api/version")
                except Exception as e:  # noqa: BLE001
                    self.errors.append(f"poll: {e!r}")
                    return
                if st != 200:
                    self.errors.append(f"poll: {st}")
                    return
                with self.lock:
                    self.polls.append(time.monotonic() - t0)
        c.close()

    def run(self, seconds):
        until = time.monotonic() + seconds
        ts = [threading.Thread(target=self.one, args=(i, ck, until)) for i, ck in enumerate(self.cookies)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return self


def connect():
    s = socket.create_connection((common.HOST, PORT))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(data):
    """The status code of the first reply in `data`, or None."""
    if not data.startswith(b"HTTP/1.1 "):
        return None
    try:
        return int(data[9:12])
    except ValueError:
        return None


def idle_crowd(port, cookies, baseline):
    crowd = []
    try:
        for _ in range(IDLE):
            crowd.append(connect())
        time.sleep(0.5)
        w = Workload(port, cookies, "I").run(8)
        # Every idle connection is still open and served.
        served = 0
        for s in crowd:
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        deadline = time.monotonic() + 30
        pending = {s: b"" for s in crowd}
        while pending and time.monotonic() < deadline:
            ready, _, _ = select.select(list(pending), [], [], 1.0)
            for s in ready:
                try:
                    d = s.recv(65536)
                except OSError:
                    d = b""
                if d:
                    pending[s] += d
                if not d or b"\r\n\r\n" in pending[s]:
                    if status_of(pending[s]) == 401:
                        served += 1
                    del pending[s]
    finally:
        for s in crowd:
            s.close()
    a, b = median(baseline.saves), median(w.saves)
    ok = (served == IDLE and not w.errors and not baseline.errors and w.saves and baseline.saves
          and not (b > 5 * a and b - a > 0.2))
    for e in w.errors[:3]:
        note("idle crowd: " + e)
    figure(f"idle crowd: {len(crowd)} idle connections held open, {served}/{IDLE} served afterwards; "
           f"saves kept completing ({len(w.saves)} in 8 s); save latency {ms(a):.1f} ms alone, "
           f"{ms(b):.1f} ms with the crowd (x{b / a:.2f}); poll {ms(median(baseline.polls)):.1f} / "
           f"{ms(median(w.polls)):.1f} ms {'PASS' if ok else 'FAIL'}")
    return ok


class Slow:
    """One connection that a slow or stalled client holds."""

    def __init__(self, name, head, dribble):
        self.name = name
        self.sock = connect()
        self.start = time.monotonic()
        self.head, self.dribble = head, dribble
        self.sent = 0
        self.got = b""
        self.closed_at = None
        if not dribble:
            self.sock.sendall(head)
            self.sent = len(head)

    def tick(self):
        """Sends the next byte of a dribbled head."""
        if self.dribble and self.closed_at is None and self.sent < len(self.head):
            try:
                self.sock.send(self.head[self.sent:self.sent + 1])
                self.sent += 1
            except OSError:
                self.closed_at = time.monotonic()

    def readable(self):
        try:
            d = self.sock.recv(65536)
        except OSError:
            d = b""
        if d:
            self.got += d
        else:
            self.closed_at = time.monotonic()

    def age(self):
        return (self.closed_at or time.monotonic()) - self.start


def slow_phase(port, admin_cookie, cookies, baseline):
    slows = []
    for i in range(DRIBBLERS):
        head = (b"GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200 + b"\r\n\r\n")
        slows.append(Slow(f"dribble {i}", head, True))
    for ep in BODY_ENDPOINTS:
        head = (f"POST {ep} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {admin_cookie}\r\nX-Data-Version: 1\r\n"
                f"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{\"a").encode()
        slows.append(Slow(f"body never sent to {ep}", head, False))

    stop = threading.Event()

    def pump():
        next_tick = time.monotonic()
        while not stop.is_set():
            open_ = [s for s in slows if s.closed_at is None]
            if not open_:
                return
            now = time.monotonic()
            if now >= next_tick:
                for s in open_:
                    s.tick()
                next_tick = now + 1.0
            ready, _, _ = select.select([s.sock for s in open_ if s.closed_at is None], [], [],
                                        max(0.0, min(0.5, next_tick - time.monotonic())))
            for s in open_:
                if s.sock in ready:
                    s.readable()
            if now - slows[0].start > LATEST + 5:
                return

    pumper = threading.Thread(target=pump)
    pumper.start()
    w = Workload(port, cookies, "S").run(EARLIEST - 5)
    pumper.join()
    stop.set()
    for s in slows:
        s.sock.close()

    problems = []
    dropped = [s for s in slows if s.dribble]
    for s in dropped:
        if s.closed_at is None:
            problems.append(f"{s.name}: still open after {s.age():.0f} s")
        elif not EARLIEST <= s.age() <= LATEST:
            problems.append(f"{s.name}: dropped after {s.age():.1f} s")
        elif s.got:
            problems.append(f"{s.name}: got a reply {s.got[:60]!r}")
    outcomes = {"500 timed out": 0, "4xx": 0, "closed": 0}
    for s in slows:
        if s.dribble:
            continue
        st = status_of(s.got)
        if s.closed_at is None:
            problems.append(f"{s.name}: still open after {s.age():.0f} s")
        elif st is not None and 400 <= st < 500:
            outcomes["4xx"] += 1
        elif st == 500 and b'{"error": "timed out"}' in s.got and s.age() >= EARLIEST:
            outcomes["500 timed out"] += 1
        elif st is None and not s.got and s.age() >= EARLIEST:
            outcomes["closed"] += 1
        else:
            problems.append(f"{s.name}: after {s.age():.1f} s {s.got[:80]!r}")
    a, b = median(baseline.saves), median(w.saves)
    worst = max(w.saves) if w.saves else float("nan")
    slowed = not w.saves or w.errors or (b > 5 * a and b - a > 0.2) or worst > 10
    for p in problems[:5] + w.errors[:3]:
        note("slow clients: " + p)
    ages = [s.age() for s in dropped if s.closed_at is not None]
    d_ok = not [p for p in problems if p.startswith("dribble")] and not slowed
    b_ok = not [p for p in problems if p.startswith("body")] and not slowed
    figure(f"dribbled headers: {DRIBBLERS} connections sending one byte a second, "
           f"{sum(1 for s in dropped if s.closed_at and EARLIEST <= s.age() <= LATEST and not s.got)} dropped "
           f"without a reply after {min(ages, default=0):.1f}-{max(ages, default=0):.1f} s; meanwhile "
           f"{len(w.saves)} saves, latency {ms(b):.1f} ms (alone {ms(a):.1f} ms), slowest {ms(worst):.0f} ms "
           f"{'PASS' if d_ok else 'FAIL'}")
    figure(f"bodies never sent: {len(BODY_ENDPOINTS)} endpoints, ended at the limit: "
           f"{outcomes['500 timed out']} with 500 timed out, {outcomes['4xx']} refused 4xx, "
           f"{outcomes['closed']} closed; nobody held up (same saves as above) {'PASS' if b_ok else 'FAIL'}")
    return d_ok and b_ok, w


TRICKLE_EVERY = 20.0     # seconds between the bytes of the trickled body
TRICKLE_EARLIEST = EARLIEST  # its deadline: 60 s after its head, plus 2 ms per byte received
TRICKLE_LATEST = 75.0    # it must have ended by then, counted from its head
UPLOAD_MIB = 400
UPLOAD_MBIT = 100


def trickled_body(port, out):
    s = connect()
    s.sendall(b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              b"Content-Length: 1000\r\n\r\n")
    start = time.monotonic()
    got, replied_at, closed_at = b"", None, None
    next_byte = start + TRICKLE_EVERY
    while time.monotonic() - start < 2 * TRICKLE_LATEST:
        ready, _, _ = select.select([s], [], [], max(0.0, min(1.0, next_byte - time.monotonic())))
        if ready:
            try:
                d = s.recv(65536)
            except OSError:
                d = b""
            if not d:
                closed_at = time.monotonic()
                break
            got += d
            if replied_at is None and b"\r\n\r\n" in got:
                replied_at = time.monotonic()
        if time.monotonic() >= next_byte:
            try:
                s.send(b"a")
            except OSError:
                closed_at = time.monotonic()
                break
            next_byte += TRICKLE_EVERY
    s.close()
    ok = (replied_at is not None and closed_at is not None and status_of(got) == 500
          and b'{"error": "timed out"}' in got and b"Connection: close" in got
          and TRICKLE_EARLIEST <= replied_at - start <= TRICKLE_LATEST)
    if not ok:
        note(f"trickled body: {got[:120]!r}")
    ended = (f"answered {status_of(got)} after {replied_at - start:.1f} s" if replied_at is not None
             else "no reply")
    closed = (f"closed after {closed_at - start:.1f} s" if closed_at is not None
              else f"still open after {time.monotonic() - start:.0f} s")
    out["trickle"] = (f"trickled body: a sign-in announcing 1000 bytes, one sent every {TRICKLE_EVERY:.0f} s: "
                      f"{ended}{' timed out' if ok else ''}, {closed} ({TRICKLE_EARLIEST:.0f} to {TRICKLE_LATEST:.0f} s "
                      f"after its head) {'PASS' if ok else 'FAIL'}")
    out["trickle_ok"] = ok


def paced_upload(port, cookie, out):
    size = UPLOAD_MIB * 1024 * 1024
    rate = UPLOAD_MBIT * 1e6 / 8  # bytes a second
    piece = b"x" * (1024 * 1024)
    s = connect()
    start = time.monotonic()
    status, got = None, b""
    try:
        s.sendall(f"POST /api/restore-zip HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
                  f"Content-Length: {size}\r\n\r\n".encode())
        for i in range(UPLOAD_MIB):
            s.sendall(piece)
            lag = start + (i + 1) * len(piece) / rate - time.monotonic()
            if lag > 0:
                time.sleep(lag)
        s.settimeout(120)
        while b"\r\n\r\n" not in got:
            d = s.recv(65536)
            if not d:
                break
            got += d
        status = status_of(got)
    except OSError as e:
        note(f"paced upload: {e!r}")
    finally:
        s.close()
    took = time.monotonic() - start
    ok = status == 400 and b"bad backup" in got
    if not ok:
        note(f"paced upload: {got[:120]!r}")
    out["upload"] = (f"paced upload: {UPLOAD_MIB} MiB at {UPLOAD_MBIT} Mbit/s read whole in {took:.1f} s "
                     f"({status} bad backup, not timed out) {'PASS' if ok else 'FAIL'}")
    out["upload_ok"] = ok


def main():
    global PORT
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--scale", type=float, default=1.0, help="thousands of students (1: about 3.8 MB)")
    ap.add_argument("--skip-slow", action="store_true", help="only the idle crowd (no 60-second wait)")
    args = ap.parse_args()

    common.raise_fd_limit()
    folder = common.make_folder("orvanta-slow-")
    subprocess.check_output([args.gen, folder, str(args.scale)])
    with open(os.path.join(folder, "data.json"), encoding="utf-8") as f:
        base = json.load(f)["version"]
    server = ServerProc(args.server, folder)
    ok = True
    try:
        server.start()
        PORT = server.port
        cookies = [login(PORT, "admin", ADMIN_PW)] + [login(PORT, f"telecaller{i}", TELE_PW) for i in (1, 2, 3)]
        baseline = Workload(PORT, cookies, "B").run(8)
        ok &= idle_crowd(PORT, cookies, baseline)
        if not args.skip_slow:
            # The trickled body and the paced upload run beside the slow phase.
            side = {}
            extra = [threading.Thread(target=trickled_body, args=(PORT, side)),
                     threading.Thread(target=paced_upload, args=(PORT, cookies[0], side))]
            for t in extra:
                t.start()
            slow_ok, _ = slow_phase(PORT, cookies[0], cookies, baseline)
            for t in extra:
                t.join()
            figure(side.get("trickle", "trickled body: did not finish FAIL"))
            figure(side.get("upload", "paced upload: did not finish FAIL"))
            ok &= slow_ok and side.get("trickle_ok", False) and side.get("upload_ok", False)
        # Nothing but the workload's saves moved the version: each of them
        # added one marker record, and no slow client's request saved.
        st, v = Client(PORT, cookies[0]).json("GET", "/api/version")
        if st != 200 or not server.alive():
            ok = False
            note("the server is not answering after the slow clients")
        else:
            marker_count = sum(1 for s in Client(PORT, cookies[0]).json("GET", "/api/data")[1]["data"]["students"]
                               if str(s.get("id", "")).startswith("SL"))
            if v["version"] - base != marker_count:
                ok = False
                note(f"version moved by {v['version'] - base} but {marker_count} saves were made")
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


PORT = 0

if __name__ == "__main__":
    sys.exit(main())
