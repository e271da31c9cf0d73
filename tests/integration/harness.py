"""Starts the real server on a free loopback port with a temporary shared folder.

    with Server(files={"a.txt": "hello", "sub/b.txt": b"..", "empty/": None}) as s:
        status, headers, body = s.request("GET", "/a.txt")

`files` maps paths below the shared root to contents (str or bytes); a path ending in "/"
(value None) is an empty folder. `args` are extra command-line options, placed before the
folder. The server's standard error is collected and available as `s.log()`.
"""

import http.client
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BIN = os.environ.get("TARNU_BIN", str(Path(__file__).resolve().parents[2] / "build" / "tarnu"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_tree(root, files):
    for rel, content in (files or {}).items():
        path = Path(root) / rel
        if rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content or b"")


class Server:
    def __init__(self, files=None, args=None, root=None, prefix=None, user=None, nofile=None):
        self.files = files
        self.args = list(args or [])
        if prefix:
            self.args = ["-prefix", prefix] + self.args
        self.prefix = prefix or "/"
        self.given_root = root
        self.user = user
        self.nofile = nofile  # soft and hard descriptor limit of the server, when given
        self.proc = None
        self._err = []
        self._out = []

    # -- lifetime -------------------------------------------------------------------------

    def start(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tarnu-it-"))
        self.root = Path(self.given_root) if self.given_root else self.tmp / "share"
        self.root.mkdir(parents=True, exist_ok=True)
        make_tree(self.root, self.files)
        self.port = free_port()
        cmd = [BIN, "-p", str(self.port)] + self.args + [str(self.root)]
        if self.user:
            cmd = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups"] + cmd
        if self.nofile:
            cmd = ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--"] + cmd
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
        ]
        for t in self._readers:
            t.start()
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not answer within 10 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in getattr(self, "_readers", []):
            t.join(2)
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
        # Sanitizer builds report on standard error; any report fails the test that ran.
        log = self.log()
        for marker in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                       "WARNING: ThreadSanitizer"):
            if marker in log:
                raise AssertionError("sanitizer report from the server:\n" + log[-4000:])

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace"))

    # -- observing ------------------------------------------------------------------------

    def log(self):
        return "".join(self._err)

    def log_lines(self, settle=0.1):
        """The log lines once none has come for `settle` seconds."""
        seen = -1
        while seen != len(self._err):
            seen = len(self._err)
            time.sleep(settle)
        return [l.rstrip("\n") for l in self._err]

    def wait_log(self, count, timeout=10):
        """The log lines once there are at least `count` (the guard writes its line after
        the answer has gone out), or whatever there is after `timeout` seconds."""
        deadline = time.time() + timeout
        while len(self._err) < count and time.time() < deadline:
            time.sleep(0.02)
        time.sleep(0.05)
        return [l.rstrip("\n") for l in self._err]

    def stdout(self):
        return "".join(self._out)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    # -- requests -------------------------------------------------------------------------

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, conn=None):
        """One request; returns (status, {lower-case name: [values]}, body bytes)."""
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.putrequest(method, path, skip_host=False, skip_accept_encoding=True)
            headers = dict(headers or {})
            if body is not None and not any(k.lower() == "content-length" for k in headers):
                headers["Content-Length"] = str(len(body))
            for k, v in headers.items():
                conn.putheader(k, v)
            conn.endheaders(body)
            resp = conn.getresponse()
            data = resp.read()
            hdrs = {}
            for k, v in resp.getheaders():
                hdrs.setdefault(k.lower(), []).append(v)
            return resp.status, hdrs, data
        finally:
            if own:
                conn.close()

    def raw(self, data, timeout=5):
        """Sends raw bytes on a new connection and returns everything read until it closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            chunks = []
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
            except socket.timeout:
                pass
            return b"".join(chunks)


def run_binary(args, timeout=10, cwd=None):
    """Runs the binary to completion (for option and start-up tests)."""
    return subprocess.run([BIN] + list(args), capture_output=True, timeout=timeout, cwd=cwd)
