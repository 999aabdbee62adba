#!/usr/bin/env python3
"""An upload restore ended by SIGKILL at a random moment, again and again.

A program folder with an institute, its accounts, brand, logo and media is
restored from the archive of another one (other data, one more
administrator, another brand and logo, other media, one old picture it
lacks), and the server is killed somewhere in the restore: while it reads
the upload, stages the files, writes the safety copies or renames the files
into place. After each kill the server starts again on the folder, and the
folder must hold the old institute whole or the new one whole: data,
accounts, brand, logo and every media file, with no staging file left.
The kills are spread over the second half of a clean restore's time, where
the renames are, and every other kill comes a random few milliseconds after
the restore's journal appears, in the middle of the renames.

Prints one figure line; exit status 0 when it passes.
"""

import argparse
import io
import json
import os
import random
import shutil
import sys
import threading
import time
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import ADMIN_PW, Client, ServerProc, figure, login, note  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"
OLD_MEDIA = 400
NEW_MEDIA = 2000
COMPLETED = "मागील restore अर्धवट थांबला होता"


def media_of(tag, count):
    media = {f"ab{i}_photo.jpg": f"{tag} photo {i}".encode() * 64 for i in range(1, count + 1)}
    if tag == "old":
        media["zz9_photo.jpg"] = b"only in the old institute"
    return media


def lay_out(folder, binary):
    """The old institute, started once so that its accounts exist."""
    media = os.path.join(folder, "media")
    os.makedirs(media)
    for name, data in media_of("old", OLD_MEDIA).items():
        with open(os.path.join(media, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "branding.json"), "w", encoding="utf-8") as f:
        json.dump({"name": "old", "tagline": ""}, f)
    with open(os.path.join(folder, "logo.png"), "wb") as f:
        f.write(PNG + b"old")
    server = ServerProc(binary, folder)
    server.start()
    c = Client(server.port, login(server.port, "admin", ADMIN_PW))
    st, _, _ = c.call("POST", "/api/data", {"ops": {"students": {"up": [{"id": "OLD1", "name": "old"}]}}})
    c.close()
    server.stop()
    assert st == 200, st
    with open(os.path.join(folder, "users.json"), encoding="utf-8") as f:
        return json.load(f)


def new_archive(users):
    users = dict(users)
    users["keeper"] = dict(users["admin"])
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("data.json", json.dumps({"version": 1, "data": {"students": [{"id": "NEW1"}]}}))
        z.writestr("users.json", json.dumps(users))
        z.writestr("branding.json", json.dumps({"name": "new", "tagline": ""}))
        z.writestr("logo.png", PNG + b"new")
        for name, data in media_of("new", NEW_MEDIA).items():
            z.writestr("media/" + name, data, zipfile.ZIP_STORED)
    return buf.getvalue()


def state_of(server):
    """'old', 'new' or what is wrong, from the files and the running server."""
    folder = server.folder
    marks = {}
    _, data = Client(server.port, login(server.port, "admin", ADMIN_PW)).json("GET", "/api/data")
    ids = [s.get("id") for s in data["data"]["students"]]
    marks["data"] = {("OLD1",): "old", ("NEW1",): "new"}.get(tuple(ids), f"students {ids}")
    with open(os.path.join(folder, "users.json"), encoding="utf-8") as f:
        marks["accounts"] = "new" if "keeper" in json.load(f) else "old"
    with open(os.path.join(folder, "branding.json"), encoding="utf-8") as f:
        marks["brand"] = json.load(f)["name"]
    with open(os.path.join(folder, "logo.png"), "rb") as f:
        marks["logo"] = f.read()[len(PNG):].decode()
    media = {}
    for name in os.listdir(os.path.join(folder, "media")):
        with open(os.path.join(folder, "media", name), "rb") as f:
            media[name] = f.read()
    marks["media"] = ("old" if media == media_of("old", OLD_MEDIA) else
                      "new" if media == media_of("new", NEW_MEDIA) else f"{len(media)} files of neither")
    left = [n for n in os.listdir(folder) + os.listdir(os.path.join(folder, "media"))
            if ".restore." in n or n == "restore_journal.json"]
    if left:
        marks["left"] = f"left behind: {left[:5]}"
    states = set(marks.values())
    return states.pop() if len(states) == 1 and states <= {"old", "new"} else f"a mixture: {marks}"


def restore_and_kill(template, binary, body, delay, after_journal=False):
    """Restores in a copy of `template`, kills the server `delay` seconds
    after the upload began (or, with `after_journal`, after the restore's
    journal appeared; None: no kill), starts it again and returns the state,
    whether the start completed a restore, the restore's time and its
    reply's status."""
    folder = common.make_folder("orvanta-kill-")
    shutil.rmtree(folder)
    shutil.copytree(template, folder)
    server = ServerProc(binary, folder)
    try:
        server.start()
        cookie = login(server.port, "admin", ADMIN_PW)
        reply = {}

        def upload():
            try:
                reply["status"] = Client(server.port, cookie).call("POST", "/api/restore-zip", body)[0]
            except OSError:
                reply["status"] = None  # killed under it
        t0 = time.monotonic()
        worker = threading.Thread(target=upload)
        worker.start()
        if delay is None:
            worker.join()
        else:
            journal = os.path.join(folder, "restore_journal.json")
            while after_journal and worker.is_alive() and not os.path.exists(journal):
                pass
            time.sleep(delay)
            server.kill()
            worker.join()
        took = time.monotonic() - t0
        server.kill()
        printed = len(server.console())
        server.start()
        completed = COMPLETED in server.console()[printed:]
        return state_of(server), completed, took, reply.get("status")
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--kills", type=int, default=40)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    template = common.make_folder("orvanta-kill-template-")
    ok = False
    try:
        body = new_archive(lay_out(template, args.server))
        state, _, clean, status = restore_and_kill(template, args.server, body, None)
        if state != "new" or status != 200:
            note(f"restore ended by a kill: the clean restore left {state} ({status})")
            figure("restore ended by a kill: the clean restore failed FAIL")
            return 1
        seen = {"old": 0, "new": 0}
        completed = 0
        wrong = []
        for k in range(args.kills):
            at_journal = k % 2 == 1
            delay = rng.uniform(0, 0.03) if at_journal else rng.uniform(0.5 * clean, 1.05 * clean)
            state, finished, _, _ = restore_and_kill(template, args.server, body, delay, at_journal)
            completed += finished
            if state in seen:
                seen[state] += 1
            else:
                wrong.append(f"killed {delay * 1000:.0f} ms after {'the journal' if at_journal else 'the upload'}: "
                             f"{state}")
        for w in wrong[:5]:
            note("restore ended by a kill: " + w)
        ok = not wrong
        figure(f"restore ended by a kill: {args.kills} kills over a {clean * 1000:.0f} ms restore of {NEW_MEDIA} "
               f"media, half of them once its journal was written: {seen['old']} left the old institute whole, {seen['new']} the new one "
               f"({completed} completed by the next start), {len(wrong)} anything else {'PASS' if ok else 'FAIL'}")
    finally:
        shutil.rmtree(template, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
