"""Real clients against the real server: wget mirrors the share, rclone copies it, wget and
aria2 resume and split downloads, and unzip, 7z and bsdtar unpack its archive. Each must give
back the shared tree exactly: names, bytes, empty folders and, where the client keeps them,
modification times and permission bits. A client whose tool is missing is skipped."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path
from urllib.parse import quote

from harness import Server

# Names people give files: spaces, letters beyond ASCII, and every character that means
# something in a URL or in HTML. (No top-level name is a letter and ":" then more, as "a:b.txt":
# bsdtar takes that for a drive letter and strips it; below a folder it is a plain name.)
FIXTURE = {
    "plain.txt": "hello\n",
    "with space.txt": "spaced",
    "caf\u00e9 \u65e5\u672c.txt": "unicode",
    "hash#1.txt": "hash",
    "what?.txt": "question",
    "100%.txt": "percent",
    "a+b.txt": "plus",
    "a&b.txt": "ampersand",
    "12:30 notes.txt": "colon",
    "R&amp;D.txt": "looks like a character reference",
    "empty.bin": b"",
    "private.txt": "mode 600",
    "empty folder/": None,
    "nested/run.sh": "#!/bin/sh\n",
    "nested/a:b.txt": "colon inside",
    "nested/big.bin": os.urandom(4 * 1024 * 1024 + 12345),  # large enough to come in pieces
    "nested/level 2/deep #?%+&:.txt": "deep",
    "nested/level 2/\u00fcn\u00ef/x.txt": "x",
    "nested/level 2/empty inside/": None,
    "odd #?%+& dir/in.txt": "in",
    "colon:dir/c.txt": "in a folder with a colon",
}
MODES = {"private.txt": 0o600, "nested/run.sh": 0o755}
BASE_TIME = 1614834367  # 2021-03-04 05:06:07 UTC; every entry gets its own odd second
PREFIX = "/pub files/"
# Names written as they are, whatever the locale of the machine running the tests.
CLIENT_ENV = {**os.environ, "LC_ALL": "C.UTF-8"}


def expected_tree():
    """{relative path: bytes} for files and {relative path + "/": None} for every folder."""
    out = {}
    for rel, content in FIXTURE.items():
        if rel.endswith("/"):
            out[rel] = None
        else:
            out[rel] = content.encode() if isinstance(content, str) else content
        parts = rel.rstrip("/").split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i]) + "/"] = None
    return out


def read_tree(root):
    """The tree below `root` in the form of expected_tree()."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        prefix = "" if rel == "." else rel + "/"
        for d in dirnames:
            out[prefix + d + "/"] = None
        for f in filenames:
            out[prefix + f] = Path(dirpath, f).read_bytes()
    return out


def share_times(root):
    """Gives every entry of the fixture its own modification time and the fixture's modes;
    returns {relative path: time}."""
    times = {}
    for i, rel in enumerate(sorted(expected_tree())):
        t = BASE_TIME + 2 * i  # odd seconds: the MS-DOS time of an archive rounds them down
        os.utime(root / rel.rstrip("/"), (t, t))
        times[rel] = t
    for rel, mode in MODES.items():
        os.chmod(root / rel, mode)
    return times


def tool(name):
    return unittest.skipUnless(shutil.which(name), f"{name} is not installed")


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, env=CLIENT_ENV, timeout=120, **kw)
    return r.returncode, r.stdout + r.stderr


class SharedFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(files=FIXTURE, prefix=PREFIX).start()
        cls.times = share_times(cls.server.root)
        cls.url = f"http://127.0.0.1:{cls.server.port}{quote(PREFIX)}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.out = Path(tempfile.mkdtemp(prefix="tarnu-client-"))
        self.addCleanup(shutil.rmtree, self.out, True)

    def assert_same_tree(self, got, want):
        self.assertEqual(sorted(got), sorted(want))
        for rel, content in want.items():
            self.assertEqual(got[rel], content, rel)

    def assert_file_times(self, root, names):
        for rel in names:
            self.assertEqual(int(os.stat(root / rel).st_mtime), self.times[rel], rel)


class Mirrors(SharedFixture):
    @tool("wget")
    def test_wget_mirrors_the_share(self):
        code, out = run(["wget", "-r", "-np", "-nH", "--cut-dirs=1", "--restrict-file-names=nocontrol",
                         "-P", str(self.out), self.url])
        self.assertEqual(code, 0, out)
        # wget keeps each folder's listing as its index.html (none of the share's own files can
        # be one: index.html is never delivered); that file is also what makes an empty folder.
        mirrored = read_tree(self.out)
        # /robots.txt lies outside the prefix: wget followed its redirect into the prefix and
        # kept the answer under that name.
        self.assertIn(b"<!doctype html>", mirrored.pop("robots.txt"))
        listings = [rel for rel in mirrored if rel == "index.html" or rel.endswith("/index.html")]
        self.assertEqual(sorted(listings), sorted(
            ["index.html"] + [d + "index.html" for d in expected_tree() if d.endswith("/")]))
        for rel in listings:
            del mirrored[rel]
        self.assert_same_tree(mirrored, expected_tree())
        # Dated by Last-Modified.
        self.assert_file_times(self.out, [r for r in FIXTURE if not r.endswith("/")])

    @tool("rclone")
    def test_rclone_copies_the_share(self):
        config = self.out / "none.conf"  # never written: the remote is given on the command line
        dest = self.out / "copy"
        code, out = run(["rclone", "copy", ":http:", str(dest), "--http-url", self.url,
                         "--create-empty-src-dirs", "--config", str(config)])
        self.assertEqual(code, 0, out)
        # rclone's http backend asks for a folder whose name holds ":" as "./name/" (so the
        # name cannot read as a scheme) and resolves the links of its listing against that
        # address, which never matches them: it copies the folder but none of its content,
        # from any server. Everything else must arrive whole.
        want = {rel: c for rel, c in expected_tree().items() if not rel.startswith("colon:dir/")}
        want["colon:dir/"] = None
        self.assert_same_tree(read_tree(dest), want)
        self.assert_file_times(dest, [r for r in want if not r.endswith("/")])


class Downloads(SharedFixture):
    BIG = "nested/big.bin"

    @tool("wget")
    def test_wget_continues_a_cut_download(self):
        whole = expected_tree()[self.BIG]
        part = self.out / "big.bin"
        part.write_bytes(whole[:123457])
        code, out = run(["wget", "-c", "-q", "-O", str(part), self.url + quote(self.BIG)])
        self.assertEqual(code, 0, out)
        self.assertEqual(part.read_bytes(), whole)

    @tool("aria2c")
    def test_aria2_downloads_in_four_pieces(self):
        for rel in (self.BIG, "nested/level 2/deep #?%+&:.txt", "R&amp;D.txt"):
            with self.subTest(rel=rel):
                name = f"piece-{len(rel)}"
                code, out = run(["aria2c", "-x4", "-s4", "-k1M", "--allow-overwrite=true",
                                 "--console-log-level=warn", "--log=-", "--log-level=debug",
                                 "-d", str(self.out), "-o", name, self.url + quote(rel)])
                self.assertEqual(code, 0, out[-3000:])
                self.assertEqual((self.out / name).read_bytes(), expected_tree()[rel])
                if rel == self.BIG:  # more than one piece asked for, each by its range
                    self.assertGreater(out.count("Range: bytes="), 1, out[-3000:])


class Unpackers(SharedFixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status, _, cls.archive = cls.server.request(
            "GET", quote(PREFIX) + "zip?zipPath=" + quote(PREFIX, safe="") + "&zipName=pub")
        assert status == 200, status

    def unpacked(self, cmd):
        zip_file = self.out / "pub.zip"
        zip_file.write_bytes(self.archive)
        dest = self.out / "x"
        dest.mkdir()
        code, out = run([part.format(zip=zip_file, dest=dest) for part in cmd])
        self.assertEqual(code, 0, out)
        return dest

    def check(self, dest, folder_times=True):
        self.assert_same_tree(read_tree(dest), expected_tree())
        # To the two seconds of MS-DOS time, when a reader takes that rather than the
        # extended timestamp.
        timed = [r for r in FIXTURE if not r.endswith("/") or folder_times]
        for rel in timed:
            got = int(os.stat(dest / rel.rstrip("/")).st_mtime)
            self.assertTrue(0 <= self.times[rel] - got < 2, (rel, self.times[rel], got))
        for rel, mode in MODES.items():
            self.assertEqual(stat.S_IMODE(os.stat(dest / rel).st_mode), mode, rel)

    @tool("unzip")
    def test_unzip(self):
        self.check(self.unpacked(["unzip", "-q", "{zip}", "-d", "{dest}"]))

    @tool("7z")
    def test_7z(self):
        self.check(self.unpacked(["7z", "x", "-y", "-o{dest}", "{zip}"]))

    @tool("bsdtar")
    def test_bsdtar(self):
        self.check(self.unpacked(["bsdtar", "-x", "-f", "{zip}", "-C", "{dest}"]))


if __name__ == "__main__":
    unittest.main()
