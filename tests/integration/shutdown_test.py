"""Shutting down: SIGTERM stops accepting, closes idle connections at once and lets the
transfers under way finish within -shutdown-timeout; what the deadline cuts, or SIGINT cuts at
once, leaves the shared folder as it was (no temporary file, no half-written file), and the
exit status tells which: 0 when everything finished, 3 when something was cut."""

import os
import signal
import socket
import unittest

from harness import DEADLINE, Server, wait_until
from stress import multipart, pattern, request_bytes, zip_entries

FINISHED, CUT = 0, 3
ORIGINAL = b"original\n"


def temporaries(root):
    return [n for _, _, names in os.walk(root) for n in names if n.startswith(".tarnu-upload-")]


def files_below(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


class Peer:
    """A blocking client connection with a small receive buffer, so that a large response backs
    up in the server rather than in the client's kernel."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        self.sock.settimeout(DEADLINE)
        self.sock.connect(("127.0.0.1", port))
        self.buffered = b""

    def send(self, data):
        self.sock.sendall(data)

    def _more(self):
        try:
            data = self.sock.recv(1 << 16)
        except ConnectionResetError:
            data = b""
        self.buffered += data
        return bool(data)

    def response(self):
        """(status, {lower-case name: value}, body, whole): `whole` is false when the
        connection ended before the body was complete."""
        while b"\r\n\r\n" not in self.buffered:
            if not self._more():
                return None, {}, b"", False
        head, self.buffered = self.buffered.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        headers = {k.strip().lower(): v.strip()
                   for k, v in (line.split(":", 1) for line in lines[1:])}
        status = int(lines[0].split()[1])
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buffered) < n:
                if not self._more():
                    return status, headers, self.buffered, False
            body, self.buffered = self.buffered[:n], self.buffered[n:]
            return status, headers, body, True
        body = b""
        while True:  # chunked
            while b"\r\n" not in self.buffered:
                if not self._more():
                    return status, headers, body, False
            line, rest = self.buffered.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            while len(rest) < size + 2:
                if not self._more():
                    return status, headers, body, False
                line, rest = self.buffered.split(b"\r\n", 1)
            self.buffered = rest[size + 2:]
            if size == 0:
                return status, headers, body, True
            body += rest[:size]

    def closed_by_server(self):
        """True once the server has closed the connection (blocks until it has, or fails)."""
        return not self._more()

    def close(self):
        self.sock.close()


# -- the transfers ------------------------------------------------------------------------------

class Upload:
    """4 MiB onto an existing file, its first MiB sent before the signal."""
    files = {"target.txt": ORIGINAL}

    def __init__(self):
        self.content = pattern("upload", 4 << 20)
        self.ctype, self.body = multipart(self.content)

    def start(self, s, peer):
        peer.send(request_bytes("POST", "/post", {"Content-Type": self.ctype,
                                                  "tarnu-path": "/target.txt",
                                                  "Content-Length": str(len(self.body))}))
        peer.send(self.body[: 1 << 20])

    def under_way(self, s, peer):
        return temporaries(s.root)

    def finish(self, test, s, peer):
        peer.send(self.body[1 << 20:])
        status, headers, body, whole = peer.response()
        test.assertEqual((status, body, whole), (200, b"ok", True))
        return headers

    def check_finished(self, test, s):
        test.assertEqual((s.root / "target.txt").read_bytes(), self.content)


class Download:
    """An 8 MiB file, backed up in the server before the signal."""
    content = pattern("download", 8 << 20)
    files = {"big.bin": content}

    def start(self, s, peer):
        peer.send(request_bytes("GET", "/big.bin"))

    def under_way(self, s, peer):
        return s.backed_up(peer)

    def finish(self, test, s, peer):
        status, headers, body, whole = peer.response()
        test.assertEqual((status, whole), (200, True))
        test.assertEqual(body, self.content)
        return headers

    def check_finished(self, test, s):
        pass


class Archive:
    """An archive of 8 incompressible files of 1 MiB, backed up in the server before the
    signal."""
    files = {f"pack/f{i}.bin": pattern(f"pack{i}", 1 << 20) for i in range(8)}

    def start(self, s, peer):
        peer.send(request_bytes("GET", "/zip?zipPath=/pack&zipName=pack"))

    def under_way(self, s, peer):
        return s.backed_up(peer)

    def finish(self, test, s, peer):
        status, headers, body, whole = peer.response()
        test.assertEqual((status, whole), (200, True))
        want = {name[len("pack/"):]: data for name, data in self.files.items()}
        test.assertEqual(zip_entries(body), want)
        return headers

    def check_finished(self, test, s):
        pass


class DuringATransfer(unittest.TestCase):
    def run_case(self, kind, how):
        """`how`: "finish" (SIGTERM, then the client completes its transfer), "deadline"
        (SIGTERM with a short deadline and a client that stalls) or "interrupt" (SIGINT)."""
        transfer = kind()
        args = ["-shutdown-timeout", "0.2"] if how == "deadline" else []
        with Server(files=transfer.files, args=args) as s:
            before = files_below(s.root)
            peer = Peer(s.port)
            try:
                transfer.start(s, peer)
                wait_until(lambda: transfer.under_way(s, peer), f"the {kind.__name__} under way")
                s.proc.send_signal(signal.SIGINT if how == "interrupt" else signal.SIGTERM)
                if how == "finish":
                    s.wait_for_log("shutdown: SIGTERM: no longer accepting")
                    # No new connection, while the one under way goes on.
                    with self.assertRaises(ConnectionRefusedError):
                        socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE).close()
                    headers = transfer.finish(self, s, peer)
                    if kind is Upload:  # answered after the signal: the head says so
                        self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(peer.closed_by_server())
                status = s.proc.wait(DEADLINE)
                if how != "finish":
                    # The client sees its transfer end early.
                    self.assertFalse(peer.response()[3])
            finally:
                peer.close()
            self.assertEqual(temporaries(s.root), [])
            if how == "finish":
                self.assertEqual(status, FINISHED, s.log())
                transfer.check_finished(self, s)
                self.assertIn("shutdown: stopped; every request under way finished", s.log())
            else:
                self.assertEqual(status, CUT, s.log())
                self.assertEqual(files_below(s.root), before)
                self.assertIn("shutdown: stopped; 1 request under way was cut", s.log())

    def test_each_transfer_finishes_or_is_cut_cleanly(self):
        for kind in (Upload, Download, Archive):
            for how in ("finish", "deadline", "interrupt"):
                with self.subTest(kind=kind.__name__, how=how):
                    self.run_case(kind, how)


class IdleConnections(unittest.TestCase):
    def test_idle_keep_alive_connections_close_at_once_and_count_as_nothing_cut(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), Server(files={"a.txt": "a"}) as s:
                idle = [Peer(s.port) for _ in range(3)]
                for peer in idle:
                    peer.send(request_bytes("GET", "/a.txt"))
                    status, _, body, _ = peer.response()
                    self.assertEqual((status, body), (200, b"a"))
                s.proc.send_signal(sig)
                for peer in idle:
                    self.assertTrue(peer.closed_by_server())
                    peer.close()
                self.assertEqual(s.proc.wait(DEADLINE), FINISHED, s.log())

    def test_an_idle_connection_closes_while_an_upload_goes_on(self):
        transfer = Upload()
        with Server(files=transfer.files) as s:
            idle, busy = Peer(s.port), Peer(s.port)
            try:
                idle.send(request_bytes("GET", "/target.txt"))
                self.assertEqual(idle.response()[2], ORIGINAL)
                transfer.start(s, busy)
                wait_until(lambda: transfer.under_way(s, busy), "the upload under way")
                s.proc.send_signal(signal.SIGTERM)
                self.assertTrue(idle.closed_by_server())
                self.assertIsNone(s.proc.poll())
                transfer.finish(self, s, busy)
                self.assertEqual(s.proc.wait(DEADLINE), FINISHED, s.log())
                transfer.check_finished(self, s)
            finally:
                idle.close()
                busy.close()


class Deadline(unittest.TestCase):
    def test_the_deadline_option_takes_seconds_and_refuses_anything_else(self):
        from harness import run_binary
        for bad in ("-1", "abc", "1e3", "2.", ".5", "1.2345", "30s", ""):
            with self.subTest(value=bad):
                r = run_binary(["-shutdown-timeout", bad, "/nonexistent"])
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"-shutdown-timeout takes a number of seconds", r.stderr)


if __name__ == "__main__":
    unittest.main()
