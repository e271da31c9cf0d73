"""Starts the real server on a free loopback port with a temporary shared folder.

    with Server(files={"a.txt": "hello", "sub/b.txt": b"..", "empty/": None}) as s:
        status, headers, body = s.request("GET", "/a.txt")

`files` maps paths below the shared root to contents (str or bytes); a path ending in "/"
(value None) is an empty folder. `args` are extra command-line options, placed before the
folder. The server's standard error is collected and available as `s.log()`. With `context`
(an ssl.SSLContext, e.g. certificates.TestCA.client_context()) the harness speaks HTTPS to it;
the server's -tls-cert and -tls-key go in `args`.
"""

import errno
import http.client
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BIN = os.environ.get("TARNU_BIN", str(Path(__file__).resolve().parents[2] / "build" / "tarnu"))
DEADLINE = 10  # seconds for any state a test waits for


def wait_until(check, what, timeout=DEADLINE, interval=0.02):
    """Polls `check` until it returns a true value, and returns that; fails after `timeout`
    seconds with "timed out waiting for" `what` (a text, or a function giving one)."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for "
                                 f"{what() if callable(what) else what}")
        time.sleep(interval)


def tcp_sockets(pid):
    """The TCP sockets process `pid` holds, read from its descriptors and its network
    namespace's socket tables: {inode: (state, local port, peer port, send queue, receive
    queue)}; state "0A" is listening."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = {}
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[9] in inodes:
                        tx, rx = (int(q, 16) for q in fields[4].split(":"))
                        found[fields[9]] = (fields[3], int(fields[1].rsplit(":", 1)[1], 16),
                                            int(fields[2].rsplit(":", 1)[1], 16), tx, rx)
        except FileNotFoundError:
            pass
    return found


def server_connections(pid):
    """{socket inode: peer port} of the TCP connections process `pid` holds, listening sockets
    left out."""
    return {inode: peer for inode, (state, _, peer, _, _) in tcp_sockets(pid).items()
            if state != "0A"}


def _ephemeral_low():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_given_ports = set()


def _bindable(port):
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((address, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
            if family == socket.AF_INET:
                raise  # a machine without IPv6 only skips that check
    return True


def free_port():
    """A port nothing listens on or connects from, for a server to bind.

    Ports come from below the kernel's ephemeral range: a port the kernel handed out is also
    the local port of other tests' client connections, which then hold it against a server
    binding every address. Tests running side by side pick at random; each process never
    gives the same port twice."""
    low = min(_ephemeral_low(), 32768)
    for _ in range(200):
        port = random.randrange(max(1024, low - 12000), low)
        if port in _given_ports:
            continue
        if not _bindable(port):
            continue
        _given_ports.add(port)
        return port
    raise RuntimeError("no free port below the ephemeral range")


ADDRESS_IN_USE = "Address already in use"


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
    def __init__(self, files=None, args=None, root=None, prefix=None, user=None, nofile=None,
                 context=None):
        self.files = files
        self.args = list(args or [])
        if prefix:
            self.args = ["-prefix", prefix] + self.args
        self.prefix = prefix or "/"
        self.given_root = root
        self.user = user
        self.nofile = nofile  # soft and hard descriptor limit of the server, when given
        self.context = context
        self.proc = None
        self._err = []
        self._out = []
        self._marks = 0

    # -- lifetime -------------------------------------------------------------------------

    def start(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tarnu-it-"))
        self.root = Path(self.given_root) if self.given_root else self.tmp / "share"
        self.root.mkdir(parents=True, exist_ok=True)
        make_tree(self.root, self.files)
        for attempt in range(3):
            if self._launch():
                return self
            # Another test bound the port between the check and the server's bind.
        raise RuntimeError(f"no free port after 3 attempts: {self.log()}")

    def _launch(self):
        """Starts the binary on a fresh port; false when that port was taken meanwhile."""
        self.port = free_port()
        cmd = [BIN, "-p", str(self.port)] + self.args + [str(self.root)]
        if self.user:
            cmd = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups"] + cmd
        if self.nofile:
            cmd = ["prlimit", f"--nofile={self.nofile}:{self.nofile}", "--"] + cmd
        self._err, self._out = [], []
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
                for t in self._readers:
                    t.join(2)
                if ADDRESS_IN_USE in self.log():
                    self.proc.stdout.close()
                    self.proc.stderr.close()
                    return False
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not answer within 10 s")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            # At once: SIGINT cuts whatever is still under way (SIGTERM would let it run).
            self.proc.send_signal(signal.SIGINT)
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

    def _lines(self):
        return [l.rstrip("\n") for l in self._err]

    def wait_log(self, count, timeout=DEADLINE):
        """The log lines once there are at least `count`; fails after `timeout` seconds."""
        wait_until(lambda: len(self._err) >= count,
                   lambda: f"{count} log lines, got {len(self._err)}:\n{self.log()}", timeout)
        return self._lines()

    def wait_for_log(self, text, timeout=DEADLINE):
        """The log lines once one of them holds `text`; fails after `timeout` seconds."""
        wait_until(lambda: text in self.log(), lambda: f"{text!r} in the log:\n{self.log()}",
                   timeout)
        return self._lines()

    def log_lines(self, *open_conns):
        """Every line the requests made so far have logged, and only those.

        A failure's line is written before its answer, a verbose line right after it, before
        the connection reads its next request. So once the server holds no connection (apart
        from `open_conns`, which the test keeps open) every line is written; a marker request,
        a missing file whose 404 line comes before its answer, then shows when the log
        reader has caught up with them. On each connection of `open_conns` the marker follows
        that connection's own requests. Marker lines are taken out of the log."""
        self.wait_at_rest(*open_conns)
        markers = []
        for conn in open_conns or [None]:
            self._marks += 1
            name = f"tarnu-log-mark-{self._marks}"
            markers.append(name)
            status = self.request("GET", self.prefix + name, conn=conn)[0]
            if status != 404:
                raise AssertionError(f"the log marker {name} answered {status}, not 404")
        for name in markers:
            wait_until(lambda: any(f"/{name}]" in l for l in self._err),
                       lambda: f"the marker line for {name}:\n{self.log()}")
        for line in [l for l in self._err if any(f"/{name}]" in l for name in markers)]:
            self._err.remove(line)
        return self._lines()

    def connections(self):
        """The TCP connections the server process holds, listening sockets aside: {socket
        inode: the client's port}."""
        return server_connections(self.proc.pid)

    def wait_at_rest(self, *open_conns, timeout=DEADLINE):
        """Waits until the server holds no TCP connection but those of `open_conns` (client
        connections the test keeps open); every request before has then been handled whole."""
        kept = {c.sock.getsockname()[1] for c in open_conns}
        wait_until(lambda: set(self.connections().values()) <= kept,
                   lambda: f"the server to close its connections, still open to client ports "
                           f"{sorted(set(self.connections().values()) - kept)}", timeout)

    def backed_up(self, conn):
        """True while the server has bytes queued for `conn` that the client has not read,
        its own receive buffer holding more: the server can only wait for the reader."""
        port = conn.sock.getsockname()[1]
        server_queued = any(peer == port and tx > 0
                            for state, _, peer, tx, _ in tcp_sockets(self.proc.pid).values()
                            if state != "0A")
        client_queued = any(local == port and rx > 0
                            for _, local, _, _, rx in tcp_sockets(os.getpid()).values())
        return server_queued and client_queued

    def fds_at_rest(self):
        """The server's descriptor count once it holds no connection."""
        self.wait_at_rest()
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stdout(self):
        return "".join(self._out)

    def url(self, path):
        return f"{'https' if self.context else 'http'}://127.0.0.1:{self.port}{path}"

    # -- requests -------------------------------------------------------------------------

    def connection(self, timeout=30):
        if self.context:
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                               context=self.context)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, headers=None, body=None, conn=None, timeout=30):
        """One request (on `conn`, else on a connection of its own that waits `timeout` seconds
        at most for the server); returns (status, {lower-case name: [values]}, body bytes)."""
        own = conn is None
        conn = conn or self.connection(timeout)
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
