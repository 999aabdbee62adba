#!/usr/bin/env python3
"""Concurrency against the running server:

- 20 clients x 50 saves of disjoint new records, all released at once: every
  record is present exactly once, the version rose by exactly 1,000, every
  reply carried a version of its own, and the audit log holds one whole line
  per added record and no other change;
- a sign-in storm: 16 threads signing in without pause while one client
  saves. PBKDF2 runs outside LOCK, so the saves are not held up by the
  hashing: their latency is compared with and without the storm, and the
  storm's sign-in rate with one thread's (hashes that ran under LOCK could not
  go faster than one at a time).

Prints one figure line per check; exit status 0 only when both pass.
"""

import argparse
import collections
import json
import os
import shutil
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, TELE_PW, Client, ServerProc, figure, login, median, ms, note  # noqa: E402

ACCOUNTS = [("admin", ADMIN_PW), ("telecaller1", TELE_PW), ("telecaller2", TELE_PW), ("telecaller3", TELE_PW)]


def audit_lines(folder):
    lines, broken = [], 0
    for name in ("audit_old.jsonl", "audit.jsonl"):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                for raw in f.read().split(b"\n"):
                    if not raw.strip():
                        continue
                    try:
                        lines.append(json.loads(raw.decode("utf-8")))
                    except ValueError:
                        broken += 1
        except OSError:
            pass
    return lines, broken


def disjoint_saves(port, folder, clients, saves):
    admin = login(port, "admin", ADMIN_PW)
    st, v = Client(port, admin).json("GET", "/api/version")
    base = v["version"]
    before, _ = audit_lines(folder)

    cookies = [None] * clients
    users = [ACCOUNTS[i % len(ACCOUNTS)][0] for i in range(clients)]

    def sign_in(i):
        cookies[i] = login(port, *ACCOUNTS[i % len(ACCOUNTS)])

    ts = [threading.Thread(target=sign_in, args=(i,)) for i in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()

    go = threading.Barrier(clients)
    versions, errors, remaps = [], [], 0
    lock = threading.Lock()

    def client(i):
        nonlocal remaps
        c = Client(port, cookies[i], timeout=120)
        go.wait()
        for k in range(saves):
            rid = f"CC{i:02d}{k:03d}"
            try:
                st, _, data = c.call("POST", "/api/data",
                                     {"ops": {"students": {"up": [{"id": rid, "name": f"Client {i} record {k}"}]}}})
            except Exception as e:  # noqa: BLE001
                errors.append(f"{rid}: {e!r}")
                return
            if st != 200:
                errors.append(f"{rid}: {st}")
                return
            r = json.loads(data)
            with lock:
                versions.append(r["version"])
                remaps += bool(r["remap"])

    t0 = time.monotonic()
    ts = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.monotonic() - t0

    total = clients * saves
    expected = {f"CC{i:02d}{k:03d}" for i in range(clients) for k in range(saves)}
    st, d = Client(port, admin).json("GET", "/api/data")
    ids = [s.get("id") for s in d["data"]["students"]]
    ours = collections.Counter(i for i in ids if i in expected)
    present_once = sum(1 for i in expected if ours[i] == 1)
    with open(os.path.join(folder, "data.json"), encoding="utf-8") as f:
        on_disk = json.load(f)
    after, broken = audit_lines(folder)
    new_lines = after[len(before):]
    changes = [x for x in new_lines if x.get("a") != "login"]
    adds = [x for x in changes if x.get("a") == "add" and x.get("c") == "students" and x.get("id") in expected]
    add_ids = {x["id"] for x in adds}
    by_ok = all(x.get("u") == users[int(x["id"][2:4])] for x in adds)

    problems = errors[:3]
    if len(versions) != total or sorted(versions) != list(range(base + 1, base + total + 1)):
        problems.append(f"reply versions are not {base + 1}..{base + total}, each once")
    if d["version"] != base + total or on_disk["version"] != base + total:
        problems.append(f"version {d['version']} (file {on_disk['version']}), expected {base + total}")
    if present_once != total or sum(ours.values()) != total:
        problems.append(f"{present_once} of {total} records present exactly once ({sum(ours.values())} found)")
    if on_disk["data"] != d["data"]:
        problems.append("data.json differs from GET /api/data")
    if len(changes) != total or len(add_ids) != total or len(adds) != total or not by_ok or broken:
        problems.append(f"audit: {len(changes)} change lines, {len(add_ids)} distinct records, "
                        f"{broken} broken lines, senders right: {by_ok}")
    if remaps:
        problems.append(f"{remaps} replies renumbered disjoint records")
    for p in problems:
        note("concurrency: " + p)
    ok = not problems
    figure(f"concurrent saves: {clients} clients x {saves} saves at once in {took:.1f} s: "
           f"{present_once}/{total} records present exactly once, version +{d['version'] - base}, "
           f"{len(set(versions))} distinct reply versions, audit {len(adds)} lines for {total} changes "
           f"({broken} broken) {'PASS' if ok else 'FAIL'}")
    return ok


def sign_in_storm(port, threads, saves):
    admin = login(port, "admin", ADMIN_PW)
    saver = Client(port, admin)

    def save_latencies(n, tag):
        out = []
        for k in range(n):
            t0 = time.monotonic()
            st, _, _ = saver.call("POST", "/api/data",
                                  {"ops": {"students": {"up": [{"id": f"ST{tag}{k:04d}", "name": "storm"}]}}})
            if st != 200:
                raise RuntimeError(f"save refused: {st}")
            out.append(time.monotonic() - t0)
        return out

    # One thread's sign-in time and rate, with nothing else going on.
    single = []
    for _ in range(6):
        t0 = time.monotonic()
        login(port, "telecaller1", TELE_PW)
        single.append(time.monotonic() - t0)
    t_sign = median(single)
    alone = save_latencies(saves, "A")

    stop = threading.Event()
    counts = [0] * threads
    errors = []

    def storm(i):
        user, pw = ACCOUNTS[1 + i % 3]
        while not stop.is_set():
            try:
                login(port, user, pw)
                counts[i] += 1
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
                return

    ts = [threading.Thread(target=storm, args=(i,)) for i in range(threads)]
    t0 = time.monotonic()
    for t in ts:
        t.start()
    time.sleep(max(0.5, 3 * t_sign))  # every thread is hashing by now
    during = save_latencies(saves, "S")
    stop.set()
    for t in ts:
        t.join()
    storm_time = time.monotonic() - t0
    rate = sum(counts) / storm_time
    speedup = rate * t_sign

    a, b = median(alone), median(during)
    # A save that had to wait for hashes under LOCK would wait for several of
    # them; sharing the processors with the storm costs far less.
    held_up = b - a > 2 * t_sign
    serialized = speedup < 1.5 and (os.cpu_count() or 1) >= 2
    ok = not errors and not held_up and not serialized
    for e in errors[:3]:
        note("sign-in storm: " + e)
    figure(f"sign-in storm: {threads} threads, {sum(counts)} sign-ins in {storm_time:.1f} s "
           f"({rate:.1f}/s, x{speedup:.1f} one thread's rate; one sign-in {ms(t_sign):.0f} ms); "
           f"save latency {ms(a):.1f} ms alone, {ms(b):.1f} ms during the storm "
           f"{'PASS' if ok else 'FAIL'}")
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--saves", type=int, default=50)
    ap.add_argument("--storm-threads", type=int, default=16)
    ap.add_argument("--storm-saves", type=int, default=100)
    args = ap.parse_args()

    common.raise_fd_limit()
    folder = common.make_folder("orvanta-conc-")
    server = ServerProc(args.server, folder)
    ok = True
    try:
        server.start()
        admin = login(server.port, "admin", ADMIN_PW)
        st, _, _ = Client(server.port, admin).call("POST", "/api/data",
                                                   {"init": True, "data": {"students": [], "followups": []}})
        if st != 200:
            raise RuntimeError(f"hand-over refused: {st}")
        ok &= disjoint_saves(server.port, folder, args.clients, args.saves)
        ok &= sign_in_storm(server.port, args.storm_threads, args.storm_saves)
        ok &= server.alive()
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
