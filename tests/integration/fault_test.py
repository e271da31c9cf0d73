"""Faults against the real binary on loopback: clients that vanish in the middle of a download,
an upload or an archive; a folder that changes while it is listed or archived; entries the
server may not read; garbage on the wire. Everything answers, nothing crashes, no descriptor
or temporary file is left behind and earlier content stays intact."""

import asyncio
import http.client
import os
import random
import shutil
import socket
import threading
import time
import unittest

from harness import Server, wait_until
from stress import (Client, log_messages, loopback_source, multipart, pattern, request_bytes, read_head, scale,
                    wait_for_fds, zip_entries)

VANISHING = scale(24, 200)   # clients that vanish, per kind
CHURN_SECONDS = scale(4, 30)


def files_below(root):
    """Every file and folder below root, relative, with the bytes of the files."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            try:
                out[os.path.relpath(p, root)] = open(p, "rb").read()
            except PermissionError:
                out[os.path.relpath(p, root)] = "unreadable"
    return out


def send_raw(port, data, timeout=5):
    """Sends bytes and returns what comes back until the server closes; the server may close
    before it has read them all."""
    chunks = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        try:
            c.sendall(data)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except OSError:
            pass
    return b"".join(chunks)


class FaultCase(unittest.TestCase):
    def assert_still_serving(self, s):
        c = s.connection()
        try:
            status, _, body = s.request("GET", "/tiny.txt", conn=c)
            self.assertEqual((status, body), (200, b"tiny\n"))
        finally:
            c.close()

    def assert_no_leak(self, s, fds_before):
        left = wait_for_fds(s.proc.pid, fds_before)
        self.assertLessEqual(left, fds_before, f"descriptors: {fds_before} before, {left} after")


class VanishingClients(FaultCase):
    BIG = 16 << 20

    def tree(self):
        files = {"tiny.txt": "tiny\n", "big.bin": pattern("big", self.BIG), "target.txt": "original\n"}
        files.update({f"pack/f{i:02}.bin": pattern(f"pack{i}", 1 << 20) for i in range(24)})
        return files

    def run_vanishing(self, s, make_request, read_before_vanishing, abort):
        async def one(i):
            c = await Client(s.port, loopback_source(i)).open()
            await c.send(make_request(i))
            if read_before_vanishing:
                await read_head(c.reader)
                await c.reader.readexactly(read_before_vanishing)
            if abort(i):
                c.abort()
            else:
                await c.close()

        async def all_of_them():
            await asyncio.wait_for(asyncio.gather(*[one(i) for i in range(VANISHING)]), 120)

        asyncio.run(all_of_them())

    def test_clients_vanishing_mid_download_mid_upload_and_mid_archive(self):
        with Server(files=self.tree()) as s:
            before = files_below(s.root)
            fds_before = s.fds_at_rest()

            # Downloads, whole and ranged, left after the first 64 KiB: half reset, half closed.
            def download(i):
                headers = {"Range": f"bytes={i * 1000}-"} if i % 3 == 0 else {}
                return request_bytes("GET", "/big.bin", headers)
            self.run_vanishing(s, download, 64 * 1024, lambda i: i % 2 == 0)
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)

            # Uploads onto an existing file and to a new one, cut inside the part's content.
            def upload(i):
                ctype, body = multipart(pattern(f"up{i}", 1 << 20))
                path = "/target.txt" if i % 2 else f"/new-{i}.txt"
                head = request_bytes("POST", "/post", {"Content-Type": ctype, "tarnu-path": path,
                                                       "Content-Length": str(len(body))})
                return head + body[: len(body) // (2 + i % 5)]
            self.run_vanishing(s, upload, 0, lambda i: i % 2 == 1)
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)

            # Archives, left after their first 64 KiB.
            self.run_vanishing(s, lambda i: request_bytes("GET", "/zip?zipPath=/pack"), 64 * 1024,
                               lambda i: i % 2 == 0)
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)

            # Nothing lost, nothing half-written, no temporary file left behind.
            self.assertEqual(files_below(s.root), before)
            # Whole lines only; the HTTP layer notes nothing but the status it could not send.
            for line in log_messages(s):
                if line.startswith("http:"):
                    self.assertIn("response already begun", line)

            # And a whole archive still comes out right.
            status, _, body = s.request("GET", "/zip?zipPath=/pack")
            self.assertEqual(status, 200)
            self.assertEqual(len(zip_entries(body)), 24)

    def test_clients_vanishing_before_the_body_or_inside_headers(self):
        with Server(files={"tiny.txt": "tiny\n"}) as s:
            fds_before = s.fds_at_rest()
            pieces = [b"GET /tiny.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n",            # inside the headers
                      # before the body, or inside it (a Host, so that the handler gets them)
                      b"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n",
                      b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"
                      b"{\"call\":",
                      b"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                      b"\r\n5\r\nab"]
            for _ in range(max(1, VANISHING // 8)):
                for data in pieces:
                    with socket.create_connection(("127.0.0.1", s.port)) as c:
                        c.sendall(data)
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)
            self.assertEqual(sorted(os.listdir(s.root)), ["tiny.txt"])


class ChangingFolder(FaultCase):
    def test_a_folder_that_changes_while_it_is_listed_and_archived(self):
        files = {"tiny.txt": "tiny\n", "steady/keep.txt": "keep\n"}
        files.update({f"busy/n{i:03}.txt": f"n{i:03}\n" * 100 for i in range(100)})
        with Server(files=files) as s:
            fds_before = s.fds_at_rest()
            busy = s.root / "busy"
            stop = threading.Event()

            def churn():
                rnd = random.Random(7)
                while not stop.is_set():
                    i = rnd.randrange(200)
                    p = busy / f"n{i:03}.txt"
                    action = rnd.randrange(4)
                    try:
                        if action == 0:
                            p.unlink()
                        elif action == 1:
                            tmp = busy / f".t{i:03}"
                            tmp.write_bytes(f"n{i:03}\n".encode() * 100)
                            tmp.rename(p)          # whole content, replaced at once
                        elif action == 2:
                            (busy / f"d{i:03}").mkdir()
                            ((busy / f"d{i:03}") / "x.txt").write_text("x")
                        else:
                            shutil.rmtree(busy / f"d{i:03}")
                    except OSError:
                        pass

            worker = threading.Thread(target=churn)
            worker.start()
            outcomes = {"list ok": 0, "list failed": 0, "zip ok": 0, "zip failed": 0}
            try:
                deadline = time.time() + CHURN_SECONDS
                c = s.connection()
                while time.time() < deadline:
                    status, _, body = s.request("GET", "/busy/", conn=c)
                    if status == 200:
                        self.assertIn(b"</html>", body[-200:].lower())
                        outcomes["list ok"] += 1
                    else:
                        self.assertEqual((status, body), (500, b"error"))
                        outcomes["list failed"] += 1
                    try:
                        status, _, body = s.request("GET", "/zip?zipPath=/busy", conn=c)
                        self.assertEqual(status, 200 if body != b"error" else 500)
                    except http.client.IncompleteRead as cut:
                        # cut where a file vanished after the archive began: "error", then
                        # the connection closes without the last chunk
                        self.assertTrue(cut.partial.endswith(b"error"), cut.partial[-40:])
                        outcomes["zip failed"] += 1
                        c.close()
                        c = s.connection()
                        body = None
                    if body is not None and body.endswith(b"error"):
                        outcomes["zip failed"] += 1  # failed before any archive byte went out
                    elif body is not None:
                        for name, data in zip_entries(body).items():
                            base = name.rsplit("/", 1)[-1]
                            if base.startswith("n"):
                                self.assertEqual(data, f"{base[:4]}\n".encode() * 100, name)
                        outcomes["zip ok"] += 1
                    # A folder nobody touches answers as always meanwhile.
                    status, _, body = s.request("GET", "/zip?zipPath=/steady", conn=c)
                    self.assertEqual(zip_entries(body), {"keep.txt": b"keep\n"})
                c.close()
            finally:
                stop.set()
                worker.join()
            print(f"\nchanging folder: {outcomes}")
            self.assertGreater(outcomes["list ok"] + outcomes["list failed"], 0)
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)


@unittest.skipUnless(os.geteuid() == 0, "needs root to run the server as another user")
class UnreadableEntries(FaultCase):
    def test_entries_the_server_may_not_read_answer_and_change_nothing(self):
        files = {"tiny.txt": "tiny\n", "secret.txt": "secret\n", "locked/inner.txt": "inner\n",
                 "open/a.txt": "a\n", "open/hidden-away.txt": "b\n"}
        with Server(files=files, user="65534") as s:
            # The shared folder must be reachable by the unprivileged user.
            os.chmod(s.tmp, 0o755)
            os.chmod(s.root, 0o777)
            os.chmod(s.root / "open", 0o777)
            os.chmod(s.root / "secret.txt", 0o000)
            os.chmod(s.root / "locked", 0o000)
            os.chmod(s.root / "open" / "hidden-away.txt", 0o000)
            fds_before = s.fds_at_rest()
            before = files_below(s.root)

            # What the server may not read answers as what is not there.
            for path in ("/secret.txt", "/locked/", "/locked/inner.txt"):
                self.assertEqual(s.request("GET", path)[:3:2], (404, b"404 page not found\n"))
            status, _, body = s.request("GET", "/")
            self.assertEqual(status, 200)            # status lookups need no read permission
            self.assertIn(b"secret.txt", body)
            # The archive meets the unreadable file: cut short, ending with "error".
            with self.assertRaises(http.client.IncompleteRead) as cut:
                s.request("GET", "/zip?zipPath=/open")
            self.assertTrue(cut.exception.partial.endswith(b"error"), cut.exception.partial[-40:])
            # Changes that need the locked folder are refused and change nothing.
            refused = (403, b"403 forbidden\n")
            ctype, upload = multipart(b"new")
            status, _, body = s.request("POST", "/post", {"Content-Type": ctype,
                                                          "tarnu-path": "/locked/new.txt"}, upload)
            self.assertEqual((status, body), refused)
            status, _, body = s.request("POST", "/rpc", {"Content-Type": "application/json"},
                                        b'{"call":"rm","args":["/locked"]}')
            self.assertEqual((status, body), refused)
            status, _, body = s.request("POST", "/rpc", {"Content-Type": "application/json"},
                                        b'{"call":"mv","args":["/locked/inner.txt","/x.txt"]}')
            self.assertEqual((status, body), refused)

            os.chmod(s.root / "locked", 0o755)
            after = files_below(s.root)
            os.chmod(s.root / "locked", 0o000)
            self.assertEqual({k: v for k, v in after.items() if k != "locked/inner.txt"},
                             {k: v for k, v in before.items() if k != "locked/inner.txt"})
            self.assertEqual(after["locked/inner.txt"], b"inner\n")
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)
            for path in ("secret.txt", "locked", "open/hidden-away.txt"):
                os.chmod(s.root / path, 0o755)


class DescriptorLimit(FaultCase):
    def test_at_the_descriptor_limit_accepting_pauses_and_requests_in_flight_still_open_files(self):
        """Started with a limit of 128 descriptors (soft and hard alike, so none can be
        raised), 200 idle connections from as many addresses fill what the server lets connections take: it stops
        accepting, says so at most once a second, a request on a connection it already holds
        still opens its file, and once the idle ones close a new client is answered."""
        with Server(files={"a.txt": "A", "d/b.txt": "B"}, nofile=128) as s:
            held = s.connection(timeout=10)
            self.assertEqual(s.request("GET", "/a.txt", conn=held)[2], b"A")
            idle = []
            try:
                # From many addresses, as many clients would: one address may hold only a
                # share of the connections.
                for i in range(200):
                    idle.append(socket.create_connection(("127.0.0.1", s.port), timeout=10,
                                                         source_address=(f"127.0.1.{i + 1}", 0)))
                # (the idle connections stay open, so the log is read as it is, not at rest)
                wait_until(lambda: s.log().count("accepting paused") >= 2,
                           lambda: f"two lines of paused accepting:\n{s.log()}")
                lines = [l for l in s.log().splitlines() if "accepting paused" in l]
                self.assertRegex(lines[0], r"http: accepting paused: .* \(descriptor limit 128\)$")
                # at most once a second: no two lines share a time stamp
                stamps = [l[:19] for l in lines]
                self.assertEqual(len(stamps), len(set(stamps)), lines)
                for path, want in (("/a.txt", b"A"), ("/d/b.txt", b"B"), ("/d/", b"b.txt")):
                    status, _, body = s.request("GET", path, conn=held)
                    self.assertEqual(status, 200, body[:200])
                    self.assertIn(want, body)
                self.assertNotIn("error [", s.log())  # no request failed for want of one
            finally:
                for c in idle:
                    c.close()
            fresh = s.connection(timeout=10)
            self.assertEqual(s.request("GET", "/a.txt", conn=fresh)[2], b"A")
            fresh.close()
            held.close()


class Garbage(FaultCase):
    def test_garbage_on_many_connections_is_refused_and_the_server_goes_on(self):
        with Server(files={"tiny.txt": "tiny\n"}) as s:
            fds_before = s.fds_at_rest()
            rnd = random.Random(11)
            samples = [b"\x00\xff" * 50, b"GET\r\n\r\n",
                       b"GET /" + b"a" * 100000 + b" HTTP/1.1\r\n\r\n",
                       b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 100000 + b"\r\n",
                       b"POST /post HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                       b"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                       b"\r\nzz\r\n",
                       b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"]
            samples += [bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 400)))
                        for _ in range(scale(40, 400))]
            for data in samples:
                answer = send_raw(s.port, data)
                if answer:
                    # Refused by the HTTP layer, or, for a body that goes bad once its handler
                    # has begun, the failure response.
                    self.assertRegex(answer[:12], rb"^HTTP/1\.1 (4\d\d|500)", (data[:40], answer[:80]))
            self.assert_no_leak(s, fds_before)
            self.assert_still_serving(s)


if __name__ == "__main__":
    unittest.main()
