"""HEAD answers with the header GET gets and nothing else: on every route the headers are
equal, a HEAD logs nothing, and it does no work for a body (an archive is not packed)."""

import http.client
import os
import random
import re
import shutil
import unittest

from harness import Server

NOBODY = "65534"
BOUNDARY = re.compile(r"boundary=[0-9a-f]{32}")


def answer(s, method, path, headers=None, conn=None):
    """(status, headers without Date, body or the part read before it broke off)."""
    own = conn is None
    conn = conn or s.connection()
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        got = {}
        for k, v in resp.getheaders():
            if k.lower() != "date":
                got.setdefault(k.lower(), []).append(BOUNDARY.sub("boundary=B", v))
        try:
            body = resp.read()
        except http.client.IncompleteRead as cut:
            body = cut.partial
        return resp.status, got, body
    finally:
        if own:
            conn.close()


def cpu_seconds(pid):
    """The user and system time the process has spent, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Head(unittest.TestCase):
    def test_every_route_answers_head_with_the_header_of_get_and_nothing_else(self):
        user = NOBODY if os.geteuid() == 0 and shutil.which("setpriv") else None
        files = {"empty/": None, "large.bin": os.urandom(3 << 20), "small.txt": "x" * 5000,
                 "sub/a.txt": "a", "locked/a.txt": "a" * 10, "locked/b-secret.txt": "b"}
        with Server(files=files, user=user) as s:
            os.chmod(s.tmp, 0o755)
            os.chmod(s.root / "locked" / "b-secret.txt", 0)
            ranges = {"Range": "bytes=0-9,100-199,-5"}
            cases = [
                ("archive holding an unreadable file", "/zip?zipPath=/locked&zipName=l", None),
                ("empty archive", "/zip?zipPath=/empty", None),
                ("archive", "/zip?zipPath=/sub", None),
                ("listing", "/sub/", None),
                ("gzip listing", "/", {"Accept-Encoding": "gzip"}),
                ("large file", "/large.bin", None),
                ("small file", "/small.txt", None),
                ("one range", "/large.bin", {"Range": "bytes=10-19"}),
                ("multi-range", "/large.bin", ranges),
                ("missing", "/nothing", None),
            ]
            heads = {}
            for name, path, headers in cases:
                status, got, body = answer(s, "HEAD", path, headers)
                self.assertEqual(body, b"", name)
                heads[name] = (status, got)
            # Only the missing path's failure is logged, as GET logs it.
            lines = s.log_lines()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].endswith(
                f"error [get content /nothing] stat {s.root}/nothing: no such file or directory"),
                lines)
            for name, path, headers in cases:
                with self.subTest(name):
                    status, got, body = answer(s, "GET", path, headers)
                    self.assertEqual(heads[name], (status, got))
            if user or os.geteuid() != 0:
                # The GET met the unreadable file after its header: cut, one line.
                self.assertIn("error [zip /locked] open ", s.log())

    def test_head_of_an_archive_packs_nothing(self):
        """The server's CPU time over a HEAD, and over the next request on its connection (which
        waits for the HEAD's handler to end), stays well under 0.1 s; a GET of the same
        archive costs far more."""
        # Text of random words compresses, which costs deflate more than random bytes do;
        # a block repeated beyond deflate's window is as costly as fresh text.
        rnd = random.Random(5)
        words = [bytes(rnd.choices(b"abcdefghijklmnopqrstuvwxyz", k=rnd.randrange(2, 9)))
                 for _ in range(5000)]
        block = b" ".join(rnd.choices(words, k=1 << 17))[:1 << 20]
        files = {f"big/{i}.txt": block * 8 for i in range(6)}
        with Server(files=files) as s:
            def cost(method):
                conn = s.connection()
                before = cpu_seconds(s.proc.pid)
                status, _, _ = answer(s, method, "/zip?zipPath=/big", conn=conn)
                self.assertEqual(status, 200)
                self.assertEqual(answer(s, "GET", "/nothing-here", conn=conn)[0], 404)
                spent = cpu_seconds(s.proc.pid) - before
                conn.close()
                return spent
            head = min(cost("HEAD") for _ in range(3))
            get = cost("GET")
            print(f"\nserver CPU: HEAD {head:.2f} s, GET {get:.2f} s")
            self.assertLess(head, 0.1, f"HEAD {head:.2f} s, GET {get:.2f} s")
            self.assertGreater(get, 0.3, "the archive is too small to show the difference")


if __name__ == "__main__":
    unittest.main()
