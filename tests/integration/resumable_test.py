"""Resumable uploads at file addresses: the HTTP working group's draft protocol (creation with
its 104 interim response, offset retrieval, appends, cancellation) and tus 1.0, over one
staging that survives restarts, expires abandoned uploads, stays under its bound and is never
reachable. Each case checks the tree on disk: nothing visible before completion, nothing left
behind after it."""

import base64
import json
import os
import shutil
import socket
import tempfile
import unittest
from pathlib import Path

from harness import DEADLINE, Server, wait_until

STAGING = ".tarnu-uploads"
LOCKS = ".tarnu-locks"  # where WebDAV locks are kept
LOCKINFO = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            b'</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>')
VERSION = "10"  # the newest draft interop version
NOBODY = 65534
ALICE = ("alice", "wonder land é")
BOB = ("bob", "wonder land é")
READER = ("reader", "only looking")
YESCRYPT = "$y$j9T$m5PYHh55bkSBYC1vEGMhE/$BYlw7tKjaISZudwepHj7nE8TX.YlXF5OyUJFSdViqQA"
ACCOUNTS = (
    f"alice:{YESCRYPT}\nbob:{YESCRYPT}\n"
    "reader:$6$yB8IllBTmgpV8EGa$Qy6LfQlONlcM7rGOfu6FT.1wClbGPirBHKcCaGdv8migjyFHC7f8U54TBS.cvKUN/"
    "AqpZJ33lM2sqy6mygnPn1:ro\n"
)


def basic(account):
    return "Basic " + base64.b64encode(f"{account[0]}:{account[1]}".encode()).decode()


def content(size, seed=7):
    """`size` bytes that differ at every offset, so a misplaced piece shows."""
    block = bytes((i * 31 + seed) % 251 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def visible(root):
    """The tree below `root` without the staging and lock folders."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        if rel == Path("."):
            dirnames[:] = [d for d in dirnames if d not in (STAGING, LOCKS)]
        out += [str(rel / d) + "/" for d in dirnames]
        out += [str(rel / f) for f in filenames]
    return sorted(out)


def staged(root):
    """The partial files in the staging folder: {token: bytes}."""
    folder = Path(root) / STAGING
    if not folder.exists():
        return {}
    return {p.name[:-5]: p.read_bytes() for p in folder.iterdir() if p.name.endswith(".part")}


class Answer:
    def __init__(self, status, headers, body, interim):
        self.status, self.headers, self.body, self.interim = status, headers, body, interim

    def get(self, name):
        return self.headers.get(name.lower())

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r}>"


class Client:
    """HTTP/1.1 over a plain socket, so that interim responses are seen and a body can be
    sent in part and cut."""

    def __init__(self, s):
        self.s = s
        self.sock = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
        self.buf = b""

    def close(self):
        self.sock.close()

    def head(self, method, path, headers=None, length=None):
        lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.s.port}"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        if length is not None:
            lines.append(f"Content-Length: {length}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def send(self, data):
        self.sock.sendall(data)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def answer(self, method="POST"):
        interim = []
        while True:
            status = int(self._line().split(" ", 2)[1])
            headers = {}
            while True:
                line = self._line()
                if not line:
                    break
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
            if status < 200:
                interim.append((status, headers))
                continue
            body = b""
            if method != "HEAD" and status not in (204, 304):
                n = int(headers.get("content-length", "0"))
                while len(self.buf) < n:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        break
                    self.buf += chunk
                body, self.buf = self.buf[:n], self.buf[n:]
            return Answer(status, headers, body, interim)

    def request(self, method, path, headers=None, body=None):
        self.head(method, path, headers, None if body is None else len(body))
        if body:
            self.send(body)
        return self.answer(method)


def call(s, method, path, headers=None, body=None):
    c = Client(s)
    try:
        return c.request(method, path, headers, body)
    finally:
        c.close()


def draft(complete=None, offset=None, extra=None, version=VERSION):
    h = {}
    if version is not None:
        h["Upload-Draft-Interop-Version"] = version
    if complete is not None:
        h["Upload-Complete"] = "?1" if complete else "?0"
    if offset is not None:
        h["Upload-Offset"] = str(offset)
        h["Content-Type"] = "application/partial-upload"
    h.update(extra or {})
    return h


def create(s, path, body=b"", complete=False, extra=None, version=VERSION):
    return call(s, "POST", path, draft(complete, extra=extra, version=version), body)


def append(s, where, offset, body, complete=False, extra=None):
    return call(s, "PATCH", where, draft(complete, offset, extra), body)


def offset_of(s, where, extra=None):
    a = call(s, "HEAD", where, draft(extra=extra))
    return a


class Draft(unittest.TestCase):
    def test_creation_with_and_without_a_body_then_appends(self):
        """Rows: what the creation carries and whether it completes; each upload then goes on
        with appends until the file is whole. Nothing is visible before completion."""
        data = content(300_000)
        rows = [
            # (name, creation body, creation completes, appends: [(from, to, completes)])
            ("empty creation, two appends", b"", False, [(0, 200_000, False), (200_000, None, True)]),
            ("partial creation, one append", data[:100_000], False, [(100_000, None, True)]),
            ("whole in the creation", data, True, []),
            ("empty file", b"", True, []),
            ("empty creation, empty completing append", data[:50_000], False,
             [(50_000, None, False), (300_000, 300_000, True)]),
        ]
        for name, first, completes, appends in rows:
            with self.subTest(name), Server(files={"docs/": None}) as s:
                want = data if first != b"" or appends else b""
                if name == "empty file":
                    want = b""
                a = create(s, "/docs/v.bin", first, completes)
                self.assertEqual(len(a.interim), 1, a)
                status104, h104 = a.interim[0]
                self.assertEqual(status104, 104)
                self.assertEqual(h104["upload-draft-interop-version"], VERSION)
                where = h104["location"]
                self.assertRegex(where, r"^/docs/v\.bin\?upload=[0-9a-f]{32}$")
                self.assertIn("max-size=", h104["upload-limit"])
                if completes:
                    self.assertEqual((a.status, a.get("upload-complete")), (201, "?1"), a)
                    self.assertEqual((s.root / "docs/v.bin").read_bytes(), want)
                    self.assertEqual(staged(s.root), {})
                    continue
                self.assertEqual((a.status, a.get("location"), a.get("upload-complete")),
                                 (201, where, "?0"), a)
                self.assertEqual(a.get("upload-offset"), str(len(first)))
                self.assertEqual(visible(s.root), ["docs/"])  # nothing visible yet
                for lo, hi, last in appends:
                    piece = data[lo:hi]
                    b = append(s, where, lo, piece, last)
                    self.assertEqual(b.get("upload-complete"), "?1" if last else "?0", b)
                    self.assertEqual(b.get("upload-offset"), str(lo + len(piece)), b)
                    self.assertIn(b.status, (201, 204) if last else (204,), b)
                    if not last:
                        self.assertEqual(visible(s.root), ["docs/"])
                self.assertEqual((s.root / "docs/v.bin").read_bytes(), want)
                self.assertEqual(visible(s.root), ["docs/", "docs/v.bin"])
                self.assertEqual(staged(s.root), {})

    def test_offset_retrieval(self):
        with Server(files={"a.txt": "old"}) as s:
            where = create(s, "/a.txt", b"x" * 20_000, extra={"Upload-Length": "50000"}).get(
                "location")
            a = offset_of(s, where)
            self.assertEqual(a.status, 204, a)
            self.assertEqual((a.get("upload-offset"), a.get("upload-complete"),
                              a.get("upload-length"), a.get("cache-control")),
                             ("20000", "?0", "50000", "no-store"))
            self.assertRegex(a.get("upload-limit"),
                             r"^max-size=\d+, min-append-size=16384, max-age=\d+$")
            self.assertEqual((s.root / "a.txt").read_bytes(), b"old")  # untouched until the end

    def test_refused_appends_change_nothing(self):
        """Rows: an append the upload refuses; the offset and the disk stay as they were."""
        rows = [
            ("offset behind", lambda w: append(s, w, 10, b"y" * 20_000), 409),
            ("offset ahead", lambda w: append(s, w, 50_000, b"y" * 20_000), 409),
            ("no offset", lambda w: call(s, "PATCH", w, draft(False, extra={
                "Content-Type": "application/partial-upload"}), b"y" * 20_000), 400),
            ("no Upload-Complete", lambda w: call(s, "PATCH", w, {
                "Upload-Draft-Interop-Version": VERSION, "Upload-Offset": "30000",
                "Content-Type": "application/partial-upload"}, b"y" * 20_000), 400),
            ("wrong media type", lambda w: call(s, "PATCH", w, draft(False, 30_000, {
                "Content-Type": "application/octet-stream"}), b"y" * 20_000), 415),
            ("too small an append that does not end it",
             lambda w: append(s, w, 30_000, b"y" * 100), 400),
            ("past the declared length", lambda w: append(s, w, 30_000, b"y" * 30_000), 400),
            ("length contradicting the declared one", lambda w: append(
                s, w, 30_000, b"y" * 20_000, True), 400),
        ]
        for name, send, status in rows:
            with self.subTest(name), Server(files={"a.txt": "old"}) as s:
                where = create(s, "/a.txt", content(30_000),
                               extra={"Upload-Length": "55000"}).get("location")
                a = send(where)
                self.assertEqual(a.status, status, a)
                if status == 409:
                    self.assertEqual(a.get("upload-offset"), "30000")
                    self.assertEqual(a.get("upload-complete"), "?0")
                    problem = json.loads(a.body)
                    self.assertEqual((problem["expected-offset"], problem["type"].split("#")[1]),
                                     (30000, "mismatching-upload-offset"))
                self.assertEqual((s.root / "a.txt").read_bytes(), b"old")
                if name == "past the declared length":
                    # The upload cannot be trusted any more: it is given up.
                    self.assertEqual(offset_of(s, where).status, 404)
                    self.assertEqual(staged(s.root), {})
                    continue
                self.assertEqual(offset_of(s, where).get("upload-offset"), "30000")
                self.assertEqual(list(staged(s.root).values()), [content(30_000)])

    def test_append_after_completion_is_refused_and_an_empty_repeat_is_answered(self):
        with Server() as s:
            where = create(s, "/f.bin", b"", False).get("location")
            self.assertEqual(append(s, where, 0, b"whole", True).status, 201)
            a = append(s, where, 5, b"more" * 5000, False)
            self.assertEqual((a.status, a.get("upload-complete"), a.get("upload-offset")),
                             (409, "?1", "5"), a)
            again = append(s, where, 5, b"", True)  # a client that missed the answer
            self.assertEqual((again.status, again.get("upload-complete")), (204, "?1"), again)
            head = offset_of(s, where)
            self.assertEqual((head.get("upload-offset"), head.get("upload-complete")), ("5", "?1"))
            self.assertEqual((s.root / "f.bin").read_bytes(), b"whole")
            self.assertEqual(visible(s.root), ["f.bin"])

    def test_cancellation(self):
        with Server(files={"keep.txt": "earlier"}) as s:
            where = create(s, "/keep.txt", b"z" * 40_000).get("location")
            self.assertEqual(call(s, "DELETE", where, draft()).status, 204)
            self.assertEqual(offset_of(s, where).status, 404)
            self.assertEqual(append(s, where, 40_000, b"z" * 20_000).status, 404)
            self.assertEqual(call(s, "DELETE", where, draft()).status, 404)
            self.assertEqual(staged(s.root), {})
            self.assertEqual((s.root / "keep.txt").read_bytes(), b"earlier")

    def test_a_cut_append_keeps_every_byte_received_and_says_so(self):
        """The connection breaks half-way through an append: once the server has seen the
        break, the offset is every byte it received, and those bytes are on disk."""
        data = content(3 << 20)
        with Server() as s:
            where = create(s, "/cut.bin").get("location")
            c = Client(s)
            c.head("PATCH", where, draft(False, 0), length=len(data))
            sent = (1 << 20) + 12345
            c.send(data[:sent])
            c.close()
            s.wait_at_rest()
            a = offset_of(s, where)
            self.assertEqual(a.get("upload-offset"), str(sent), a)
            self.assertEqual(list(staged(s.root).values()), [data[:sent]])
            self.assertEqual(visible(s.root), [])
            b = append(s, where, sent, data[sent:], True)
            self.assertEqual(b.status, 201, b)
            self.assertEqual((s.root / "cut.bin").read_bytes(), data)

    def test_a_newer_request_takes_the_upload_over_from_a_hanging_one(self):
        """An append whose client went quiet (the server cannot tell) is ended by the next
        request on the upload: what it wrote counts, nothing it sends later does."""
        data = content(1 << 20)
        with Server() as s:
            where = create(s, "/over.bin").get("location")
            stale = Client(s)
            stale.head("PATCH", where, draft(False, 0), length=len(data))
            stale.send(data[:200_000])
            # The server has read what was sent: its receive queue for the stale client is empty.
            wait_until(lambda: offset_of_quiet(s, where) == 200_000, "the first bytes staged")
            at = int(offset_of(s, where).get("upload-offset"))
            b = append(s, where, at, data[at:], True)
            self.assertEqual(b.status, 201, b)
            try:
                stale.send(b"\xff" * 100_000)  # too late: must not land anywhere
                stale.answer("PATCH")
            except OSError:
                pass
            stale.close()
            s.wait_at_rest()
            self.assertEqual((s.root / "over.bin").read_bytes(), data)

    def test_restart_between_two_appends(self):
        data = content(700_000)
        folder = Path(tempfile.mkdtemp(prefix="tarnu-restart-"))
        self.addCleanup(shutil.rmtree, folder, True)
        with Server(root=folder) as s:
            where = create(s, "/r.bin", data[:300_000], extra={"Upload-Length": "700000"}).get(
                "location")
        with Server(root=folder) as s:
            a = offset_of(s, where)
            self.assertEqual((a.status, a.get("upload-offset"), a.get("upload-length")),
                             (204, "300000", "700000"), a)
            self.assertEqual(append(s, where, 300_000, data[300_000:500_000]).status, 204)
        with Server(root=folder) as s:
            self.assertEqual(offset_of(s, where).get("upload-offset"), "500000")
            self.assertEqual(append(s, where, 500_000, data[500_000:], True).status, 201)
            self.assertEqual((folder / "r.bin").read_bytes(), data)
            self.assertEqual(staged(folder), {})

    def test_an_abandoned_upload_expires_and_is_removed(self):
        with Server(args=["-upload-expiry", "1s"]) as s:
            where = create(s, "/gone.bin", b"q" * 30_000).get("location")
            self.assertEqual(len(staged(s.root)), 1)
            wait_until(lambda: not staged(s.root) and
                       not any((s.root / STAGING).iterdir()), "the expired upload's files removed")
            self.assertEqual(offset_of(s, where).status, 404)
            self.assertEqual(visible(s.root), [])

    def test_staging_full(self):
        """Rows: with a bound of 1 MiB, what does not fit is refused with 507 (or 413 when it
        could never fit), and nothing of it is kept beyond what was made durable."""
        with Server(args=["-upload-staging", "1M"]) as s:
            big = create(s, "/big.bin", extra={"Upload-Length": str(2 << 20)})
            self.assertEqual(big.status, 413, big)
            self.assertEqual(big.interim, [])
            held = create(s, "/held.bin", extra={"Upload-Length": str(800_000)})
            self.assertEqual(held.status, 201, held)
            second = create(s, "/second.bin", extra={"Upload-Length": str(300_000)})
            self.assertEqual(second.status, 507, second)
            # Unknown length: refused once the bytes reach the bound, with the durable offset.
            open_ended = create(s, "/open.bin").get("location")
            a = append(s, open_ended, 0, content(400_000))
            self.assertEqual(a.status, 507, a)
            self.assertEqual(a.get("upload-offset"), offset_of(s, open_ended).get("upload-offset"))
            self.assertLessEqual(int(a.get("upload-offset")), (1 << 20) - 800_000)
            self.assertEqual(visible(s.root), [])
            # Cancelling gives the room back.
            self.assertEqual(call(s, "DELETE", held.get("location"), draft()).status, 204)
            self.assertEqual(create(s, "/second.bin",
                                    extra={"Upload-Length": str(300_000)}).status, 201)

    def test_destinations_that_refuse(self):
        """Rows: destinations an upload may not have, refused at creation with nothing
        staged; the last row's folder changes between creation and completion."""
        rows = [
            ("hidden", [], "/.secret", 403),
            ("the staging folder", ["-k=false"], f"/{STAGING}/x", 403),
            ("a folder", [], "/docs", 409),
            ("a folder's address", [], "/docs/", 409),
            ("no such folder", [], "/nowhere/a.bin", 404),
            ("through a link out of the shared folder", [], "/out/escape.bin", 403),
        ]
        for name, args, path, status in rows:
            with self.subTest(name), Server(files={"docs/": None}, args=args) as s:
                outside = Path(tempfile.mkdtemp(prefix="tarnu-outside-"))
                self.addCleanup(shutil.rmtree, outside, True)
                os.symlink(outside, s.root / "out")
                a = call(s, "PUT", path, draft(True), b"data")
                self.assertEqual(a.status, status, a)
                self.assertEqual(a.interim, [])
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(visible(s.root), ["docs/", "out/"])  # the link, as a folder
                self.assertEqual(staged(s.root), {})

    def test_locked_destinations(self):
        """Rows: a WebDAV lock in the way of the destination, as it is in the way of a PUT:
        creation is refused with 423 and nothing staged; with the lock's token in the If
        header it completes."""
        rows = [
            # (lock taken on, its depth, destination, the file before)
            ("/docs/a.bin", "0", "/docs/a.bin", b"old"),
            ("/docs/", "infinity", "/docs/a.bin", b"old"),
            ("/docs/", "0", "/docs/new.bin", None),  # a new member of a locked folder
            ("/docs/empty.bin", "0", "/docs/empty.bin", b""),  # a locked empty resource
        ]
        data = content(50_000)
        for locked, depth, path, before in rows:
            with self.subTest(locked=locked, depth=depth, path=path), \
                    Server(files={"docs/a.bin": "old"}) as s:
                status, headers, _ = s.request("LOCK", locked, body=LOCKINFO,
                                               headers={"Depth": depth})
                self.assertIn(status, (200, 201))
                token = headers["lock-token"][0]
                target = s.root / path.lstrip("/")
                a = create(s, path, data, True)
                self.assertEqual(a.status, 423, a)
                self.assertEqual(a.interim, [])
                self.assertEqual(target.read_bytes() if target.exists() else None, before)
                self.assertEqual(staged(s.root), {})
                a = create(s, path, data, True, extra={"If": "(<urn:uuid:00000000-0000-4000-"
                                                             "8000-000000000000>)"})
                self.assertEqual(a.status, 412, a)  # a token that is no lock's
                self.assertEqual(staged(s.root), {})
                # Tagged with the locked resource, which for a new member is its folder.
                a = create(s, path, data, True, extra={"If": f"<{locked}> ({token})"})
                self.assertIn(a.status, (200, 201, 204), a)
                self.assertEqual(target.read_bytes(), data)
                self.assertEqual(staged(s.root), {})

    def test_a_lock_taken_after_creation_holds_at_completion(self):
        """The upload is refused at completion and kept whole; its owner completes it with
        the lock's token, and a second one, once the lock is gone, without."""
        data = content(60_000)
        with Server(files={"docs/a.bin": "old"}) as s:
            where = create(s, "/docs/a.bin", data[:30_000]).get("location")
            other = create(s, "/docs/a.bin", data[:30_000]).get("location")
            status, headers, _ = s.request("LOCK", "/docs/a.bin", body=LOCKINFO)
            self.assertEqual(status, 200)
            token = headers["lock-token"][0]
            for upload in (where, other):
                a = append(s, upload, 30_000, data[30_000:], True)
                self.assertEqual((a.status, a.get("upload-offset")), (423, "60000"), a)
            self.assertEqual((s.root / "docs/a.bin").read_bytes(), b"old")
            self.assertEqual(len(staged(s.root)), 2)
            h = offset_of(s, where)
            self.assertEqual((h.get("upload-offset"), h.get("upload-complete")), ("60000", "?0"))
            a = append(s, where, 60_000, b"", True, extra={"If": f"({token})"})
            self.assertIn(a.status, (200, 201, 204), a)
            self.assertEqual((s.root / "docs/a.bin").read_bytes(), data)
            self.assertEqual(len(staged(s.root)), 1)
            status, _, _ = s.request("UNLOCK", "/docs/a.bin", headers={"Lock-Token": token})
            self.assertEqual(status, 204)
            a = append(s, other, 60_000, b"", True)
            self.assertIn(a.status, (200, 201, 204), a)
            self.assertEqual(staged(s.root), {})
            self.assertEqual(visible(s.root), ["docs/", "docs/a.bin"])

    def test_a_destination_removed_before_completion(self):
        with Server(files={"docs/": None}) as s:
            where = create(s, "/docs/late.bin", b"l" * 20_000).get("location")
            (s.root / "docs").rmdir()
            a = append(s, where, 20_000, b"", True)
            self.assertEqual((a.status, a.get("upload-complete")), (404, "?1"), a)
            self.assertEqual(visible(s.root), [])
            self.assertEqual(staged(s.root), {})

    def test_read_only_destinations(self):
        """As an unprivileged user: a file and a folder without write permission."""
        rows = [("read-only file", "/ro.txt", 403), ("read-only folder", "/locked/new.txt", 403),
                ("writable", "/rw/new.txt", 201)]
        for name, path, status in rows:
            base = Path(tempfile.mkdtemp(prefix="tarnu-ro-"))
            self.addCleanup(shutil.rmtree, base, True)
            os.chmod(base, 0o755)
            root = base / "share"
            for rel in ("", "locked", "rw"):
                (root / rel).mkdir(exist_ok=True)
            (root / "ro.txt").write_bytes(b"keep")
            for rel in ("", "rw", "ro.txt"):
                os.chown(root / rel, NOBODY, NOBODY)
            os.chmod(root / "ro.txt", 0o444)
            os.chmod(root / "locked", 0o555)
            with self.subTest(name), Server(root=root, user=str(NOBODY)) as s:
                a = call(s, "POST", path, draft(True), b"new content")
                self.assertEqual(a.status, status, a)
                self.assertEqual((s.root / "ro.txt").read_bytes(), b"keep")
                self.assertEqual(sorted(os.listdir(s.root / "locked")), [])
                self.assertEqual(staged(s.root), {})

    def test_read_only_mode_takes_no_upload(self):
        with Server(files={"a.txt": "A"}, args=["-ro"]) as s:
            a = create(s, "/a.txt", b"B", True)
            self.assertEqual(a.status, 405, a)
            self.assertFalse((s.root / STAGING).exists())
            self.assertEqual(visible(s.root), ["a.txt"])

    def test_the_staging_folder_is_reached_by_no_road(self):
        """Even with hidden files shown, and through a link to it."""
        with Server(args=["-k=false"]) as s:
            where = create(s, "/p.bin", b"secret partial" * 2000).get("location")
            token = where.split("=")[1]
            os.symlink(STAGING, s.root / "door")
            for path in (f"/{STAGING}/", f"/{STAGING}/{token}.part", f"/{STAGING}/{token}.meta",
                         f"/door/{token}.part", "/door/"):
                with self.subTest(path):
                    status, _, body = s.request("GET", path)
                    self.assertNotIn(b"secret partial", body)
                    self.assertNotEqual(status, 200)
            _, _, listing = s.request("GET", "/")
            self.assertNotIn(STAGING.encode(), listing)
            _, _, archive = s.request("GET", "/zip?zipPath=/&zipName=all")
            self.assertNotIn(STAGING.encode(), archive)
            self.assertNotIn(token.encode(), archive)
            for call_ in ({"call": "rm", "args": [f"/{STAGING}"]},
                          {"call": "mv", "args": [f"/{STAGING}", "/taken"]},
                          {"call": "mv", "args": ["/door", f"/{STAGING}/x"]}):
                status, _, _ = s.request("POST", "/rpc", body=json.dumps(call_).encode(),
                                         headers={"Content-Type": "application/json"})
                self.assertEqual(status, 404)  # refused as a missing path is
            self.assertEqual(len(staged(s.root)), 1)
            self.assertEqual(offset_of(s, where).get("upload-offset"), str(14 * 2000))

    def test_interop_versions(self):
        """Rows: the version a client sends, and what it is answered: the same version, the
        header names of that version, or no interim response for one this server lacks."""
        rows = [
            # (sent, 104 expected, complete header name, value for an incomplete upload)
            ("10", True, "upload-complete", "?0"),
            ("6", True, "upload-complete", "?0"),
            ("5", True, "upload-complete", "?0"),
            ("3", True, "upload-incomplete", "?1"),
            ("2", False, "upload-complete", "?0"),
            ("11", False, "upload-complete", "?0"),
            (None, False, "upload-complete", "?0"),
        ]
        for sent, interim, header, value in rows:
            with self.subTest(version=sent), Server() as s:
                extra = {"Upload-Incomplete": "?1"} if sent == "3" else {}
                complete = None if sent == "3" else False
                a = call(s, "POST", "/v.bin", draft(complete, extra=extra, version=sent), b"")
                self.assertEqual(a.status, 201, a)
                self.assertEqual(bool(a.interim), interim, a.interim)
                if interim:
                    self.assertEqual(a.interim[0][1]["upload-draft-interop-version"], sent)
                self.assertEqual(a.get(header), value, a)
                self.assertEqual(a.get("upload-draft-interop-version"), sent if interim else None)
                # A version before 6 may append without the media type.
                h = {"Upload-Offset": "0", "Upload-Draft-Interop-Version": sent or "10"}
                h.update({"Upload-Incomplete": "?0"} if sent == "3" else {"Upload-Complete": "?1"})
                if sent in (None, "10", "6", "2", "11"):
                    h["Content-Type"] = "application/partial-upload"
                b = call(s, "PATCH", a.get("location"), h, b"abc")
                self.assertIn(b.status, (201, 204), b)
                self.assertEqual((s.root / "v.bin").read_bytes(), b"abc")

    def test_options_announce_the_limits(self):
        with Server() as s:
            a = call(s, "OPTIONS", "/any.bin", {"Upload-Draft-Interop-Version": VERSION})
            self.assertEqual(a.status, 204)
            self.assertRegex(a.get("upload-limit"), r"max-size=\d+, min-append-size=16384")
            self.assertEqual(a.get("tus-version"), "1.0.0")


def offset_of_quiet(s, where):
    """The offset a retrieval reports, without taking the upload over: read from the disk."""
    parts = staged(s.root)
    token = where.split("=")[1]
    return len(parts.get(token, b""))


class Accounts(unittest.TestCase):
    def accounts(self):
        folder = Path(tempfile.mkdtemp(prefix="tarnu-accounts-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "accounts").write_text(ACCOUNTS)
        return str(folder / "accounts")

    def test_an_upload_is_its_creators_alone(self):
        with Server(args=["-auth", self.accounts()]) as s:
            alice = {"Authorization": basic(ALICE)}
            where = create(s, "/mine.bin", b"m" * 20_000, extra=alice).get("location")
            # Rows: who asks, and what: another account learns nothing of it; a read-only
            # account may send nothing at all.
            for who, status in ((BOB, 404), (READER, 403)):
                auth = {"Authorization": basic(who)}
                with self.subTest(who[0]):
                    self.assertEqual(offset_of(s, where, auth).status, status)
                    self.assertEqual(append(s, where, 20_000, b"x" * 20_000, extra=auth).status,
                                     status)
                    self.assertEqual(call(s, "DELETE", where, draft(extra=auth)).status, status)
            self.assertEqual(create(s, "/ro.bin", b"r", True,
                                    extra={"Authorization": basic(READER)}).status, 403)
            self.assertEqual(offset_of(s, where, alice).get("upload-offset"), "20000")
            self.assertEqual(append(s, where, 20_000, b"", True, extra=alice).status, 201)
            self.assertEqual((s.root / "mine.bin").read_bytes(), b"m" * 20_000)
            self.assertEqual(visible(s.root), ["mine.bin"])


class CrossSite(unittest.TestCase):
    def test_a_page_of_another_site_can_neither_create_nor_append(self):
        other = {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}
        with Server() as s:
            a = create(s, "/x.bin", b"evil", True, extra=other)
            self.assertEqual(a.status, 403)
            self.assertEqual(staged(s.root), {})
            where = create(s, "/x.bin", b"good" * 5000).get("location")
            b = append(s, where, 20_000, b"evil" * 5000, True, extra=other)
            self.assertEqual(b.status, 403)
            self.assertEqual(offset_of(s, where).get("upload-offset"), "20000")
            self.assertEqual(visible(s.root), [])


class Tus(unittest.TestCase):
    def tus(self, **extra):
        h = {"Tus-Resumable": "1.0.0"}
        h.update(extra)
        return h

    def test_create_resume_and_finish(self):
        data = content(100_000)
        meta = "filename " + base64.b64encode(b"clip.bin").decode()
        for endpoint, path in (("/docs/clip.bin", "docs/clip.bin"), ("/docs/", "docs/clip.bin")):
            with self.subTest(endpoint), Server(files={"docs/": None}) as s:
                a = call(s, "POST", endpoint, self.tus(**{"Upload-Length": "100000",
                                                          "Upload-Metadata": meta}))
                self.assertEqual(a.status, 201, a)
                self.assertEqual(a.interim, [])
                where = a.get("location")
                self.assertTrue(where.startswith("/docs/clip.bin?upload="), where)
                h = self.tus(**{"Upload-Offset": "0", "Content-Type": "application/offset+octet-stream"})
                b = call(s, "PATCH", where, h, data[:60_000])
                self.assertEqual((b.status, b.get("upload-offset"), b.get("tus-resumable")),
                                 (204, "60000", "1.0.0"), b)
                self.assertIsNotNone(b.get("upload-expires"))
                head = call(s, "HEAD", where, self.tus())
                self.assertEqual((head.status, head.get("upload-offset"), head.get("upload-length"),
                                  head.get("upload-metadata"), head.get("cache-control")),
                                 (200, "60000", "100000", meta, "no-store"), head)
                self.assertEqual(visible(s.root), ["docs/"])
                h["Upload-Offset"] = "60000"
                c = call(s, "PATCH", where, h, data[60_000:])
                self.assertEqual((c.status, c.get("upload-offset")), (204, "100000"), c)
                self.assertEqual((s.root / path).read_bytes(), data)
                self.assertEqual(staged(s.root), {})

    def test_protocol_rules(self):
        with Server() as s:
            rows = [
                ("wrong version", "POST", "/t.bin", {"Tus-Resumable": "0.2.2",
                                                     "Upload-Length": "5"}, None, 412),
                ("no length", "POST", "/t.bin", self.tus(), None, 400),
                ("creation with upload of the wrong type", "POST", "/t.bin",
                 self.tus(**{"Upload-Length": "5", "Content-Type": "text/plain"}), b"hello", 415),
                ("a folder without a file name", "POST", "/", self.tus(**{"Upload-Length": "5"}),
                 None, 400),
            ]
            for name, method, path, headers, body, status in rows:
                with self.subTest(name):
                    self.assertEqual(call(s, method, path, headers, body).status, status)
            whole = call(s, "POST", "/t.bin", self.tus(**{
                "Upload-Length": "5", "Content-Type": "application/offset+octet-stream"}), b"hello")
            self.assertEqual((whole.status, whole.get("upload-offset")), (201, "5"), whole)
            self.assertEqual((s.root / "t.bin").read_bytes(), b"hello")
            where = call(s, "POST", "/u.bin", self.tus(**{"Upload-Defer-Length": "1"})).get(
                "location")
            wrong = call(s, "PATCH", where, self.tus(**{"Upload-Offset": "0",
                                                        "Content-Type": "application/partial-upload"}),
                         b"x" * 20_000)
            self.assertEqual(wrong.status, 415)
            done = call(s, "PATCH", where, self.tus(**{
                "Upload-Offset": "0", "Upload-Length": "3",
                "Content-Type": "application/offset+octet-stream"}), b"abc")
            self.assertEqual((done.status, done.get("upload-offset")), (204, "3"), done)
            self.assertEqual((s.root / "u.bin").read_bytes(), b"abc")
            gone = call(s, "POST", "/v.bin", self.tus(**{"Upload-Length": "50000"})).get("location")
            self.assertEqual(call(s, "DELETE", gone, self.tus()).status, 204)
            self.assertEqual(call(s, "HEAD", gone, self.tus()).status, 404)
            self.assertEqual(visible(s.root), ["t.bin", "u.bin"])
            self.assertEqual(staged(s.root), {})


if __name__ == "__main__":
    unittest.main()
