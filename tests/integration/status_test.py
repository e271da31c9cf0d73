"""The status policy: each failure a request meets is logged as one line and answered with a
status that says who is at fault. A path that names nothing, or that is refused (hidden,
leading out of the share, not readable, a NUL byte, a name too long), answers exactly as a
missing one: 404, so nobody learns what exists. A request the client got wrong answers 400
(405, 409, 413, 415 where they fit), a refused change 403, and 5xx only the server's own
failures: 503 with Retry-After when it is out of descriptors."""

import json
import os
import re
import shutil
import socket
import unittest

from harness import Server

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
NOBODY = "65534"
BODIES = {400: b"400 bad request\n", 403: b"403 forbidden\n", 404: b"404 page not found\n",
          409: b"409 conflict\n", 413: b"413 content too large\n",
          415: b"415 unsupported media type\n"}


def unprivileged_user(test):
    """The user to run the server as so that file permissions bite: nobody when the tests run
    as root (who reads everything), else the current user. Skips the test when that cannot be
    done."""
    if os.geteuid() != 0:
        return None
    if not shutil.which("setpriv"):
        test.skipTest("running as root without setpriv: permissions would not bite")
    return NOBODY


def open_to_nobody(s):
    """Lets an unprivileged server reach the share the harness made."""
    os.chmod(s.tmp, 0o755)
    os.chmod(s.root, 0o755)


def messages(s):
    return [LINE.match(l).group(1) for l in s.log_lines()]


def multipart(content, boundary="b0undary"):
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
           f"\r\n--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


class Answers(unittest.TestCase):
    def assert_answers(self, s, cases):
        """`cases`: (method, path, headers, body, status, log line). Each request answers its
        status with the policy's plain-text body and writes exactly its one line."""
        for method, path, headers, body, status, line in cases:
            with self.subTest(method=method, path=path[:80], status=status):
                got, hdrs, data = s.request(method, path, headers=headers, body=body)
                self.assertEqual((got, data), (status, BODIES[status]))
                self.assertEqual(hdrs["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(hdrs["x-content-type-options"], ["nosniff"])
        lines = messages(s)
        for case in cases:
            with self.subTest(line=case[-1][:120]):
                self.assertEqual(lines.count(case[-1]), 1, lines)
        self.assertEqual(len(lines), len(cases), lines)


class ReadFailures(Answers):
    def test_each_failure_of_a_read_answers_by_the_policy_with_one_log_line(self):
        user = unprivileged_user(self)
        files = {"a.txt": "A", ".hidden.txt": "h", "locked.txt": "secret",
                 "locked/inner.txt": "inner", "d/b.txt": "B"}
        with Server(files=files, user=user) as s:
            open_to_nobody(s)
            root = s.root
            os.chmod(root / "locked.txt", 0)
            os.chmod(root / "locked", 0)
            os.mkfifo(root / "pipe")
            sock = socket.socket(socket.AF_UNIX)
            sock.bind(str(root / "sock"))
            os.symlink("nowhere", root / "dangling")
            os.symlink("loop-b", root / "loop")
            os.symlink("loop", root / "loop-b")
            (s.tmp / "outside.txt").write_text("outside")
            os.symlink(s.tmp / "outside.txt", root / "out-link")
            long_name = "n" * 256
            try:
                def get(path, status, text):
                    return ("GET", path, None, None, status,
                            f"error [get content {path.replace('%00', chr(92) + 'x00')}] {text}")
                self.assert_answers(s, [
                    get("/missing.txt", 404, f"stat {root}/missing.txt: no such file or directory"),
                    get("/nowhere/a.txt", 404,
                        f"stat {root}/nowhere/a.txt: no such file or directory"),
                    get("/a.txt/b", 404, f"stat {root}/a.txt/b: not a directory"),
                    get("/locked.txt", 404, f"open {root}/locked.txt: permission denied"),
                    get("/locked/", 404, f"open {root}/locked: permission denied"),
                    get("/locked/inner.txt", 404,
                        f"stat {root}/locked/inner.txt: permission denied"),
                    get("/pipe", 404, f"open {root}/pipe: not a regular file"),
                    get("/sock", 404, f"open {root}/sock: no such device or address"),
                    get("/dangling", 404, f"stat {root}/dangling: no such file or directory"),
                    get("/loop", 404, f"stat {root}/loop: too many levels of symbolic links"),
                    get("/.hidden.txt", 404, "invalid path"),
                    get("/out-link", 404, "invalid path"),
                    get("/a.txt%00.png", 404, "invalid path"),
                    get("/" + long_name, 404, f"stat {root}/{long_name}: file name too long"),
                ])
                # HEAD answers alike, without the body.
                status, _, body = s.request("HEAD", "/locked.txt")
                self.assertEqual((status, body), (404, b""))
            finally:
                sock.close()
                os.chmod(root / "locked", 0o755)

    @unittest.skipIf(os.environ.get("TARNU_SANITIZED") == "1",
                     "the sanitizer runtime holds descriptors of its own, so the limit set here "
                     "leaves the server none for the request")
    def test_out_of_descriptors_answers_503_with_retry_after(self):
        """The server gets just the descriptors it holds at rest and two more: one for the
        connection it accepts, one for the request, which then cannot open both the folder
        and the file in it."""
        files = {"d/b.txt": "B" * 100000}
        with Server(files=files) as s:
            self.assertEqual(s.request("GET", "/d/b.txt")[0], 200)
            at_rest = s.fds_at_rest()
        with Server(files=files, nofile=at_rest + 2) as s:
            status, headers, body = s.request("GET", "/d/b.txt")
            self.assertEqual(status, 503, body)
            self.assertEqual(headers["retry-after"], ["1"])
            self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
            # (besides the notice that accepting pauses at the limit)
            self.assertEqual([m for m in messages(s) if m.startswith("error")],
                             [f"error [get content /d/b.txt] open {s.root}/d/b.txt: "
                              "too many open files"])


class ArchiveRefusals(Answers):
    def test_a_zipPath_that_is_refused_or_no_folder_answers_404(self):
        with Server(files={"a.txt": "A", "d/b.txt": "B", ".hidden/c.txt": "C"}) as s:
            def zip_(query, text):
                return ("GET", "/zip?zipName=n&zipPath=" + query, None, None, 404,
                        f"error [zip {query.replace('%00', chr(92) + 'x00')}] {text}")
            self.assert_answers(s, [
                zip_("/missing", f"open {s.root}/missing/: no such file or directory"),
                zip_("/a.txt", f"open {s.root}/a.txt/: not a directory"),
                zip_("/.hidden", "invalid path"),
                zip_("/../etc", "invalid path"),
                zip_("/d%00x", "invalid path"),
            ])


class ChangeRefusals(Answers):
    def upload(self, path, status, text, content_type=None, body=None, headers=None):
        ctype, data = multipart(b"new")
        hdrs = {"Content-Type": content_type or ctype, "tarnu-path": path}
        hdrs.update(headers or {})
        return ("POST", "/post", hdrs, data if body is None else body, status,
                f"error [upload {path}] {text}")

    def rpc(self, call, status, text, headers=None, record=None):
        body = call if isinstance(call, bytes) else json.dumps(call).encode()
        if record is None:
            record = "{%s [%s]}" % (call["call"], " ".join(call["args"]))
        return ("POST", "/rpc", headers, body, status, f"error [rpc {record}] {text}")

    def test_uploads_and_calls_the_client_got_wrong_or_may_not_make(self):
        files = {"a.txt": "A", "d/x.txt": "X", "empty/": None, ".git/config": "c"}
        with Server(files=files) as s:
            r = s.root
            self.assert_answers(s, [
                self.upload("/n.txt", 403, "cross-site request refused",
                            headers={"Sec-Fetch-Site": "cross-site"}),
                self.upload("/n.txt", 415, "request body is not multipart",
                            content_type="text/plain"),
                self.upload("/n.txt", 400, "multipart body holds no part", body=b"garbage"),
                self.upload("/d", 409, f"open {r}/d: is a directory"),
                self.upload("/a.txt/n.txt", 409, f"open {r}/a.txt/n.txt: not a directory"),
                self.upload("/nowhere/n.txt", 404,
                            f"open {r}/nowhere/n.txt: no such file or directory"),
                self.upload("/.git/n.txt", 404, "invalid path"),
                self.rpc(b"{not json", 400, "call body is not a JSON object", record="{ []}"),
                self.rpc({"call": "delete", "args": ["/a.txt"]}, 400, "unknown call"),
                self.rpc({"call": "mv", "args": ["/a.txt"]}, 400, "mv: missing operand 2"),
                self.rpc(b'{"call":"rm","args":["/a.txt"]}' + b" " * (1 << 20), 413,
                         "request body larger than 1048576 bytes", record="{ []}"),
                self.rpc({"call": "rm", "args": ["/a.txt"]}, 403, "cross-site request refused",
                         headers={"Origin": "http://evil.example"}, record="{ []}"),
                self.rpc({"call": "rm", "args": ["/"]}, 403,
                         f"remove {r}: the shared folder itself cannot be removed"),
                self.rpc({"call": "rm", "args": ["/.git"]}, 404, "invalid path"),
                self.rpc({"call": "mv", "args": ["/nope", "/b.txt"]}, 404,
                         f"rename {r}/nope {r}/b.txt: no such file or directory"),
                self.rpc({"call": "mv", "args": ["/d", "/empty"]}, 409,
                         f"rename {r}/d {r}/empty: file exists"),
                self.rpc({"call": "mv", "args": ["/d", "/d/inner"]}, 409,
                         f"rename {r}/d {r}/d/inner: invalid argument"),
                self.rpc({"call": "mkdirp", "args": ["/a.txt/sub"]}, 409,
                         f"mkdir {r}/a.txt/sub: not a directory"),
            ])
            self.assertEqual(sorted(os.listdir(r)), [".git", "a.txt", "d", "empty"])
            self.assertEqual(os.listdir(r / "d"), ["x.txt"])

    def test_a_change_the_file_system_refuses_answers_403(self):
        user = unprivileged_user(self)
        with Server(files={"locked/f.txt": "f", "open/": None}, user=user) as s:
            open_to_nobody(s)
            os.chmod(s.root / "open", 0o777)
            os.chmod(s.root / "locked", 0o555)
            r = s.root
            try:
                self.assert_answers(s, [
                    self.upload("/locked/n.txt", 403, f"open {r}/locked/n.txt: permission denied"),
                    self.rpc({"call": "rm", "args": ["/locked/f.txt"]}, 403,
                             f"remove {r}/locked/f.txt: permission denied"),
                    self.rpc({"call": "mv", "args": ["/locked/f.txt", "/open/f.txt"]}, 403,
                             f"rename {r}/locked/f.txt {r}/open/f.txt: permission denied"),
                ])
                self.assertEqual(os.listdir(r / "locked"), ["f.txt"])
            finally:
                os.chmod(r / "locked", 0o755)


if __name__ == "__main__":
    unittest.main()
