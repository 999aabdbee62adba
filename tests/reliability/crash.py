#!/usr/bin/env python3
"""Crash safety: the server holds the only copy of the data on a computer
that loses power or gets its window closed. This driver runs it on a large
institute, lets several clients save at once, kills the process with SIGKILL
at a random moment, and checks what is on disk before starting it again:

- every state file (data.json, users.json, branding.json,
  backup_settings.json, the snapshots and archives in backups/) parses;
- data.json holds the last acknowledged save or a later one: every save
  carries a marker record of its own, and every marker whose reply was
  received is there, under a version no lower than the reply's;
- the markers in data.json are exactly one per version step (no save half
  applied or applied twice);
- every acknowledged save has its audit line, and no audit line is torn;
- the accounts, brand and backup settings whose replies were received are
  there (or a later value);
- a left-over ".tmp" file is never taken for data: the restarted server's
  version is the version of data.json, and no ".tmp" name is listed;
- the server starts again on what it left.

Prints one figure line: kills survived / kills, acknowledged writes lost.
Exit status 0 only when every kill was survived and nothing was lost.
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, TELE_PW, Client, ServerProc, figure, login, note  # noqa: E402

VERSION_HEAD = re.compile(rb'^\{"version": (\d+), ')


class Acks:
    """What the server acknowledged, by kind, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.saves = []      # (marker id, version of the reply)
        self.users = []      # user names
        self.brand = -1      # highest acknowledged brand number
        self.cfg = -1        # highest acknowledged backup-settings number
        self.brand_writes = self.cfg_writes = 0
        self.snapshots = []  # snapshot file names


class Round:
    """The client threads of one life of the server, until it is killed."""

    def __init__(self, port, cookies, rnd, acks, rng, counters):
        self.port, self.cookies, self.rnd, self.acks = port, cookies, rnd, acks
        self.rng, self.counters = rng, counters
        self.stop = threading.Event()
        self.threads = []
        self.failures = []  # replies that should not have come

    def saver(self, who, cookie, slot):
        c = Client(self.port, cookie, timeout=60)
        seq = 0
        try:
            while not self.stop.is_set():
                seq += 1
                marker = f"RK{self.rnd:04d}{slot}{seq:05d}"
                body = {"ops": {"students": {"up": [{"id": marker, "name": f"Kill test {marker}", "by": who,
                                                     "round": self.rnd}]}}}
                st, _, data = c.call("POST", "/api/data", body)
                if st != 200:
                    self.failures.append(f"save by {who}: {st} {data[:200]!r}")
                    return
                m = VERSION_HEAD.match(data[:64])
                if not m:
                    self.failures.append(f"save by {who}: reply without version: {data[:100]!r}")
                    return
                with self.acks.lock:
                    self.acks.saves.append((marker, int(m.group(1))))
        except Exception:
            pass  # the server was killed
        finally:
            c.close()

    def side_writer(self, cookie):
        """Writes the other state files in turn: brand, backup settings,
        accounts, manual snapshots and now and then the daily archive."""
        c = Client(self.port, cookie, timeout=60)
        step = self.rng.randrange(5)
        try:
            while not self.stop.is_set():
                kind = step % 5
                step += 1
                if kind == 0:
                    n = self.counters["brand"] = self.counters["brand"] + 1
                    st, _, data = c.call("POST", "/api/brand-save", {"name": f"RK Institute {n}", "tagline": "x"})
                    if st == 200:
                        with self.acks.lock:
                            self.acks.brand = max(self.acks.brand, n)
                            self.acks.brand_writes += 1
                elif kind == 1:
                    n = self.counters["cfg"] = self.counters["cfg"] + 1
                    st, _, data = c.call("POST", "/api/backup-cfg",
                                         {"action": "save", "copyDir": f"/nonexistent/rk-{n}"})
                    if st == 200:
                        with self.acks.lock:
                            self.acks.cfg = max(self.acks.cfg, n)
                            self.acks.cfg_writes += 1
                elif kind == 2:
                    n = self.counters["user"] = self.counters["user"] + 1
                    name = f"rk{n:05d}"
                    st, _, data = c.call("POST", "/api/users", {"action": "save", "username": name,
                                                                "name": f"Kill test {n}", "role": "user",
                                                                "password": "Secret123"})
                    if st == 200:
                        with self.acks.lock:
                            self.acks.users.append(name)
                elif kind == 3:
                    st, _, data = c.call("POST", "/api/backup-now", b"")
                    if st == 200:
                        with self.acks.lock:
                            self.acks.snapshots.append(json.loads(data)["file"])
                else:
                    if self.rnd % 4 != 0:
                        continue
                    st, _, data = c.call("POST", "/api/backup-cfg", {"action": "now"})
                if st != 200:
                    self.failures.append(f"side write {kind}: {st} {data[:200]!r}")
                    return
        except Exception:
            pass
        finally:
            c.close()

    def start(self):
        slots = [("admin", 0), ("telecaller1", 1), ("telecaller2", 2), ("telecaller3", 3)]
        for who, slot in slots:
            t = threading.Thread(target=self.saver, args=(who, self.cookies[who], slot), daemon=True)
            self.threads.append(t)
        self.threads.append(threading.Thread(target=self.side_writer, args=(self.cookies["admin"],), daemon=True))
        for t in self.threads:
            t.start()

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)


def read_json_file(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def check_files(folder, base_version, acks, seen):
    """Checks the program folder of a killed server. Returns (problems, lost,
    file version, the .tmp files left). `seen` remembers the backup files
    already found whole (a snapshot or archive is written once under its name
    and never changed; a changed one is checked again)."""
    problems = []
    lost = 0
    try:
        store = read_json_file(os.path.join(folder, "data.json"))
        version = store["version"]
        students = store["data"]["students"]
    except Exception as e:  # noqa: BLE001
        return [f"data.json unusable: {e}"], len(acks.saves), None, []
    ids = [s.get("id") for s in students if isinstance(s, dict)]
    markers = [i for i in ids if isinstance(i, str) and i.startswith("RK")]
    marker_set = set(markers)
    if len(marker_set) != len(markers):
        problems.append(f"data.json holds {len(markers) - len(marker_set)} marker records twice")
    if len(marker_set) != version - base_version:
        problems.append(f"data.json version {version} is {version - base_version} saves on, "
                        f"but holds {len(marker_set)} marker records")
    with acks.lock:
        saves = list(acks.saves)
        users = list(acks.users)
        brand, cfg = acks.brand, acks.cfg
        snapshots = list(acks.snapshots)
    for marker, v in saves:
        if v > version or marker not in marker_set:
            lost += 1
    if lost:
        problems.append(f"{lost} acknowledged saves missing from data.json (version {version})")

    # The audit log is appended before data.json is replaced: every
    # acknowledged save has its line, and no line is torn.
    audit_ids, torn = set(), 0
    for name in ("audit_old.jsonl", "audit.jsonl"):
        try:
            with open(os.path.join(folder, name), "rb") as f:
                text = f.read()
        except OSError:
            continue
        for line in text.split(b"\n"):
            line = line.rstrip(b"\r")
            if not line:
                continue
            if not (line.startswith(b"{") and line.endswith(b"}")):
                torn += 1
            elif b'"id": "RK' in line:
                try:
                    audit_ids.add(json.loads(line)["id"])
                except (ValueError, KeyError):
                    torn += 1
    missing = [m for m, _ in saves if m not in audit_ids]
    if missing:
        lost += len(missing)
        problems.append(f"{len(missing)} acknowledged saves have no audit line")
    if torn:
        problems.append(f"{torn} audit lines are torn")

    upath = os.path.join(folder, "users.json")
    if os.path.exists(upath) or users:
        try:
            table = read_json_file(upath)
            missing = [u for u in users if u not in table]
            if missing:
                lost += len(missing)
                problems.append(f"acknowledged accounts missing from users.json: {missing[:5]}")
        except Exception as e:  # noqa: BLE001
            problems.append(f"users.json unusable: {e}")

    def numbered(name, member, acked, prefix):
        nonlocal lost
        p = os.path.join(folder, name)
        if not os.path.exists(p):
            if acked >= 0:
                lost += 1
                problems.append(f"{name} missing after an acknowledged write")
            return
        try:
            v = read_json_file(p)
            text = v.get(member, "")
            n = int(text[len(prefix):]) if text.startswith(prefix) else -1
            if n < acked:
                lost += 1
                problems.append(f"{name} holds {text!r}, older than the acknowledged {prefix}{acked}")
        except Exception as e:  # noqa: BLE001
            problems.append(f"{name} unusable: {e}")

    numbered("branding.json", "name", brand, "RK Institute ")
    numbered("backup_settings.json", "copyDir", cfg, "/nonexistent/rk-")

    bdir = os.path.join(folder, "backups")
    names = sorted(os.listdir(bdir)) if os.path.isdir(bdir) else []
    for name in names:
        p = os.path.join(bdir, name)
        try:
            st = os.stat(p)
        except OSError:
            continue
        key = (name, st.st_size, st.st_mtime_ns)
        if key in seen:
            continue
        seen.add(key)
        if name.endswith(".json"):
            try:
                snap = read_json_file(p)
                if not isinstance(snap, dict) or "version" not in snap:
                    problems.append(f"backups/{name} is not a store")
            except Exception as e:  # noqa: BLE001
                problems.append(f"backups/{name} unusable: {e}")
        elif name.endswith(".zip"):
            try:
                with zipfile.ZipFile(p) as z:
                    bad = z.testzip()
                    if bad is not None:
                        problems.append(f"backups/{name}: entry {bad} damaged")
            except Exception as e:  # noqa: BLE001
                problems.append(f"backups/{name} unusable: {e}")
    if snapshots and snapshots[-1] not in names:
        lost += 1
        problems.append(f"acknowledged snapshot {snapshots[-1]} missing")

    tmps = [n for n in os.listdir(folder) if n.endswith(".tmp")] + \
        ["backups/" + n for n in names if n.endswith(".tmp")]
    return problems, lost, version, tmps


def sign_in_all(port):
    cookies = {}
    errors = []

    def one(user, pw):
        try:
            cookies[user] = login(port, user, pw)
        except Exception as e:  # noqa: BLE001
            errors.append(str(e))

    ts = [threading.Thread(target=one, args=(u, p)) for u, p in
          [("admin", ADMIN_PW), ("telecaller1", TELE_PW), ("telecaller2", TELE_PW), ("telecaller3", TELE_PW)]]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise RuntimeError("; ".join(errors))
    return cookies


def after_restart(port, cookie, file_version, list_backups):
    """The restarted server took data.json, not a .tmp file, and (when the
    kill left one in backups/) lists no .tmp name among the snapshots."""
    problems = []
    st, v = Client(port, cookie).json("GET", "/api/version")
    if st != 200 or v.get("version") != file_version:
        problems.append(f"restarted server reports version {v.get('version') if v else None}, "
                        f"data.json holds {file_version}")
    if not list_backups:
        return problems
    st, listing = Client(port, cookie).json("GET", "/api/backups")
    if st == 200:
        text = json.dumps(listing)
        if ".tmp" in text:
            problems.append("the snapshot list names a .tmp file")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="the built orvanta-server")
    ap.add_argument("--gen", required=True, help="the built orvanta_reliability_gen")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--minutes", type=float, default=10.0, help="stop killing after this long")
    ap.add_argument("--scale", type=float, default=2.0, help="thousands of students (2: about 7.5 MB)")
    ap.add_argument("--max-wait", type=float, default=1.5, help="longest time between start of saving and the kill")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the program folder")
    args = ap.parse_args()

    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    common.raise_fd_limit()
    folder = common.make_folder("orvanta-crash-")
    size = int(subprocess.check_output([args.gen, folder, str(args.scale)]).decode().strip())
    base_version = read_json_file(os.path.join(folder, "data.json"))["version"]
    note(f"crash: data.json {size / 1e6:.1f} MB in {folder}, seed {seed}")

    server = ServerProc(args.server, folder)
    acks = Acks()
    counters = {"brand": 0, "cfg": 0, "user": 0}
    kills = survived = lost_total = mid_write = 0
    first_problems = []
    seen = set()
    tmps = []
    file_version = base_version
    deadline = time.monotonic() + args.minutes * 60
    try:
        while kills < args.kills and time.monotonic() < deadline:
            rnd = kills + 1
            problems = []
            try:
                server.start()
            except RuntimeError as e:
                # The kill before this start is not survived.
                first_problems.append(f"no restart after kill {kills}: {e}")
                survived = min(survived, kills - 1)
                break
            cookies = sign_in_all(server.port)
            if rnd > 1:
                problems += after_restart(server.port, cookies["admin"], file_version,
                                          any(t.startswith("backups/") for t in tmps))
            r = Round(server.port, cookies, rnd, acks, rng, counters)
            r.start()
            time.sleep(rng.uniform(0.0, args.max_wait))
            server.kill()
            r.join()
            kills += 1
            problems += r.failures
            p, lost, file_version, tmps = check_files(folder, base_version, acks, seen)
            problems += p
            if "data.json.tmp" in tmps:
                mid_write += 1
            lost_total = max(lost_total, lost)
            if file_version is None:
                first_problems.extend(problems)
                break
            if not problems:
                survived += 1
            elif len(first_problems) < 10:
                first_problems.extend(f"kill {rnd}: {x}" for x in problems)
            if kills % 20 == 0:
                note(f"crash: {kills} kills, {survived} survived, {len(acks.saves)} saves acknowledged, "
                     f"version {file_version}")
        # The server starts once more on what the last kill left.
        if file_version is not None:
            try:
                server.start()
                cookie = login(server.port, "admin", ADMIN_PW)
                extra = after_restart(server.port, cookie, file_version, True)
                if extra:
                    first_problems += extra
                    survived = min(survived, kills - 1)
            except Exception as e:  # noqa: BLE001
                first_problems.append(f"no restart after the last kill: {e}")
                survived = min(survived, kills - 1)
            finally:
                server.stop()
    finally:
        server.kill()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    for p in first_problems[:10]:
        note("crash: " + p)
    ok = survived == kills and lost_total == 0 and kills > 0
    figure(f"crash safety: kills survived {survived}/{kills}, acknowledged writes lost {lost_total} "
           f"(of {len(acks.saves)} saves, {len(acks.users)} accounts, {acks.brand_writes} brand and "
           f"{acks.cfg_writes} settings writes, {len(acks.snapshots)} snapshots acknowledged; "
           f"{mid_write} kills left data.json.tmp behind; data.json {size / 1e6:.1f} MB) "
           f"{'PASS' if ok else 'FAIL'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
