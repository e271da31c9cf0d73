"""Socket activation: a listening socket handed over the way a service manager does (descriptor
3, LISTEN_PID naming the process, LISTEN_FDS counting the descriptors) is served instead of
-h and -p; variables meant for another process are ignored; anything else handed over stops
the start with exit status 2."""

import fcntl
import http.client
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from harness import BIN, DEADLINE, free_port, tcp_sockets, wait_until

# Runs in a child Python that then becomes the server (exec keeps the process id, so
# LISTEN_PID can name it): argv is "self" or "other", LISTEN_FDS, the descriptors to hand over
# (comma-separated, placed at 3, 4, ...), then the server's command line.
LAUNCHER = """
import os, sys
whose, count, given = sys.argv[1:4]
given = [int(fd) for fd in given.split(",") if fd]
try:
    os.close(3)
except OSError:
    pass
for i, fd in enumerate(given):
    os.dup2(fd, 3 + i)
for fd in given:
    os.close(fd)
os.environ["LISTEN_PID"] = str(os.getpid() if whose == "self" else os.getppid())
os.environ["LISTEN_FDS"] = count
os.execv(sys.argv[4], sys.argv[4:])
"""


def high_copy(sock_or_fd):
    """A copy of the descriptor numbered 10 or above, so that placing descriptors at 3, 4, ...
    never overwrites one still to be placed."""
    fd = sock_or_fd if isinstance(sock_or_fd, int) else sock_or_fd.fileno()
    return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)


def listening(family=socket.AF_INET, address="127.0.0.1", kind=socket.SOCK_STREAM, listen=True):
    s = socket.socket(family, kind)
    s.bind((address, 0))
    if listen:
        s.listen()
    return s


class Launched:
    """The binary started through the launcher, its output collected."""

    def __init__(self, share, handed, whose="self", count=None, args=()):
        fds = [high_copy(h) for h in handed]
        count = str(len(fds)) if count is None else count
        cmd = [sys.executable, "-c", LAUNCHER, whose, count, ",".join(map(str, fds)), BIN,
               *args, str(share)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     pass_fds=fds)
        for fd in fds:
            os.close(fd)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._pump, args=(s, sink), daemon=True)
                        for s, sink in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.readers:
            t.start()

    @staticmethod
    def _pump(stream, sink):
        for line in iter(stream.readline, b""):
            sink.append(line.decode("utf-8", "replace"))

    def banner(self):
        return wait_until(lambda: "".join(self.out) if len(self.out) >= 2 else None,
                          lambda: f"the banner, got {self.out!r}, log {self.err!r}")

    def finish(self):
        """Waits for the process to end; (exit status, stdout, stderr)."""
        status = self.proc.wait(DEADLINE)
        for t in self.readers:
            t.join(DEADLINE)
        return status, "".join(self.out), "".join(self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in self.readers:
            t.join(DEADLINE)
        self.proc.stdout.close()
        self.proc.stderr.close()


def get(host, port, path="/"):
    conn = http.client.HTTPConnection(host, port, timeout=DEADLINE)
    try:
        conn.request("GET", path, headers={"Host": "localhost"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class SocketActivationTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tarnu-activation-")
        self.share = Path(self.tmp.name)
        (self.share / "a.txt").write_text("handed over")

    def tearDown(self):
        self.tmp.cleanup()

    def launch(self, handed, **kw):
        launched = Launched(self.share, handed, **kw)
        self.addCleanup(launched.stop)
        return launched

    def test_serves_on_the_socket_handed_over_instead_of_binding(self):
        cases = [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]
        for family, address in cases:
            with self.subTest(address=address):
                unused = free_port()
                with listening(family, address) as sock:
                    port = sock.getsockname()[1]
                    server = self.launch([sock], args=["-p", str(unused)])
                    self.assertEqual(server.banner(), f"Tarnu starting on directory {self.share}\n"
                                                      f"Listening on http://{address}:{port}/\n")
                    self.assertEqual(get(address, port, "/a.txt"), (200, b"handed over"))
                    # The socket handed over is the only one it listens on: -p was not bound.
                    ports = {local for state, local, *_ in tcp_sockets(server.proc.pid).values()
                             if state == "0A"}
                    self.assertEqual(ports, {port})
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection(("127.0.0.1", unused), timeout=DEADLINE).close()
                    server.stop()

    def test_variables_meant_for_another_process_are_ignored(self):
        own = free_port()
        with listening() as sock:
            server = self.launch([sock], whose="other", args=["-p", str(own)])
            self.assertEqual(server.banner().splitlines()[1], f"Listening on http://127.0.0.1:{own}/")
            wait_until(lambda: own in {local for state, local, *_ in
                                       tcp_sockets(server.proc.pid).values() if state == "0A"},
                       f"the server to listen on its own port {own}")
            self.assertEqual(get("127.0.0.1", own, "/a.txt"), (200, b"handed over"))

    def test_anything_but_one_listening_tcp_socket_stops_the_start(self):
        def pipe_end():
            r, w = os.pipe()
            os.close(w)
            return r

        cases = [
            ("bound, not listening", lambda: [listening(listen=False)], None,
             "the socket handed over (descriptor 3) is a socket that is not listening"),
            ("UDP", lambda: [listening(kind=socket.SOCK_DGRAM, listen=False)], None,
             "the socket handed over (descriptor 3) is not a stream (TCP) socket"),
            ("a pipe", lambda: [pipe_end()], None,
             "the socket handed over (descriptor 3) is not a socket"),
            ("nothing at 3", lambda: [], "1",
             "the socket handed over (descriptor 3) is not an open descriptor: "),
            ("two sockets", lambda: [listening(), listening()], None,
             "2 sockets handed over; one listening TCP socket is served"),
            ("a bad count", lambda: [listening()], "one",
             'LISTEN_FDS is not a count of descriptors: "one"'),
        ]
        for what, make, count, message in cases:
            with self.subTest(what):
                handed = make()
                server = self.launch(handed, count=count)
                status, out, err = server.finish()
                for h in handed:
                    h.close() if isinstance(h, socket.socket) else os.close(h)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")  # stopped before the banner
                self.assertTrue(err.startswith("tarnu: " + message), err)


if __name__ == "__main__":
    unittest.main()
