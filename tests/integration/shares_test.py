"""What one client may hold: its share of the listing and blocking pools, work dropped when it
has gone, a deadline for request heads and TLS handshakes, and a cap on its connections."""

import os
import shutil
import socket
import tempfile
import time
import unittest
from pathlib import Path

from certificates import TestCA
from harness import Server, wait_until
from stress import loopback_source, rss_kib


def cpu_seconds(pid):
    """User and system time the process has used."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def big_folder(root, entries):
    (root / "big").mkdir()
    for i in range(entries):
        os.close(os.open(root / "big" / f"entry-{i:06}.txt", os.O_CREAT | os.O_WRONLY))


def connect(s, source, timeout=30):
    return socket.create_connection(("127.0.0.1", s.port), timeout=timeout, source_address=(source, 0))


def closed_by_server(sock, timeout=10):
    """True once the server has closed `sock` (it reads end of stream or a reset); fails when
    it keeps it open for `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError(f"the server kept the connection open for {timeout} s")
    return True


class ListingFlood(unittest.TestCase):
    ENTRIES = 20000

    def test_listings_asked_for_and_left_at_once_are_dropped_before_they_start(self):
        with Server(files={"one/a.txt": "a"}) as s:
            big_folder(s.root, self.ENTRIES)
            pid = s.proc.pid
            # The cost of one listing of the big folder, read whole.
            before = cpu_seconds(pid)
            c = connect(s, "127.0.9.1")
            c.sendall(b"GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            closed_by_server(c)
            c.close()
            one = cpu_seconds(pid) - before
            # Forty of them, each closed as soon as it is sent.
            before = cpu_seconds(pid)
            for _ in range(40):
                c = connect(s, "127.0.9.2")
                c.sendall(b"GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                c.close()
            # Meanwhile another client's small listing is answered.
            start = time.perf_counter()
            status, _, body = s.request("GET", "/one/")
            took = time.perf_counter() - start
            self.assertEqual(status, 200)
            self.assertIn(b"a.txt", body)
            s.wait_at_rest()
            flood = cpu_seconds(pid) - before
            print(f"\nlisting of {self.ENTRIES} entries: {one * 1e3:.0f} ms of CPU; 40 asked for and "
                  f"left: {flood * 1e3:.0f} ms; a 1-entry listing meanwhile {took * 1e3:.0f} ms")
            # Without dropping, the flood costs forty listings; a few may have begun before
            # their client was seen to leave.
            self.assertLess(flood, max(one, 0.01) * 12)

    def test_one_address_has_a_bounded_share_of_the_listing_threads(self):
        with Server(files={"one/a.txt": "a"}) as s:
            big_folder(s.root, self.ENTRIES)
            socks = [connect(s, "127.0.9.3") for _ in range(20)]
            for c in socks:
                c.sendall(b"GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answers = []
            for c in socks:
                data = b""
                while True:
                    piece = c.recv(1 << 20)
                    if not piece:
                        break
                    data += piece
                c.close()
                answers.append(data)
            statuses = [int(a.split()[1]) for a in answers]
            busy = [a for a in answers if a.startswith(b"HTTP/1.1 503")]
            self.assertTrue(busy, statuses)
            self.assertTrue(all(b"\r\nRetry-After: 1\r\n" in a for a in busy), busy[0][:300])
            self.assertEqual(set(statuses), {200, 503})
            for a in answers:
                if a.startswith(b"HTTP/1.1 200"):
                    self.assertIn(b"entry-019999.txt", a)  # whole pages only
            # Another address is served as before.
            self.assertEqual(s.request("GET", "/one/")[0], 200)


class HeadDeadline(unittest.TestCase):
    def test_a_stalled_head_is_closed_after_the_deadline_an_idle_connection_or_a_body_never(self):
        with Server(files={"a.txt": "a"}, args=["-head-timeout", "1"]) as s:
            idle = s.connection()
            self.assertEqual(s.request("GET", "/a.txt", conn=idle)[2], b"a")
            part = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.txt\"\r\n\r\n"
                    + b"x" * 1000 + b"\r\n--b--\r\n")
            uploading = connect(s, "127.0.10.1")
            uploading.sendall(b"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              b"Content-Type: multipart/form-data; boundary=b\r\ntarnu-path: /u.txt\r\n"
                              + f"Content-Length: {len(part)}\r\n\r\n".encode() + part[:10])
            cases = [
                ("half a request line", b"GET /a.t"),
                ("a head without its end", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
            ]
            for name, sent in cases:
                with self.subTest(name):
                    stalled = connect(s, "127.0.10.2")
                    stalled.sendall(sent)
                    self.assertTrue(closed_by_server(stalled))
                    stalled.close()
            # The deadline has passed for the idle connection and the slow body as well: both
            # go on.
            self.assertEqual(s.request("GET", "/a.txt", conn=idle)[2], b"a")
            idle.close()
            uploading.sendall(part[10:])
            answer = uploading.recv(4096)
            uploading.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
            self.assertEqual((s.root / "u.txt").read_bytes(), b"x" * 1000)

    def test_a_stalled_tls_handshake_is_closed_after_the_deadline(self):
        folder = Path(tempfile.mkdtemp(prefix="tarnu-shares-"))
        self.addCleanup(shutil.rmtree, folder, True)
        ca = TestCA(folder)
        cert, key = ca.issue("server", serial=0x3001)
        args = ["-tls-cert", str(cert), "-tls-key", str(key), "-head-timeout", "1"]
        with Server(files={"a.txt": "a"}, context=ca.client_context(), args=args) as s:
            for name, sent in (("first bytes of a hello", b"\x16\x03\x01\x02\x00\x01"),):
                with self.subTest(name):
                    stalled = connect(s, "127.0.10.3")
                    stalled.sendall(sent)
                    self.assertTrue(closed_by_server(stalled))
                    stalled.close()
            # A whole handshake and request are unaffected.
            self.assertEqual(s.request("GET", "/a.txt")[2], b"a")

    def test_an_unfinished_head_holds_memory_by_what_arrived(self):
        count = 400
        with Server(files={"a.txt": "a"}) as s:
            pid = s.proc.pid
            warm = [connect(s, loopback_source(i)) for i in range(50)]
            for c in warm:
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: 1")
            wait_until(lambda: len(s.connections()) >= 50, "the first connections held")
            before = rss_kib(pid)
            held = [connect(s, loopback_source(100 + i)) for i in range(count)]
            for c in held:
                c.sendall(b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Some: " + b"v" * 100)
            wait_until(lambda: len(s.connections()) >= 50 + count, "every unfinished head held")
            grown = rss_kib(pid) - before
            print(f"\n{count} unfinished heads of 150 bytes: {grown} KiB, {grown / count:.1f} KiB each")
            for c in warm + held:
                c.close()
            # A head read into a buffer of the largest head's size would take 64 KiB each.
            self.assertLess(grown / count, 16)


class ConnectionCap(unittest.TestCase):
    def test_one_address_holds_at_most_its_share_of_connections_a_trusted_proxy_any(self):
        args = ["-conns-per-address", "4", "-trust-proxy", "127.0.11.9"]
        with Server(files={"a.txt": "a"}, args=args) as s:
            def served(sock):
                sock.sendall(b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                return sock.recv(4096).startswith(b"HTTP/1.1 200")
            held = [connect(s, "127.0.11.1") for _ in range(4)]
            self.assertTrue(all(served(c) for c in held))
            one_more = connect(s, "127.0.11.1")
            self.assertTrue(closed_by_server(one_more))
            one_more.close()
            s.wait_for_log("http: refused a connection from 127.0.11.1: it holds 4 connections "
                           "already (-conns-per-address)")
            # Another address is served; so is the first once one of its own has closed.
            other = connect(s, "127.0.11.2")
            self.assertTrue(served(other))
            other.close()
            held.pop().close()

            def again():
                c = connect(s, "127.0.11.1")
                try:
                    return served(c)
                except OSError:
                    return False
                finally:
                    c.close()
            wait_until(again, "a connection from the first address once one closed")
            # The trusted proxy carries many clients: no cap.
            proxied = [connect(s, "127.0.11.9") for _ in range(8)]
            self.assertTrue(all(served(c) for c in proxied))
            for c in held + proxied:
                c.close()


if __name__ == "__main__":
    unittest.main()
