#!/usr/bin/env python3
"""An upload restore onto a disk that fills up half-way.

The program folder's media folder is a small file system of its own (a
tmpfs of 20 MiB, mounted for the check; needs root). A 40 MB archive whose
media do not fit is restored: the reply is the API boundary's 500 with the
failure's text, and nothing is replaced (data, accounts, logo and every media
file as before, no .tmp file left), while the safety archive holds the state
from before (the safety snapshot comes only with the replacement). Skipped,
with the reason, where the mount is not possible.

Prints one figure line; exit status 0 when it passes or is skipped.
"""

import argparse
import io
import json
import os
import shutil
import subprocess
import sys
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, Client, ServerProc, figure, login, note  # noqa: E402

MEDIA_FS_MIB = 20
ARCHIVE_MEDIA = 40           # files of 1 MiB each
OLD_MEDIA = {"ab1_photo.jpg": 300 * 1024, "zz9_photo.jpg": 300 * 1024}
PNG = b"\x89PNG\r\n\x1a\n"


def snapshot(folder):
    """Every file of the program folder outside backups/, by path."""
    out = {}
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if os.path.join(root, d) != os.path.join(folder, "backups")]
        for name in files:
            p = os.path.join(root, name)
            if name == "console.txt" or name.startswith("audit"):
                continue
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


def archive(users):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("data.json", json.dumps({"version": 1, "data": {"students": [{"id": "NEW1"}]}}),
                   zipfile.ZIP_DEFLATED)
        z.writestr("users.json", json.dumps(users), zipfile.ZIP_DEFLATED)
        z.writestr("logo.png", PNG + b"new logo", zipfile.ZIP_DEFLATED)
        for i in range(ARCHIVE_MEDIA):
            z.writestr(f"media/ab{i + 1}_photo.jpg", os.urandom(1024 * 1024), zipfile.ZIP_STORED)
    return buf.getvalue()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0:
        figure("restore onto a full disk: skipped, mounting a small file system needs root SKIP")
        return 0

    folder = common.make_folder("orvanta-full-")
    media = os.path.join(folder, "media")
    os.makedirs(media)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={MEDIA_FS_MIB}m", "tmpfs", media],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        figure(f"restore onto a full disk: skipped, tmpfs cannot be mounted here "
               f"({mounted.stderr.strip() or mounted.returncode}) SKIP")
        return 0
    server = ServerProc(args.server, folder)
    ok = False
    try:
        for name, size in OLD_MEDIA.items():
            with open(os.path.join(media, name), "wb") as f:
                f.write(os.urandom(size))
        server.start()
        cookie = login(server.port, "admin", ADMIN_PW)
        c = Client(server.port, cookie)
        st, _, _ = c.call("POST", "/api/data", {"ops": {"students": {"up": [{"id": "OLD1", "name": "OLD1"}]}}})
        assert st == 200, st
        with open(server.path("users.json"), encoding="utf-8") as f:
            users = json.load(f)
        users["intruder"] = dict(users["admin"])  # must not arrive
        body = archive(users)
        before = snapshot(folder)
        _, version_before = c.json("GET", "/api/version")

        st, _, reply = c.call("POST", "/api/restore-zip", body)
        after = snapshot(folder)
        _, version_after = c.json("GET", "/api/version")
        text = json.loads(reply).get("error", "") if reply.startswith(b"{") else reply[:80]
        left_tmp = [p for p in after if p.endswith(".tmp")]
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        safety = [n for n in os.listdir(server.path("backups")) if n.startswith("before_restore_")]
        ok = (st == 500 and "No space left on device" in str(text) and not changed and not left_tmp
              and version_after == version_before and len(safety) == 1 and safety[0].endswith(".zip")
              and server.alive())
        if not ok:
            note(f"restore onto a full disk: {st} {text!r}; changed {changed[:8]}; version "
                 f"{version_before} -> {version_after}; safety copies {safety}")
        figure(f"restore onto a full disk: {len(body) / 1e6:.0f} MB archive, media folder on a {MEDIA_FS_MIB} MiB "
               f"file system: {st} \"{text}\"; {len(changed)} files replaced, added or removed of the {len(before)} "
               f"there before (data, accounts, {len(OLD_MEDIA)} media...), {len(left_tmp)} .tmp left, version "
               f"{version_before['version']} -> {version_after['version']} {'PASS' if ok else 'FAIL'}")
    except Exception as e:  # noqa: BLE001
        note(f"restore onto a full disk: {e!r}")
        figure("restore onto a full disk: did not finish FAIL")
    finally:
        server.stop()
        subprocess.run(["umount", media], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
