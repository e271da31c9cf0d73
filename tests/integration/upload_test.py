"""Uploads posted to prefix + "post": the "tarnu-path" header, the multipart body, the file
written beside the destination and renamed over it, and what a broken upload leaves behind."""

import os
import random
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from harness import DEADLINE, Server, wait_until

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
NOBODY = 65534
BOUNDARY = b"----tarnuBoundary7MA4YWxkTrZu0gW"
OK = (200, b"ok")
FAILED = (500, b"error")
# What the client got wrong, a refused change, what names nothing or is refused as such, a
# clash with what is there, a body of another kind.
BAD = (400, b"400 bad request\n")
FORBIDDEN = (403, b"403 forbidden\n")
MISSING = (404, b"404 page not found\n")
CONFLICT = (409, b"409 conflict\n")
UNSUPPORTED = (415, b"415 unsupported media type\n")


def umask():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("Umask:"):
            return int(line.split()[1], 8)
    return 0o022


def part(content, name="file", filename="upload.bin", extra=b""):
    disposition = f'Content-Disposition: form-data; name="{name}"'
    if filename is not None:
        disposition += f'; filename="{filename}"'
    return disposition.encode() + b"\r\n" + extra + b"\r\n" + content


def form(*parts, boundary=BOUNDARY):
    body = b""
    for p in parts:
        body += b"--" + boundary + b"\r\n" + p + b"\r\n"
    return body + b"--" + boundary + b"--\r\n"


def content_type(boundary=BOUNDARY):
    return "multipart/form-data; boundary=" + boundary.decode()


def upload(s, path, body, ctype=None, headers=None):
    """Posts `body`; `path` is the raw "tarnu-path" value (None: no header)."""
    hdrs = {"Content-Type": content_type() if ctype is None else ctype}
    if path is not None:
        hdrs["tarnu-path"] = path
    hdrs.update(headers or {})
    status, _, data = s.request("POST", s.prefix + "post", headers=hdrs, body=body)
    return status, data


def tree(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        out += [str(rel / d) + "/" for d in dirnames]
        out += [str(rel / f) for f in filenames]
    return sorted(out)


def messages(s):
    return [LINE.match(l).group(1) for l in s.log_lines()]


def raw_request(s, path, body_length, ctype=None):
    """The head of a raw upload request whose body is `body_length` bytes long."""
    return (f"POST {s.prefix}post HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n"
            f"tarnu-path: {path}\r\nContent-Type: {ctype or content_type()}\r\n"
            f"Content-Length: {body_length}\r\n\r\n").encode()


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith((b"ok", b"error")):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class Stores(unittest.TestCase):
    def test_a_new_file_gets_the_content_and_the_usual_permissions(self):
        with Server(files={"docs/": None}) as s:
            self.assertEqual(upload(s, "%2Fdocs%2Fnew.txt", form(part(b"hello\r\nworld"))), OK)
            self.assertEqual((s.root / "docs/new.txt").read_bytes(), b"hello\r\nworld")
            mode = stat.S_IMODE((s.root / "docs/new.txt").stat().st_mode)
            self.assertEqual(mode, 0o666 & ~umask())
            self.assertEqual(tree(s.root), ["docs/", "docs/new.txt"])  # no temporary file left

    def test_an_existing_file_is_replaced_and_keeps_its_permission_bits_and_owner(self):
        with Server(files={"a.txt": "the earlier, longer content"}) as s:
            os.chmod(s.root / "a.txt", 0o640)
            os.chown(s.root / "a.txt", NOBODY, NOBODY)
            self.assertEqual(upload(s, "/a.txt", form(part(b"new"))), OK)
            st = (s.root / "a.txt").stat()
            self.assertEqual((s.root / "a.txt").read_bytes(), b"new")
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
            self.assertEqual((st.st_uid, st.st_gid), (NOBODY, NOBODY))
            self.assertEqual(tree(s.root), ["a.txt"])

    def test_only_the_permission_bits_0777_of_the_destination_stay(self):
        """Anyone who reaches the server chooses the content: a set-uid or set-gid file of
        root's must not stay one."""
        for mode, want in ((0o4755, 0o755), (0o2755, 0o755), (0o6777, 0o777), (0o1644, 0o644),
                           (0o644, 0o644), (0o444, 0o444)):
            with self.subTest(mode=oct(mode)), Server(files={"a.bin": "earlier"}) as s:
                os.chmod(s.root / "a.bin", mode)
                self.assertEqual(upload(s, "/a.bin", form(part(b"#!/bin/sh\nid\n"))), OK)
                self.assertEqual((s.root / "a.bin").read_bytes(), b"#!/bin/sh\nid\n")
                self.assertEqual(stat.S_IMODE((s.root / "a.bin").stat().st_mode), want)

    def test_a_destination_that_is_no_regular_file_is_refused_at_once(self):
        """A named pipe would block the opening until someone reads it; it is refused before
        it is opened, directly or through a link, and the server goes on answering."""
        for target in ("pipe", "link-to-pipe"):
            with self.subTest(target=target), Server(files={"a.txt": "A"}) as s:
                os.mkfifo(s.root / "pipe")
                os.symlink("pipe", s.root / "link-to-pipe")
                # (an open that blocked would leave this unanswered until the client gives up)
                self.assertEqual(upload(s, "/" + target, form(part(b"data"))), CONFLICT)
                self.assertEqual(s.request("GET", "/a.txt")[2], b"A")
                self.assertTrue(stat.S_ISFIFO((s.root / "pipe").lstat().st_mode))
                self.assertEqual(tree(s.root), ["a.txt", "link-to-pipe", "pipe"])
                [line] = messages(s)
                self.assertEqual(line, f"error [upload /{target}] open {s.root}/{target}: "
                                       "not a regular file")

    def test_an_empty_first_part_creates_or_empties_the_file(self):
        with Server(files={"full.txt": "content"}) as s:
            self.assertEqual(upload(s, "/full.txt", form(part(b""))), OK)
            self.assertEqual(upload(s, "/new.txt", form(part(b""))), OK)
            self.assertEqual((s.root / "full.txt").read_bytes(), b"")
            self.assertEqual((s.root / "new.txt").read_bytes(), b"")

    def test_only_the_first_of_two_parts_is_stored(self):
        with Server() as s:
            body = form(part(b"first", name="a"), part(b"second", name="b", filename="b.txt"))
            self.assertEqual(upload(s, "/a.txt", body), OK)
            self.assertEqual(tree(s.root), ["a.txt"])
            self.assertEqual((s.root / "a.txt").read_bytes(), b"first")

    def test_the_header_is_decoded_as_one_path_segment(self):
        cases = [("%2Fsub%2Fdeep%2Fx.txt", "sub/deep/x.txt"), ("a%2Bb.txt", "a+b.txt"),
                 ("a+b.txt", "a+b.txt"), ("%2fsp%20ace%C3%A9.txt", "sp ace\u00e9.txt")]
        for header, name in cases:
            with self.subTest(header=header), Server(files={"sub/deep/": None}) as s:
                self.assertEqual(upload(s, header, form(part(b"x"))), OK)
                self.assertEqual((s.root / name).read_bytes(), b"x")

    def test_a_field_without_file_name_is_stored_exactly_as_sent(self):
        text = "line one\r\nline two\n\ttabbed \u00e9\u4e2d \r\n--not a boundary\r\n".encode()
        with Server() as s:
            self.assertEqual(upload(s, "/edit.txt", form(part(text, name="edit.txt", filename=None))), OK)
            self.assertEqual((s.root / "edit.txt").read_bytes(), text)

    def test_a_quoted_printable_part_is_decoded(self):
        encoded = b"caf=C3=A9 =3D 1=\r\n continued  \r\nend"
        with Server() as s:
            body = form(part(encoded, extra=b"Content-Transfer-Encoding: quoted-printable\r\n"))
            self.assertEqual(upload(s, "/qp.txt", body), OK)
            self.assertEqual((s.root / "qp.txt").read_bytes(), "caf\u00e9 = 1 continued\r\nend".encode())

    def test_multipart_mixed_and_a_quoted_boundary_are_understood(self):
        with Server() as s:
            b = b"with space"
            self.assertEqual(upload(s, "/m.txt", form(part(b"mixed"), boundary=b),
                                    ctype='multipart/mixed; boundary="with space"'), OK)
            self.assertEqual((s.root / "m.txt").read_bytes(), b"mixed")

    def test_large_binary_content_arrives_byte_for_byte(self):
        rng = random.Random(5)
        data = bytes(rng.getrandbits(8) for _ in range(3 << 20))
        # Near-delimiters inside the content must stay content.
        data += b"\r\n--" + BOUNDARY[:-1] + b"\r\n-" + b"\r" * 100
        with Server() as s:
            self.assertEqual(upload(s, "/big.bin", form(part(data))), OK)
            self.assertEqual((s.root / "big.bin").read_bytes(), data)

    def test_a_link_inside_the_root_gets_its_target_replaced(self):
        with Server(files={"real/target.txt": "old"}) as s:
            os.symlink("real/target.txt", s.root / "link.txt")
            self.assertEqual(upload(s, "/link.txt", form(part(b"new"))), OK)
            self.assertTrue((s.root / "link.txt").is_symlink())
            self.assertEqual((s.root / "real/target.txt").read_bytes(), b"new")
            self.assertEqual(tree(s.root), ["link.txt", "real/", "real/target.txt"])

    def test_a_successful_upload_logs_one_verbose_line_and_answers_plain_ok(self):
        with Server(args=["-verb"]) as s:
            status, headers, body = s.request("POST", "/post", body=form(part(b"x")), headers={
                "Content-Type": content_type(), "tarnu-path": "%2Fa.txt"})
            self.assertEqual((status, body), OK)
            self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
            self.assertEqual(messages(s), ["upload /a.txt"])

    def test_the_url_prefix_is_part_of_route_and_path(self):
        with Server(prefix="/x/") as s:
            self.assertEqual(upload(s, "%2Fx%2Fa.txt", form(part(b"x"))), OK)
            self.assertEqual(tree(s.root), ["a.txt"])


def read_response(sock, buffered=b""):
    """One response with Content-Length from `sock`: (status, body, bytes read past it)."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"the connection closed before a whole head: {data[:200]!r}")
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(data) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"the connection closed inside a body: {lines[0]}")
        data += chunk
    return int(lines[0].split()[1]), data[:length], data[length:]


def content_with_lookalikes(size):
    """Random bytes with near misses of the delimiter strewn through them."""
    rng = random.Random(5)
    delimiter = b"\r\n--" + BOUNDARY
    pieces = []
    while sum(map(len, pieces)) < size:
        pieces.append(rng.randbytes(rng.randrange(1, 300000)))
        cut = rng.randrange(1, len(delimiter))
        pieces.append(delimiter[:cut] + b"#" + delimiter[cut + 1:])
    return b"".join(pieces)


class OnTheWire(unittest.TestCase):
    def test_requests_sent_right_after_uploads_are_answered_on_the_same_connection(self):
        contents = [content_with_lookalikes(3 << 20), b"second"]
        with Server() as s, socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.settimeout(DEADLINE)
            sent = b""
            for i, content in enumerate(contents):
                body = form(part(content))
                sent += raw_request(s, f"/f{i}.bin", len(body)) + body
            sent += f"GET {s.prefix}f1.bin HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n\r\n".encode()
            sock.sendall(sent)
            rest = b""
            for want in [OK, OK, (200, b"second")]:
                status, body, rest = read_response(sock, rest)
                self.assertEqual((status, body), want)
            for i, content in enumerate(contents):
                self.assertEqual((s.root / f"f{i}.bin").read_bytes(), content)

    def test_a_client_that_waits_for_100_continue_gets_it_and_then_its_answer(self):
        content = content_with_lookalikes(1 << 20)
        body = form(part(content))
        with Server() as s, socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.settimeout(DEADLINE)
            for name in ["a.bin", "b.bin"]:
                head = raw_request(s, "/" + name, len(body))
                sock.sendall(head[:-2] + b"Expect: 100-continue\r\n\r\n")
                interim = b""
                while not interim.endswith(b"\r\n\r\n"):
                    chunk = sock.recv(1)
                    self.assertNotEqual(chunk, b"", "the connection closed before 100 Continue")
                    interim += chunk
                self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
                sock.sendall(body)
                status, answer, rest = read_response(sock)
                self.assertEqual(((status, answer), rest), (OK, b""))
                self.assertEqual((s.root / name).read_bytes(), content)


class Refuses(unittest.TestCase):
    def assertRefused(self, s, path, body, text, answer, ctype=None, headers=None):
        before = {p: (s.root / p).read_bytes() for p in tree(s.root) if (s.root / p).is_file()}
        outside = tree(s.tmp)
        self.assertEqual(upload(s, path, body, ctype=ctype, headers=headers), answer)
        after = {p: (s.root / p).read_bytes() for p in tree(s.root) if (s.root / p).is_file()}
        self.assertEqual(after, before)
        self.assertEqual(tree(s.tmp), outside)
        [line] = messages(s)
        self.assertRegex(line, r"^error \[upload .*\] " + text)

    def test_bad_requests_change_nothing(self):
        files = {"a.txt": "earlier", "folder/inner.txt": "inner"}
        good = form(part(b"new"))
        cases = [
            ("bad escape", "bad%zz.txt", good, None, "open .*: is a directory", CONFLICT),
            ("missing header", None, good, None, "open .*: is a directory", CONFLICT),
            ("not multipart", "/a.txt", b"just text", "text/plain", "request body is not multipart", UNSUPPORTED),
            ("no boundary", "/a.txt", good, "multipart/form-data", "request body is not multipart", UNSUPPORTED),
            ("empty content type", "/a.txt", good, "", "request body is not multipart", UNSUPPORTED),
            ("no part", "/a.txt", b"--" + BOUNDARY + b"--\r\n", None, "multipart body holds no part", BAD),
            ("empty body", "/a.txt", b"", None, "multipart body holds no part", BAD),
            ("malformed part header", "/a.txt",
             b"--" + BOUNDARY + b"\r\nno colon\r\n\r\nnew\r\n--" + BOUNDARY + b"--", None,
             "malformed multipart part header", BAD),
            ("body ends inside the part", "/a.txt", form(part(b"new"))[:-len(BOUNDARY) - 8], None,
             "multipart body ends inside the part", BAD),
            ("missing folder", "/nofolder/a.txt", good, None, "open .*/nofolder/a.txt: no such file or directory",
             MISSING),
            ("a folder as destination", "/folder", good, None, "open .*/folder: is a directory", CONFLICT),
            ("out of the root", "/../escaped.txt", good, None, "invalid path", MISSING),
            ("a NUL in the path", "/a.txt%00x", good, None, "invalid path", MISSING),
            ("hidden", "/.hidden", good, None, "invalid path", MISSING),
        ]
        for name, path, body, ctype, text, answer in cases:
            with self.subTest(name), Server(files=files) as s:
                self.assertRefused(s, path, body, text, answer, ctype=ctype)

    def test_containment_holds_without_hidden_file_skipping(self):
        with Server(args=["-k=false"]) as s:
            self.assertRefused(s, "%2F..%2F..%2Fescaped.txt", form(part(b"x")), "invalid path",
                               MISSING)

    def test_a_link_out_of_the_root_is_refused(self):
        with Server() as s:
            (s.tmp / "outside.txt").write_text("outside")
            os.symlink(s.tmp / "outside.txt", s.root / "out.txt")
            self.assertRefused(s, "/out.txt", form(part(b"x")), "invalid path", MISSING)
            self.assertEqual((s.tmp / "outside.txt").read_text(), "outside")

    def test_a_cross_site_upload_is_refused(self):
        for headers in ({"Sec-Fetch-Site": "cross-site"}, {"Origin": "http://evil.example"}):
            for path in ("/a.txt", "/new.txt"):
                with self.subTest(headers=headers, path=path), Server(files={"a.txt": "earlier"}) as s:
                    self.assertRefused(s, path, form(part(b"x")), "cross-site request refused",
                                       FORBIDDEN, headers=headers)

    def test_the_own_page_may_upload(self):
        with Server() as s:
            headers = {"Sec-Fetch-Site": "same-origin", "Origin": f"http://127.0.0.1:{s.port}"}
            self.assertEqual(upload(s, "/a.txt", form(part(b"x")), headers=headers), OK)

    def test_read_only_mode_has_no_upload_route(self):
        with Server(files={"a.txt": "earlier"}, args=["-ro"]) as s:
            upload(s, "/a.txt", form(part(b"x")))
            upload(s, "/b.txt", form(part(b"x")))
            self.assertEqual(tree(s.root), ["a.txt"])
            self.assertEqual((s.root / "a.txt").read_text(), "earlier")


class AsAnUnprivilegedUser(unittest.TestCase):
    """Permission checks bind only an unprivileged process: the server runs as nobody."""

    def setUp(self):
        self.base = Path(tempfile.mkdtemp(prefix="tarnu-up-"))
        os.chmod(self.base, 0o755)
        self.root = self.base / "share"
        self.root.mkdir()
        os.chown(self.root, NOBODY, NOBODY)

    def tearDown(self):
        shutil.rmtree(self.base)

    def make(self, rel, content=None, mode=0o644, owner=NOBODY):
        p = self.root / rel
        if content is None:
            p.mkdir()
        else:
            p.write_bytes(content)
        os.chmod(p, mode)
        os.chown(p, owner, owner)
        return p

    def test_a_read_only_file_in_a_writable_folder_is_refused(self):
        ro = self.make("ro.txt", b"earlier", mode=0o444)
        with Server(root=self.root, user=str(NOBODY)) as s:
            self.assertEqual(upload(s, "/ro.txt", form(part(b"new"))), FORBIDDEN)
            self.assertEqual(ro.read_bytes(), b"earlier")
            self.assertEqual(tree(self.root), ["ro.txt"])
            [line] = messages(s)
            self.assertEqual(line, f"error [upload /ro.txt] open {self.root}/ro.txt: permission denied")

    def test_a_writable_file_in_a_locked_folder_is_written_in_place(self):
        self.make("locked", mode=0o755, owner=0)
        f = self.make("locked/w.txt", b"earlier content", mode=0o600)
        with Server(root=self.root, user=str(NOBODY)) as s:
            self.assertEqual(upload(s, "%2Flocked%2Fw.txt", form(part(b"new"))), OK)
            self.assertEqual(f.read_bytes(), b"new")
            self.assertEqual(stat.S_IMODE(f.stat().st_mode), 0o600)
            self.assertEqual(upload(s, "%2Flocked%2Fnew.txt", form(part(b"x"))), FORBIDDEN)
            self.assertEqual(tree(self.root), ["locked/", "locked/w.txt"])

    def test_in_place_writes_drop_the_set_id_bits_too(self):
        self.make("locked", mode=0o755, owner=0)
        for mode, want in ((0o4755, 0o755), (0o2755, 0o755), (0o644, 0o644)):
            with self.subTest(mode=oct(mode)):
                f = self.make("locked/f.bin", b"earlier", mode=mode)
                with Server(root=self.root, user=str(NOBODY)) as s:
                    self.assertEqual(upload(s, "%2Flocked%2Ff.bin", form(part(b"new"))), OK)
                self.assertEqual(f.read_bytes(), b"new")
                self.assertEqual(stat.S_IMODE(f.stat().st_mode), want)
                f.unlink()

    def test_in_place_nothing_is_truncated_before_the_content_has_arrived_whole(self):
        """The folder takes no temporary file: the content is spooled elsewhere, the file
        keeps its earlier content while the body comes and after it breaks off."""
        self.make("locked", mode=0o755, owner=0)
        f = self.make("locked/w.txt", b"earlier content", mode=0o600)
        with Server(root=self.root, user=str(NOBODY)) as s:
            with socket.create_connection(("127.0.0.1", s.port)) as sock:
                sock.sendall(raw_request(s, "%2Flocked%2Fw.txt", 64 << 20))
                sock.sendall(b"--" + BOUNDARY + b"\r\n" + part(b"") + b"x" * (4 << 20))
                # The body is being read (the spool holds it, no file in the share does).
                wait_until(lambda: self.spooling(s.proc.pid), "a spool file open in the server")
                self.assertEqual(f.read_bytes(), b"earlier content")
            s.wait_for_log("error [upload /locked/w.txt]")
            self.assertEqual(f.read_bytes(), b"earlier content")
            self.assertEqual(tree(self.root), ["locked/", "locked/w.txt"])
            # A named pipe in the locked folder is refused there as well, without blocking.
            os.mkfifo(self.root / "locked/pipe")
            os.chown(self.root / "locked/pipe", NOBODY, NOBODY)
            os.chmod(self.root / "locked/pipe", 0o666)
            self.assertEqual(upload(s, "%2Flocked%2Fpipe", form(part(b"x"))), CONFLICT)
            s.wait_for_log("error [upload /locked/pipe] open ")
            self.assertIn("not a regular file", s.log())

    @staticmethod
    def spooling(pid):
        """Whether the server holds a spool file, of a size past 1 MiB, in the temporary folder."""
        fds = Path(f"/proc/{pid}/fd")
        for fd in fds.iterdir():
            try:
                target = os.readlink(fd)
                if target.startswith(tempfile.gettempdir()) and os.stat(fd).st_size > (1 << 20):
                    return True
            except OSError:
                pass
        return False

    def test_permission_bits_stay_when_the_owner_cannot_be_kept(self):
        # A world-writable file of root's: nobody may write it but not give a file to root, so
        # the new content comes in a file of nobody's, with the earlier permission bits.
        f = self.make("shared.txt", b"earlier", mode=0o666, owner=0)
        with Server(root=self.root, user=str(NOBODY)) as s:
            self.assertEqual(upload(s, "/shared.txt", form(part(b"new"))), OK)
            self.assertEqual(f.read_bytes(), b"new")
            self.assertEqual(stat.S_IMODE(f.stat().st_mode), 0o666)
            self.assertEqual(f.stat().st_uid, NOBODY)
            self.assertEqual(tree(self.root), ["shared.txt"])


class BrokenUploads(unittest.TestCase):
    def assertNoTemporaryFiles(self, root):
        self.assertEqual([p for p in tree(root) if ".tarnu-upload" in p], [])

    def test_a_client_that_disconnects_midway_leaves_the_earlier_file_and_no_temporary(self):
        with Server(files={"a.txt": "earlier"}) as s:
            head = b"--" + BOUNDARY + b"\r\n" + part(b"")
            with socket.create_connection(("127.0.0.1", s.port)) as sock:
                sock.sendall(raw_request(s, "/a.txt", 64 << 20))
                sock.sendall(head + b"x" * (4 << 20))
                # The upload is under way: its temporary file is there.
                wait_until(lambda: any(p.startswith(".tarnu-upload-") for p in tree(s.root)),
                           lambda: f"the temporary file, the folder holds {tree(s.root)}")
                self.assertEqual((s.root / "a.txt").read_bytes(), b"earlier")
            s.wait_for_log("error [upload /a.txt]")
            self.assertEqual((s.root / "a.txt").read_bytes(), b"earlier")
            wait_until(lambda: tree(s.root) == ["a.txt"],
                       lambda: f"the temporary file to go, the folder holds {tree(s.root)}")

    def test_a_new_file_broken_off_is_not_created(self):
        with Server() as s:
            with socket.create_connection(("127.0.0.1", s.port)) as sock:
                sock.sendall(raw_request(s, "/new.txt", 1 << 20))
                sock.sendall(b"--" + BOUNDARY + b"\r\n" + part(b"partial"))
            s.wait_for_log("error [upload /new.txt]")
            wait_until(lambda: tree(s.root) == [],
                       lambda: f"the temporary file to go, the folder holds {tree(s.root)}")

    def test_a_full_disk_answers_the_failure_and_keeps_the_earlier_content(self):
        base = Path(tempfile.mkdtemp(prefix="tarnu-full-"))
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(base)],
                                 capture_output=True).returncode == 0
        if not mounted:
            shutil.rmtree(base)
            self.skipTest("mounting a small tmpfs is not allowed on this machine")
        try:
            (base / "a.txt").write_bytes(b"earlier")
            with Server(root=base) as s:
                self.assertEqual(upload(s, "/a.txt", form(part(b"y" * (1 << 20)))), FAILED)
                self.assertEqual((base / "a.txt").read_bytes(), b"earlier")
                self.assertEqual(tree(base), ["a.txt"])
                [line] = messages(s)
                self.assertEqual(line, f"error [upload /a.txt] write {base}/a.txt: no space left on device")
                # Room enough again: the same upload, smaller, goes through.
                self.assertEqual(upload(s, "/a.txt", form(part(b"y" * 1000))), OK)
                self.assertEqual((base / "a.txt").read_bytes(), b"y" * 1000)
        finally:
            subprocess.run(["umount", str(base)])
            shutil.rmtree(base)

    def test_readers_never_see_a_half_written_file(self):
        with Server(files={"a.txt": "A" * 100000}) as s:
            stop = threading.Event()
            seen = set()

            def read():
                while not stop.is_set():
                    seen.add((s.root / "a.txt").read_bytes())

            reader = threading.Thread(target=read)
            reader.start()
            try:
                for letter in b"BCDEFG":
                    self.assertEqual(upload(s, "/a.txt", form(part(bytes([letter]) * 100000))), OK)
            finally:
                stop.set()
                reader.join()
            # Every read found one whole content, never a mix or a shorter file.
            self.assertTrue(all(len(v) == 100000 and v == v[:1] * 100000 for v in seen))
            self.assertGreater(len(seen), 1)

    def test_a_slow_upload_stalls_no_other_request(self):
        with Server(files={"a.txt": "earlier"}) as s:
            body = form(part(b"z" * 100000))
            with socket.create_connection(("127.0.0.1", s.port), timeout=10) as sock:
                sock.sendall(raw_request(s, "/a.txt", len(body)))
                sock.sendall(body[:50000])
                # Answered while the upload waits for its body (a stalled server would time out).
                status, _, answer = s.request("POST", "/rpc", body=b'{"call":"mkdirp","args":["/n"]}',
                                              timeout=DEADLINE)
                self.assertEqual((status, answer), OK)
                sock.sendall(body[50000:])
                self.assertTrue(read_answer(sock).endswith(b"ok"))
            self.assertEqual((s.root / "a.txt").read_bytes(), b"z" * 100000)


if __name__ == "__main__":
    unittest.main()
