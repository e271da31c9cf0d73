"""Confinement on every road: hidden entries however a path is written, the shared folder as
an operand, and folders swapped while a request is under way (an archive paused by its reader,
a removal queued behind a busy blocking pool, deliveries racing renames). Every case runs with
the server as the user running the tests and, when that is root, as nobody as well."""

import io
import json
import os
import random
import shutil
import socket
import threading
import unittest
import urllib.parse
import zipfile
from pathlib import Path

from harness import Server, wait_until

NOBODY = 65534
SECRET = b"OUTSIDE-SECRET-" + bytes(random.Random(7).randrange(256) for _ in range(64))
# A refused path answers as a missing one; a refused change 403.
MISSING = (404, b"404 page not found\n")
REFUSED_CHANGE = (403, b"403 forbidden\n")


def users():
    """The users the server runs as: the current one, and nobody when the tests run as root."""
    out = [None]
    if os.geteuid() == 0 and shutil.which("setpriv"):
        out.append(str(NOBODY))
    return out


def tree(root):
    """Every entry below `root` (links not followed) with the bytes of each file."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        for d in dirnames:
            out[str(rel / d) + "/"] = None
        for f in filenames:
            p = Path(dirpath) / f
            out[str(rel / f)] = os.readlink(p) if p.is_symlink() else p.read_bytes()
    return out


def hand_over(s):
    """Lets the server's user change everything below the temporary folder, outside included,
    so that a confinement fault could show, whoever the server runs as."""
    if s.user is None:
        return
    os.chmod(s.tmp, 0o755)
    for dirpath, dirnames, filenames in os.walk(s.tmp):
        os.lchown(dirpath, NOBODY, NOBODY)
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)


def call(s, name, *args, conn=None):
    body = json.dumps({"call": name, "args": list(args)}).encode()
    status, _, data = s.request("POST", s.prefix + "rpc",
                                {"Content-Type": "application/json"}, body, conn=conn)
    return status, data


def upload(s, header, content=b"content"):
    boundary = "b0undary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"
            .encode() + content + f"\r\n--{boundary}--\r\n".encode())
    status, _, data = s.request("POST", s.prefix + "post",
                                {"Content-Type": f"multipart/form-data; boundary={boundary}",
                                 "tarnu-path": header}, body)
    return status, data


def zip_names(body):
    """The names of the local file headers of an archive."""
    names, at = [], 0
    while True:
        at = body.find(b"PK\x03\x04", at)
        if at < 0:
            return names
        length = int.from_bytes(body[at + 26:at + 28], "little")
        names.append(body[at + 30:at + 30 + length].decode("utf-8", "replace"))
        at += 30 + length


def dechunked(body):
    out, at = bytearray(), 0
    while True:
        end = body.index(b"\r\n", at)
        size = int(body[at:end], 16)
        if size == 0:
            return bytes(out)
        out += body[end + 2:end + 2 + size]
        at = end + 2 + size + 2


def descriptors_to(pid, path):
    """The descriptors of process `pid` that stand at `path`."""
    out = []
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == str(path):
                out.append(fd)
        except OSError:
            pass
    return out


class HiddenEntries(unittest.TestCase):
    """With hidden-file skipping on, no road reaches an entry whose name begins with ".",
    whichever form the path takes."""

    FILES = {".x/y": "hidden y", ".x/z/w": "hidden w", "a/.x/y": "hidden a", "a/b.txt": "b",
             "vis.txt": "visible"}

    def test_every_road_refuses_every_form(self):
        p = "/p/"
        get_forms = ["/p/.x", "/p/.x/y", "/p/a/.x", "/p/a/.x/y", "/p/%2Ex/y", "/p/a/%2Ex"]
        zip_forms = [".x", ".x/z", "a/.x", "/.x", "/p/.x", "/p/a/.x", "%2Ex", "/p/%2Ex"]
        rpc_forms = [".x", ".x/y", "a/.x", "/.x", "/p/.x", "/p/.x/y", "/p/a/.x"]
        new_forms = [".new", ".x/new", "a/.new", "/.new", "/p/.new", "/p/.x/new"]
        upload_forms = [".x/y", ".new", "a/.x/y", "/.new", "/p/.new", "/p/.x/new", "%2Enew",
                        "/p/%2Ex/y"]
        roads = []
        for form in get_forms:
            roads.append(("GET", form, lambda s, f=form: s.request("GET", f)[::2]))
        for form in zip_forms:
            query = "zipPath=" + urllib.parse.quote(form, safe="/%")
            roads.append(("zip", form, lambda s, q=query: s.request("GET", "/p/zip?" + q)[::2]))
        for form in rpc_forms:
            roads.append(("rm", form, lambda s, f=form: call(s, "rm", f)))
            roads.append(("mv from", form, lambda s, f=form: call(s, "mv", f, "/p/leaked")))
        for form in new_forms:
            roads.append(("mkdirp", form, lambda s, f=form: call(s, "mkdirp", f)))
            roads.append(("mv to", form, lambda s, f=form: call(s, "mv", "/p/vis.txt", f)))
        for form in upload_forms:
            roads.append(("upload", form, lambda s, f=form: upload(s, f)))

        for user in users():
            with Server(files=self.FILES, prefix=p, user=user) as s:
                hand_over(s)
                before = tree(s.tmp)
                for road, form, ask in roads:
                    with self.subTest(user=user, road=road, form=form):
                        status, body = ask(s)
                        self.assertEqual((status, body), MISSING)
                        self.assertNotIn(b"hidden", body)
                        self.assertEqual(tree(s.tmp), before)
                lines = s.log_lines()
                self.assertEqual(len(lines), len(roads))
                for line in lines:
                    self.assertTrue(line.endswith("] invalid path"), line)
                # The same server still serves what is not hidden.
                self.assertEqual(s.request("GET", "/p/a/b.txt")[::2], (200, b"b"))
                self.assertEqual(zip_names(s.request("GET", "/p/zip?zipPath=/p/a")[2]), ["b.txt"])

    def test_without_skipping_the_same_forms_reach_the_entries(self):
        with Server(files=self.FILES, prefix="/p/", args=["-k=false"]) as s:
            self.assertEqual(s.request("GET", "/p/%2Ex/y")[::2], (200, b"hidden y"))
            self.assertEqual(zip_names(s.request("GET", "/p/zip?zipPath=.x")[2]), ["y", "z/w"])
            self.assertEqual(call(s, "mv", ".x/y", "/p/moved"), (200, b"ok"))
            self.assertEqual(upload(s, "%2Enew"), (200, b"ok"))
            self.assertEqual((s.root / ".new").read_bytes(), b"content")


class RootOperand(unittest.TestCase):
    """The shared folder itself is neither removed nor moved, however it is written."""

    def test_rm_and_mv_refuse_the_root_on_either_side(self):
        files = {"a.txt": "a", ".hidden": "h", "d/b.txt": "b"}
        forms = ["", "/", ".", "/p/", "/p/d/.."]
        for user in users():
            for args in ([], ["-k=false"]):
                with Server(files=files, prefix="/p/", args=args, user=user) as s:
                    hand_over(s)
                    before = tree(s.tmp)
                    for form in forms:
                        for name, operands in (("rm", [form]), ("mv", [form, "/p/moved"]),
                                               ("mv", ["/p/a.txt", form]),
                                               ("mv", ["/p/d", form])):
                            # (a form with a "." segment is refused as hidden first, unless
                            # skipping is off)
                            hidden = not args and any(o.startswith(".") or "/." in o
                                                      for o in operands)
                            with self.subTest(user=user, args=args, call=name, operands=operands):
                                self.assertEqual(call(s, name, *operands),
                                                 MISSING if hidden else REFUSED_CHANGE)
                                self.assertEqual(tree(s.tmp), before)
                    self.assertTrue(s.root.is_dir())
                    self.assertEqual(s.request("GET", "/p/a.txt")[::2], (200, b"a"))


class Swaps(unittest.TestCase):
    """Folders renamed while a request is under way: each request acts on what it checked.
    The fixture: root/X/ a plain folder, root/D/f a link to a place outside the share."""

    def make_outside(self, s):
        outside = s.tmp / "outside"
        outside.mkdir()
        (outside / "victim").write_bytes(SECRET)
        (outside / "secret.txt").write_bytes(SECRET)
        return outside

    def test_a_paused_archive_packs_the_folder_it_listed(self):
        big = random.Random(1).randbytes(30 << 20)
        for user in users():
            with self.subTest(user=user), \
                    Server(files={"X/a-big": big, "X/f": "inside f", "D/": None}, user=user) as s:
                outside = self.make_outside(s)
                os.symlink(outside / "secret.txt", s.root / "D" / "f")
                hand_over(s)
                with socket.socket() as reader:
                    reader.connect(("127.0.0.1", s.port))
                    reader.sendall(f"GET /zip?zipPath=/X HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n"
                                   "Connection: close\r\n\r\n".encode())
                    got = bytearray()
                    while len(got) < 4096:
                        chunk = reader.recv(4096 - len(got))
                        self.assertTrue(chunk, "the archive ended early")
                        got += chunk
                    # The folder was listed before its first entry went out, and its file f is
                    # opened only once the 30 MB before it are packed, which the socket's buffers
                    # cannot hold: swap the folder now.
                    self.assertEqual(call(s, "mv", "/X", "/X_old"), (200, b"ok"))
                    self.assertEqual(call(s, "mv", "/D", "/X"), (200, b"ok"))
                    reader.settimeout(60)
                    while True:
                        chunk = reader.recv(1 << 20)
                        if not chunk:
                            break
                        got += chunk
                head, _, body = bytes(got).partition(b"\r\n\r\n")
                self.assertIn(b"200 OK", head)
                archive = zipfile.ZipFile(io.BytesIO(dechunked(body)))
                self.assertEqual(archive.namelist(), ["a-big", "f"])
                self.assertEqual(archive.read("f"), b"inside f")
                self.assertEqual((outside / "secret.txt").read_bytes(), SECRET)

    def test_a_queued_removal_removes_what_it_checked(self):
        demonstrated = False
        for user in users():
            for attempt in range(5):
                with self.subTest(user=user, attempt=attempt), \
                        Server(files={"X/f/victim": "inside victim", "D/": None},
                               user=user) as s:
                    outside = s.tmp / "outside"
                    outside.mkdir()
                    (outside / "victim").write_bytes(SECRET)
                    os.symlink(outside, s.root / "D" / "f")
                    # Keep both threads of the blocking pool removing a large folder each.
                    big = [s.root / f"big{i}" for i in range(2)]
                    for folder in big:
                        folder.mkdir()
                        for i in range(50_000):
                            (folder / f"{i:05d}").touch()
                    hand_over(s)
                    def remove(folder):
                        conn = s.connection(timeout=600)
                        try:
                            call(s, "rm", f"/{folder.name}", conn=conn)
                        finally:
                            conn.close()

                    busy = [threading.Thread(target=remove, args=(folder,)) for folder in big]
                    for t in busy:
                        t.start()
                    # A removal holds its folder's descriptor only while it runs on the pool.
                    wait_until(lambda: all(descriptors_to(s.proc.pid, folder) or not folder.exists()
                                           for folder in big),
                               "both large removals running")
                    try:
                        result = {}
                        remover = threading.Thread(target=lambda: result.setdefault(
                            "rm", call(s, "rm", "/X/f/victim", conn=s.connection(timeout=600))))
                        remover.start()
                        # The removal has been checked once it holds the folder of the victim.
                        victim = s.root / "X" / "f" / "victim"
                        wait_until(lambda: descriptors_to(s.proc.pid, s.root / "X" / "f")
                                   or not victim.exists(), "the removal holds root/X/f")
                        queued = victim.exists()
                        self.assertEqual(call(s, "mv", "/X", "/T"), (200, b"ok"))
                        self.assertEqual(call(s, "mv", "/D", "/X"), (200, b"ok"))
                        remover.join(600)
                        self.assertEqual(result.get("rm"), (200, b"ok"))
                    finally:
                        for t in busy:
                            t.join()
                    self.assertEqual((outside / "victim").read_bytes(), SECRET)
                    self.assertFalse((s.root / "T" / "f" / "victim").exists())
                    self.assertTrue((s.root / "X" / "f").is_symlink())
                print(f"\nremoval queued behind the pool at the swap: {queued}, "
                      f"attempt {attempt + 1}, user {user}")
                if queued:
                    demonstrated = True
                    break
        self.assertTrue(demonstrated, "the removal never waited behind the busy pool")

    def test_deliveries_racing_renames_never_serve_outside_bytes(self):
        for user in users():
            with self.subTest(user=user), \
                    Server(files={"X/f": "inside f", "D/": None}, user=user) as s:
                outside = self.make_outside(s)
                os.symlink(outside / "secret.txt", s.root / "D" / "f")
                hand_over(s)
                stop = threading.Event()

                def swap():
                    root = s.root
                    while not stop.is_set():
                        os.rename(root / "X", root / "T")
                        os.rename(root / "D", root / "X")
                        os.rename(root / "X", root / "D")
                        os.rename(root / "T", root / "X")

                swapper = threading.Thread(target=swap)
                swapper.start()
                answers = {}
                try:
                    conn = s.connection()
                    for _ in range(3000):
                        status, _, body = s.request("GET", "/X/f", conn=conn)
                        self.assertNotIn(SECRET[:32], body)
                        answers[(status, body)] = answers.get((status, body), 0) + 1
                    conn.close()
                finally:
                    stop.set()
                    swapper.join()
                # Between two renames "/X/f" may name nothing at all.
                self.assertLessEqual(set(answers),
                                     {(200, b"inside f"), MISSING})
                self.assertEqual((outside / "secret.txt").read_bytes(), SECRET)

    def test_an_entry_that_cannot_be_opened_is_never_looked_up_again(self):
        # The root is named "share", so "/../share/secret.txt" is confined to the socket
        # root/secret.txt; opening it fails, and no second lookup may read root/share/...
        for user in users():
            with self.subTest(user=user), Server(args=["-k=false"], user=user) as s:
                self.assertEqual(s.root.name, "share")
                outside = self.make_outside(s)
                os.symlink(outside, s.root / "share")
                sock = socket.socket(socket.AF_UNIX)
                sock.bind(str(s.root / "secret.txt"))
                hand_over(s)
                try:
                    # Character references are no path syntax: the first names nothing; the
                    # second is a socket, which has nothing to deliver.
                    for path, want in (("/&period;&period;/share/secret.txt", 404),
                                       ("/secret.txt", 404)):
                        status, _, body = s.request("GET", path)
                        self.assertNotIn(SECRET[:32], body)
                        self.assertEqual(status, want, body)
                finally:
                    sock.close()


if __name__ == "__main__":
    unittest.main()
