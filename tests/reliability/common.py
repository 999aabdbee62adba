"""Shared pieces of the reliability drivers: the server in a program folder of
its own on a free loopback port, a small keep-alive HTTP client, sign-in, and
timing helpers. Standard library only; every connection goes to 127.0.0.1.
"""

import http.client
import json
import os
import resource
import shutil
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ADMIN_PW = "Admin@2468"
TELE_PW = "Tele@1357"
SEED = (f"admin {ADMIN_PW}\ntelecaller1 {TELE_PW}\ntelecaller2 {TELE_PW}\n"
        f"telecaller3 {TELE_PW}\n")
HOST = "127.0.0.1"


def raise_fd_limit(want=8192):
    """Lets this process (and the server it starts) hold many connections."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
            return low if low > 2048 else 32768
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port below the range the kernel gives outgoing connections, so no
    client of a test running beside this one can take it before the server
    binds it."""
    high = _ephemeral_low()
    low = max(1024, high - 16000)
    for _ in range(64):
        port = random.randrange(low, high)
        s = socket.socket()
        try:
            s.bind((HOST, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free port below %d" % high)


def make_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TMPDIR", "/tmp"))


class ServerProc:
    """The real binary, copied into `folder` (the program folder is the
    executable's folder), started and stopped on one port. `launcher` goes
    before the command (e.g. prlimit and its options); it must exec the
    server, so that the process started is the server."""

    def __init__(self, binary, folder, port=None, launcher=()):
        self.folder = folder
        self.launcher = list(launcher)
        self.port = port or free_port()
        self.exe = os.path.join(folder, "orvanta-server")
        self.proc = None
        if not os.path.exists(self.exe):
            shutil.copy2(binary, self.exe)
        seed = os.path.join(folder, "seed_accounts.txt")
        if not os.path.exists(seed) and not os.path.exists(os.path.join(folder, "users.json")):
            with open(seed, "w") as f:
                f.write(SEED)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def start(self, timeout=60):
        with open(self.path("console.txt"), "ab") as out:
            self.proc = subprocess.Popen(self.launcher + [self.exe, str(self.port)], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, cwd="/")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server ended at start (status {self.proc.returncode}): "
                                   + self.console()[-2000:])
            try:
                st, _, _ = request(self.port, "GET", "/api/brand", timeout=5)
                if st == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise RuntimeError("server did not start: " + self.console()[-2000:])

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=30)

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()

    def console(self):
        try:
            with open(self.path("console.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


class Client:
    """One keep-alive connection. `call` returns (status, headers, body bytes)
    and raises OSError / http.client exceptions when the server goes away."""

    def __init__(self, port, cookie=None, timeout=120):
        self.port = port
        self.cookie = cookie
        self.timeout = timeout
        self.conn = None

    def call(self, method, path, body=None, headers=None):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(HOST, self.port, timeout=self.timeout)
        h = {}
        if self.cookie:
            h["Cookie"] = self.cookie
        if headers:
            h.update(headers)
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode("utf-8")
        elif isinstance(body, str):
            body = body.encode("utf-8")
        try:
            self.conn.request(method, path, body=body, headers=h)
            r = self.conn.getresponse()
            data = r.read()
        except Exception:
            self.close()
            raise
        if r.getheader("Connection", "").lower() == "close":
            self.close()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data

    def json(self, method, path, body=None):
        st, _, data = self.call(method, path, body)
        return st, json.loads(data) if data else None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def request(port, method, path, body=None, cookie=None, timeout=120):
    c = Client(port, cookie, timeout)
    try:
        return c.call(method, path, body)
    finally:
        c.close()


def login(port, user, password):
    st, h, _ = request(port, "POST", "/api/login", {"username": user, "password": password})
    if st != 200:
        raise RuntimeError(f"sign-in of {user} refused ({st})")
    return h["set-cookie"].split(";", 1)[0]


def ms(seconds):
    return seconds * 1000.0


def median(samples):
    return statistics.median(samples) if samples else float("nan")


def figure(line):
    """One figure line on standard output, flushed at once."""
    print(line, flush=True)


def note(line):
    print("    " + line, file=sys.stderr, flush=True)
