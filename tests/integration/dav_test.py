"""WebDAV: litmus in full, the rules every road keeps (hidden names, confinement, read-only,
accounts, cross-site, hostile XML, Overwrite, If and locks), and rclone's webdav remote."""

import filecmp
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from auth_test import ACCOUNTS, ALICE, READER, accounts_file, basic
from harness import Server, make_tree, wait_until

DAV = "{DAV:}"
CHANGES = ["PUT", "MKCOL", "DELETE", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK"]
LOCKINFO = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            b'</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>')
PROPSET = (b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:z"><D:set><D:prop>'
           b'<Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>')


# Where the server keeps WebDAV locks, at the top of the share: its own, not the share's content.
LOCKS = ".tarnu-locks"


def snapshot(root):
    """Every entry below `root` with its bytes (None for folders), to tell that nothing
    changed; the lock folder is the server's and is left out. A file that goes while it is
    read (a client's upload moving its temporary file into place) is left out: a wait on the
    snapshot then simply looks again."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if os.path.samefile(dirpath, root) and LOCKS in dirnames:
            dirnames.remove(LOCKS)
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
        for f in filenames:
            p = os.path.join(dirpath, f)
            try:
                out[os.path.relpath(p, root)] = (Path(p).read_bytes() if not os.path.islink(p)
                                                 else "link")
            except FileNotFoundError:
                pass
    return out


def hrefs(body):
    return [e.text for e in ET.fromstring(body).iter(DAV + "href")]


def request_for(s, method, path, extra=None):
    """A changing request of each kind with what it needs to succeed when allowed."""
    headers = {"Destination": s.url(s.prefix + "made")} if method in ("COPY", "MOVE") else {}
    body = {"PUT": b"new", "PROPPATCH": PROPSET, "LOCK": LOCKINFO}.get(method)
    if method == "UNLOCK":
        headers["Lock-Token"] = "<urn:uuid:00000000-0000-4000-8000-000000000000>"
    headers.update(extra or {})
    return s.request(method, path, headers=headers, body=body)


class Litmus(unittest.TestCase):
    """The WebDAV compliance suite: every test of every suite passes, with no warning."""

    def run_litmus(self, s, *credentials):
        work = tempfile.mkdtemp(prefix="tarnu-litmus-")
        self.addCleanup(shutil.rmtree, work, True)
        done = subprocess.run(["litmus", s.url(s.prefix)] + list(credentials), cwd=work,
                              capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, TESTS="basic copymove props locks http"))
        out = done.stdout + done.stderr
        summaries = re.findall(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) "
                               r"failed\. ([\d.]+)%", out)
        self.assertEqual([m[0] for m in summaries],
                         ["basic", "copymove", "props", "locks", "http"], out)
        for suite, run, passed, failed, percent in summaries:
            self.assertEqual((failed, percent), ("0", "100.0"), suite + "\n" + out)
            self.assertEqual(run, passed, suite)
        self.assertNotRegex(out, r"(?i)warning", out)
        self.assertEqual(done.returncode, 0, out)

    @unittest.skipUnless(shutil.which("litmus"), "litmus is not installed (scripts/setup.sh --test)")
    def test_litmus_passes_without_accounts(self):
        with Server() as s:
            self.run_litmus(s)

    @unittest.skipUnless(shutil.which("litmus"), "litmus is not installed (scripts/setup.sh --test)")
    def test_litmus_passes_with_an_account_under_a_prefix(self):
        with Server(args=["-auth", str(accounts_file(self))], prefix="/dav/") as s:
            self.run_litmus(s, *ALICE)


class Rules(unittest.TestCase):
    FILES = {"a.txt": "alpha", "sub/b.txt": "beta", ".hidden": "secret", "sub/.h/c.txt": "c",
             "empty/": None}

    def test_read_only_keeps_only_the_reading_methods(self):
        cases = [("-ro", ["-ro"], {}),
                 ("read-only account", ["-auth", None], {"Authorization": basic(*READER)})]
        for what, args, auth in cases:
            args = [str(accounts_file(self)) if a is None else a for a in args]
            with self.subTest(what), Server(files=self.FILES, args=args) as s:
                before = snapshot(s.root)
                for method in CHANGES:
                    for path in ("/a.txt", "/sub/", "/new.txt"):
                        status, _, _ = request_for(s, method, path, auth)
                        self.assertEqual(status, 403, (what, method, path))
                self.assertEqual(snapshot(s.root), before, what)
                self.assertFalse((s.root / LOCKS).exists(), what)
                status, headers, _ = s.request("OPTIONS", "/a.txt", headers=auth)
                self.assertEqual(headers["allow"], ["OPTIONS, GET, HEAD, PROPFIND"], what)
                status, _, body = s.request("PROPFIND", "/", headers={"Depth": "1", **auth})
                self.assertEqual(status, 207, what)
                status, _, body = s.request("GET", "/a.txt", headers=auth)
                self.assertEqual((status, body), (200, b"alpha"), what)

    def test_a_writing_account_changes_and_a_stranger_is_asked_to_sign_in(self):
        with Server(files=self.FILES, args=["-auth", str(accounts_file(self))]) as s:
            status, _, _ = s.request("PUT", "/n.txt", body=b"x")
            self.assertEqual(status, 401)
            status, _, _ = s.request("PUT", "/n.txt", body=b"x",
                                     headers={"Authorization": basic(*ALICE)})
            self.assertEqual(status, 201)
            self.assertEqual((s.root / "n.txt").read_bytes(), b"x")

    def test_hidden_names_are_never_reached_listed_or_written(self):
        with Server(files=self.FILES) as s:
            before = snapshot(s.root)
            cases = [
                ("PROPFIND", "/.hidden", {"Depth": "0"}, None, 404),
                ("PROPFIND", "/sub/.h/", {"Depth": "1"}, None, 404),
                ("PUT", "/.new", {}, b"x", 404),
                ("PUT", "/sub/.h/c.txt", {}, b"x", 404),
                ("DELETE", "/.hidden", {}, None, 404),
                ("MKCOL", "/.made", {}, None, 404),
                ("PROPPATCH", "/.hidden", {}, PROPSET, 404),
                ("LOCK", "/.hidden", {}, LOCKINFO, 404),
                ("COPY", "/.hidden", {"Destination": "/visible"}, None, 404),
                ("MOVE", "/sub/.h", {"Destination": "/visible"}, None, 404),
                ("COPY", "/a.txt", {"Destination": "/.copy"}, None, 403),
                ("MOVE", "/a.txt", {"Destination": "/sub/.h/a.txt"}, None, 403),
                ("COPY", "/a.txt", {"Destination": "/x/../.hidden"}, None, 403),
                ("MOVE", "/a.txt", {"Destination": "/%2ehidden"}, None, 403),
            ]
            for method, path, headers, body, want in cases:
                status, _, _ = s.request(method, path, headers=headers, body=body)
                self.assertEqual(status, want, (method, path, headers))
            self.assertEqual(snapshot(s.root), before)
            _, _, body = s.request("PROPFIND", "/sub/", headers={"Depth": "1"})
            self.assertEqual(hrefs(body), ["/sub/", "/sub/b.txt"])

    def test_destinations_outside_the_prefix_or_on_another_host_are_refused(self):
        with Server(files={"a.txt": "alpha"}, prefix="/p/") as s:
            host = f"127.0.0.1:{s.port}"
            cases = [
                (f"http://elsewhere.example/p/b.txt", 502),
                (f"http://{host}/b.txt", 502),
                (f"http://{host}/pb.txt", 502),
                ("/other/b.txt", 502),
                ("/p/../b.txt", 502),
                ("/p/missing/b.txt", 409),
            ]
            for method in ("COPY", "MOVE"):
                for destination, want in cases:
                    status, _, _ = s.request(method, "/p/a.txt",
                                             headers={"Destination": destination})
                    self.assertEqual(status, want, (method, destination))
            self.assertEqual(snapshot(s.root), {"a.txt": b"alpha"})
            status, _, _ = s.request("COPY", "/p/a.txt",
                                     headers={"Destination": f"http://{host}/p/b%20c.txt"})
            self.assertEqual(status, 201)
            self.assertEqual((s.root / "b c.txt").read_bytes(), b"alpha")

    def test_links_that_lead_out_are_neither_followed_nor_listed(self):
        outside = Path(tempfile.mkdtemp(prefix="tarnu-outside-"))
        self.addCleanup(shutil.rmtree, outside, True)
        (outside / "secret.txt").write_text("outside")
        with Server(files={"a.txt": "alpha", "in/": None}) as s:
            os.symlink(outside, s.root / "out")
            os.symlink(outside / "secret.txt", s.root / "in" / "s.txt")
            cases = [
                ("PROPFIND", "/out/", {"Depth": "0"}, None),
                ("PUT", "/out/new.txt", {}, b"x"),
                ("MKCOL", "/out/new", {}, None),
                ("COPY", "/in/s.txt", {"Destination": "/copied.txt"}, None),
                ("COPY", "/a.txt", {"Destination": "/out/a.txt"}, None),
                ("MOVE", "/a.txt", {"Destination": "/out/a.txt"}, None),
                ("PROPPATCH", "/in/s.txt", {}, PROPSET),
            ]
            for method, path, headers, body in cases:
                status, _, _ = s.request(method, path, headers=headers, body=body)
                self.assertIn(status, (403, 404), (method, path))
            self.assertEqual(sorted(p.name for p in outside.iterdir()), ["secret.txt"])
            self.assertFalse((s.root / "copied.txt").exists())
            _, _, body = s.request("PROPFIND", "/", headers={"Depth": "1"})
            self.assertEqual(sorted(hrefs(body)), ["/", "/a.txt", "/in/"])
            status, _, body = s.request("COPY", "/in/", headers={"Destination": "/in2/"})
            self.assertEqual(status, 207)
            self.assertIn(b"/in2/s.txt", body)
            self.assertEqual(os.listdir(s.root / "in2"), [])

    def test_a_cross_site_change_is_refused_and_no_preflight_granted(self):
        with Server(files={"a.txt": "alpha"}) as s:
            evil = {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}
            for method in CHANGES:
                status, _, _ = request_for(s, method, "/a.txt", evil)
                self.assertEqual(status, 403, method)
            self.assertEqual(snapshot(s.root), {"a.txt": b"alpha"})
            status, headers, _ = s.request("OPTIONS", "/a.txt", headers={
                "Origin": "http://evil.example", "Access-Control-Request-Method": "PUT"})
            self.assertFalse([h for h in headers if h.startswith("access-control-")])
            self.assertEqual(headers["dav"], ["1, 2"])
            status, _, _ = s.request("PUT", "/a.txt", body=b"same", headers={
                "Origin": f"http://127.0.0.1:{s.port}", "Sec-Fetch-Site": "same-origin"})
            self.assertEqual(status, 204)

    def test_malformed_and_hostile_xml_gets_a_clear_refusal_and_changes_nothing(self):
        laughs = (b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "haha">'
                  b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;">]>'
                  b'<D:propfind xmlns:D="DAV:"><D:prop><D:x>&c;</D:x></D:prop></D:propfind>')
        external = (b'<?xml version="1.0"?><!DOCTYPE p SYSTEM "file:///etc/passwd">'
                    b'<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>')
        deep = b'<D:propfind xmlns:D="DAV:">' + b"<a>" * 10000 + b"</a>" * 10000 + b"</D:propfind>"
        big = (b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
               + b"".join(b"<p%d xmlns='urn:x'>%s</p%d>" % (i, b"v" * 1000, i) for i in range(10000))
               + b"</D:prop></D:set></D:propertyupdate>")
        cases = [
            ("billion laughs", "PROPFIND", laughs, 400, b"document type"),
            ("external entity", "PROPFIND", external, 400, b"document type"),
            ("deep nesting", "PROPFIND", deep, 400, b"nested deeper"),
            ("unclosed", "PROPPATCH", b'<D:propertyupdate xmlns:D="DAV:">', 400, b"malformed"),
            ("prefix bound to nothing", "PROPFIND",
             b'<D:propfind xmlns:D="DAV:"><D:prop><bar:foo xmlns:bar=""/></D:prop></D:propfind>',
             400, b"malformed"),
            ("not a lockinfo", "LOCK", b'<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>',
             400, b"lockinfo"),
        ]
        with Server(files={"a.txt": "alpha"}) as s:
            for what, method, body, want, reason in cases:
                status, _, answer = s.request(method, "/a.txt", body=body, headers={"Depth": "0"})
                self.assertEqual(status, want, what)
                self.assertIn(reason, answer, what)
            # 10 MB of properties: refused from its declared length, before a byte is read.
            answer = s.raw(b"PROPPATCH /a.txt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                           % (s.port, len(big)))
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
            self.assertIn(b"too large", answer)
            self.assertEqual(os.listxattr(s.root / "a.txt"), [])
            self.assertEqual(snapshot(s.root), {"a.txt": b"alpha"})
            self.assertEqual(s.request("GET", "/a.txt")[0], 200)

    def test_overwrite_decides_whether_a_destination_is_replaced(self):
        for method in ("COPY", "MOVE"):
            cases = [
                ("F onto a file", "/b.txt", "F", 412, {"a.txt": b"alpha", "b.txt": b"beta"}),
                ("T onto a file", "/b.txt", "T", 204, {"b.txt": b"alpha"}),
                ("F onto a folder", "/d", "F", 412, {"a.txt": b"alpha", "b.txt": b"beta"}),
                ("T onto a folder", "/d", "T", 204, {"b.txt": b"beta", "d": b"alpha"}),
                ("F onto nothing", "/c.txt", "F", 201, {"b.txt": b"beta", "c.txt": b"alpha"}),
                ("bad value", "/c.txt", "x", 400, {"a.txt": b"alpha", "b.txt": b"beta"}),
            ]
            for what, dest, overwrite, want, tree in cases:
                files = {"a.txt": "alpha", "b.txt": "beta", "d/inner.txt": "i"}
                with self.subTest(method=method, case=what), Server(files=files) as s:
                    status, _, _ = s.request(method, "/a.txt", headers={
                        "Destination": dest, "Overwrite": overwrite})
                    self.assertEqual(status, want)
                    if method == "COPY" and want in (201, 204):
                        tree = dict(tree, **{"a.txt": b"alpha"})
                    got = {k: v for k, v in snapshot(s.root).items()
                           if not k.startswith("d/") or k == "d/"}
                    if "d" not in tree:
                        tree = dict(tree, **{"d/": None})
                    self.assertEqual(got, tree)

    def test_conditions_on_tags_and_tokens(self):
        with Server(files={"a.txt": "alpha"}) as s:
            _, headers, _ = s.request("GET", "/a.txt")
            tag = headers["etag"][0]
            _, _, body = s.request("PROPFIND", "/a.txt", headers={"Depth": "0"}, body=(
                b'<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>'))
            self.assertEqual(ET.fromstring(body).find(f".//{DAV}getetag").text, tag)
            self.assertEqual(s.request("HEAD", "/a.txt")[1]["etag"], [tag])
            self.assertEqual(s.request("GET", "/a.txt", headers={"If-None-Match": tag})[0], 304)
            cases = [
                ("PUT", {"If-Match": '"wrong"'}, 412),
                ("PUT", {"If-None-Match": "*"}, 412),
                ("PUT", {"If": '(["wrong"])'}, 412),
                ("PUT", {"If": "(<urn:uuid:11111111-1111-4111-8111-111111111111>)"}, 412),
                ("PUT", {"If": "(<urn:uuid:1> "}, 400),
                ("DELETE", {"If-Match": '"wrong"'}, 412),
                ("DELETE", {"If": '(Not ["%s"])' % tag.strip('"')}, 412),
            ]
            for method, headers, want in cases:
                status, _, _ = s.request(method, "/a.txt", headers=headers, body=b"changed")
                self.assertEqual(status, want, headers)
            self.assertEqual((s.root / "a.txt").read_bytes(), b"alpha")
            status, headers, _ = s.request("PUT", "/a.txt", body=b"alphA",
                                           headers={"If": f"([{tag}])", "If-Match": tag})
            self.assertEqual(status, 204)
            # Same size, same second: the tag still changes.
            self.assertNotEqual(headers["etag"], [tag])
            self.assertEqual(s.request("GET", "/a.txt", headers={"If-None-Match": tag})[0], 200)
            status, _, _ = s.request("PUT", "/n.txt", body=b"n", headers={"If-None-Match": "*"})
            self.assertEqual(status, 201)

    def test_a_lock_holds_against_other_clients_and_the_page(self):
        boundary = "b0undary"
        upload = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                  f"filename=\"a.txt\"\r\n\r\npage\r\n--{boundary}--\r\n").encode()
        with Server(files={"d/a.txt": "alpha"}) as s:
            status, headers, _ = s.request("LOCK", "/d/", body=LOCKINFO,
                                           headers={"Depth": "infinity", "Timeout": "Second-600"})
            self.assertEqual(status, 200)
            token = headers["lock-token"][0]
            cases = [
                ("PUT", "/d/a.txt", {}, b"x"),
                ("PUT", "/d/a.txt", {"If": "(<urn:uuid:22222222-2222-4222-8222-222222222222>) "
                                           "(Not <DAV:no-lock>)"}, b"x"),
                ("DELETE", "/d/a.txt", {}, None),
                ("MOVE", "/d/a.txt", {"Destination": "/moved.txt"}, None),
                ("MKCOL", "/d/new", {}, None),
                ("DELETE", "/d/", {}, None),
                ("POST", "/rpc", {"Content-Type": "application/json"},
                 b'{"call":"rm","args":["/d/a.txt"]}'),
                ("POST", "/rpc", {"Content-Type": "application/json"},
                 b'{"call":"mv","args":["/d","/e"]}'),
                ("POST", "/post", {"Content-Type": f"multipart/form-data; boundary={boundary}",
                                   "tarnu-path": "/d/a.txt"}, upload),
            ]
            for method, path, headers, body in cases:
                status, _, _ = s.request(method, path, headers=headers, body=body)
                self.assertIn(status, (423, 500), (method, path, headers))
            self.assertEqual(snapshot(s.root), {"d/": None, "d/a.txt": b"alpha"})
            status, _, _ = s.request("PUT", "/d/a.txt", body=b"mine", headers={"If": f"({token})"})
            self.assertEqual(status, 204)
            status, _, _ = s.request("UNLOCK", "/d/a.txt", headers={"Lock-Token": token})
            self.assertEqual(status, 204)
            status, _, _ = s.request("DELETE", "/d/")
            self.assertEqual(status, 204)
            self.assertFalse((s.root / "d").exists())

    def test_the_lock_folder_is_reached_by_no_road(self):
        """Even with hidden files shown, and through a link to it: every method, Destination,
        listing, archive, rpc and upload; the lock it holds stays."""
        boundary = "b0undary"
        with Server(files={"a.txt": "alpha"}, args=["-k=false"]) as s:
            status, headers, _ = s.request("LOCK", "/a.txt", body=LOCKINFO)
            self.assertEqual(status, 200)
            token = headers["lock-token"][0]
            files = os.listdir(s.root / LOCKS)
            self.assertEqual(len([f for f in files if f.endswith(".lock")]), 1, files)
            os.symlink(LOCKS, s.root / "door")
            lock_file = next(f for f in files if f.endswith(".lock"))
            before = {f: (s.root / LOCKS / f).read_bytes() for f in files}
            _, _, found = s.request("PROPFIND", "/door/", headers={"Depth": "1"})
            self.assertNotIn(b".lock", found)
            # ("/door/" itself names the link, which lies in the share.)
            for path in (f"/{LOCKS}/", f"/{LOCKS}/{lock_file}", f"/door/{lock_file}"):
                for method, headers, body in [
                        ("GET", {}, None), ("PROPFIND", {"Depth": "1"}, None),
                        ("PUT", {}, b"x"), ("DELETE", {}, None), ("MKCOL", {}, None),
                        ("PROPPATCH", {}, PROPSET), ("LOCK", {}, LOCKINFO),
                        ("MOVE", {"Destination": "/taken"}, None),
                        ("COPY", {"Destination": "/taken"}, None)]:
                    with self.subTest(method=method, path=path):
                        status, _, data = s.request(method, path, headers=headers, body=body)
                        self.assertIn(status, (403, 404, 409))
                        self.assertNotIn(b"urn:uuid", data)
            for method in ("MOVE", "COPY"):
                for target in (f"/{LOCKS}/x.lock", f"/{LOCKS}", "/door/x.lock"):
                    status, _, _ = s.request(method, "/a.txt", headers={
                        "Destination": target, "If": f"({token})"})
                    self.assertIn(status, (403, 404, 409), (method, target))
            _, _, listing = s.request("GET", "/")
            self.assertNotIn(LOCKS.encode(), listing)
            _, _, found = s.request("PROPFIND", "/", headers={"Depth": "1"})
            self.assertNotIn(LOCKS.encode(), found)
            _, _, archive = s.request("GET", "/zip?zipPath=/&zipName=all")
            self.assertNotIn(LOCKS.encode(), archive)
            self.assertNotIn(b"urn:uuid", archive)
            for call_ in ({"call": "rm", "args": [f"/{LOCKS}"]},
                          {"call": "mv", "args": [f"/{LOCKS}", "/taken"]},
                          {"call": "mkdirp", "args": [f"/{LOCKS}/x"]}):
                status, _, _ = s.request("POST", "/rpc", body=json.dumps(call_).encode(),
                                         headers={"Content-Type": "application/json"})
                self.assertEqual(status, 404, call_)  # refused as a missing path is
            upload = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                      f"filename=\"x.lock\"\r\n\r\npage\r\n--{boundary}--\r\n").encode()
            status, _, _ = s.request("POST", "/post", body=upload, headers={
                "Content-Type": f"multipart/form-data; boundary={boundary}",
                "tarnu-path": f"/{LOCKS}/x.lock"})
            self.assertNotEqual(status, 200)
            self.assertEqual({f: (s.root / LOCKS / f).read_bytes()
                              for f in os.listdir(s.root / LOCKS)}, before)
            self.assertFalse((s.root / "taken").exists())
            status, _, _ = s.request("PUT", "/a.txt", body=b"mine", headers={"If": f"({token})"})
            self.assertEqual(status, 204)

    def test_locks_outlive_a_restart_of_the_server_and_end_with_their_timeout(self):
        share = Path(tempfile.mkdtemp(prefix="tarnu-locks-"))
        self.addCleanup(shutil.rmtree, share, True)
        (share / "a.txt").write_bytes(b"alpha")
        with Server(root=share) as s:
            status, headers, _ = s.request("LOCK", "/a.txt", body=LOCKINFO,
                                           headers={"Timeout": "Second-600"})
            self.assertEqual(status, 200)
            token = headers["lock-token"][0]
        with Server(root=share) as s:
            status, _, _ = s.request("PUT", "/a.txt", body=b"x")
            self.assertEqual(status, 423)
            # Its end as the file says it: the time a crashed server's lock would reach.
            lock_file = next((share / LOCKS).glob("*.lock"))
            record = json.loads(lock_file.read_text())
            self.assertEqual(record["token"], token.strip("<>"))
            self.assertEqual(record["seconds"], 600)
            record["expires_ms"] = 1000
            lock_file.write_text(json.dumps(record))
            status, _, _ = s.request("PUT", "/a.txt", body=b"x")
            self.assertEqual(status, 204)
            self.assertEqual((share / "a.txt").read_bytes(), b"x")
            self.assertFalse(lock_file.exists())

    def test_propfind_depths_and_a_large_folder_in_pieces(self):
        files = {f"big/f{i:05d} #%.txt": "x" * (i % 7) for i in range(3000)}
        with Server(files=files) as s:
            status, _, body = s.request("PROPFIND", "/big/")
            self.assertEqual(status, 403)
            self.assertIn(b"propfind-finite-depth", body)
            status, headers, body = s.request("PROPFIND", "/big/", headers={"Depth": "1"})
            self.assertEqual(status, 207)
            self.assertEqual(headers.get("transfer-encoding"), ["chunked"])
            root = ET.fromstring(body)
            names = sorted(h.text for h in root.iter(DAV + "href"))
            self.assertEqual(len(names), 3001)
            self.assertIn("/big/f00007%20%23%25.txt", names)
            sizes = {r.find(DAV + "href").text: r.find(f".//{DAV}getcontentlength")
                     for r in root.iter(DAV + "response")}
            self.assertEqual(sizes["/big/f00013%20%23%25.txt"].text, "6")
            _, _, body = s.request("PROPFIND", "/big/", headers={"Depth": "0"}, body=(
                b'<D:propfind xmlns:D="DAV:"><D:prop><D:quota-available-bytes/>'
                b'<D:quota-used-bytes/><D:nothing/></D:prop></D:propfind>'))
            stats = ET.fromstring(body).findall(f".//{DAV}propstat")
            found = stats[0].find(f"{DAV}prop/{DAV}quota-available-bytes")
            self.assertGreater(int(found.text), 0)
            self.assertIn("404", stats[1].find(DAV + "status").text)

    def test_put_stores_a_body_of_any_size_whole_and_a_cut_one_leaves_nothing(self):
        piece = 256 * 1024  # a body up to this size is read whole before it is written
        with Server(files={"keep.txt": "old"}) as s:
            for size in (0, 1, piece - 1, piece, piece + 1, 3 * piece + 5):
                with self.subTest(size=size):
                    data = os.urandom(size)
                    self.assertEqual(s.request("PUT", f"/p{size}.bin", body=data)[0], 201)
                    self.assertEqual((s.root / f"p{size}.bin").read_bytes(), data)
            conn = s.connection()
            self.addCleanup(conn.close)
            conn.request("PUT", "/chunked.bin", body=iter([b"hel", b"lo"]), encode_chunked=True,
                         headers={"Transfer-Encoding": "chunked"})
            answer = conn.getresponse()
            answer.read()
            self.assertEqual(answer.status, 201)
            self.assertEqual((s.root / "chunked.bin").read_bytes(), b"hello")
            host = f"Host: 127.0.0.1:{s.port}\r\n".encode()
            before = snapshot(s.root)
            for path, declared, sent in (("/new.bin", 1000, 10), ("/keep.txt", 1000, 10),
                                         ("/keep.txt", 3 * piece, piece + 7)):
                with self.subTest(path=path, declared=declared):
                    answer = s.raw(f"PUT {path} HTTP/1.1\r\n".encode() + host +
                                   f"Content-Length: {declared}\r\n\r\n".encode() + b"x" * sent)
                    self.assertNotIn(b" 201 ", answer)
                    self.assertNotIn(b" 204 ", answer)
                    wait_until(lambda: snapshot(s.root) == before,
                               "the cut PUT's temporary file gone, the tree as it was")

    def test_dead_properties_travel_with_the_file(self):
        with Server(files={"a.txt": "alpha"}) as s:
            status, _, _ = s.request("PROPPATCH", "/a.txt", body=PROPSET)
            self.assertEqual(status, 207)
            self.assertEqual(s.request("COPY", "/a.txt", headers={"Destination": "/b.txt"})[0], 201)
            self.assertEqual(s.request("MOVE", "/b.txt", headers={"Destination": "/c.txt"})[0], 201)
            self.assertEqual(s.request("PUT", "/c.txt", body=b"new bytes")[0], 204)
            _, _, body = s.request("PROPFIND", "/c.txt", headers={"Depth": "0"})
            self.assertEqual(ET.fromstring(body).find(".//{urn:z}colour").text, "blue")
            status, _, body = s.request("PROPPATCH", "/a.txt", body=(
                b'<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag>'
                b'<Q:q xmlns:Q="urn:q">1</Q:q></D:prop></D:set></D:propertyupdate>'))
            codes = sorted(s.text for s in ET.fromstring(body).iter(DAV + "status"))
            self.assertEqual(codes, ["HTTP/1.1 403 Forbidden", "HTTP/1.1 424 Failed Dependency"])
            self.assertNotIn("user.dav.urn:q q", os.listxattr(s.root / "a.txt"))

    def test_an_unclean_path_is_served_at_its_clean_form_not_redirected(self):
        with Server(files={"a.txt": "alpha"}) as s:
            conn = s.connection()
            cases = [("PUT", "/./co:lon.txt", b"c", 201), ("PROPFIND", "/sub/../a.txt", None, 207),
                     ("MKCOL", "/d//e/../f", None, 409), ("DELETE", "//", None, 403),
                     ("GET", "/./co:lon.txt", None, 301)]
            for method, path, body, want in cases:
                status, _, _ = s.request(method, path, body=body, conn=conn,
                                         headers={"Depth": "0"})
                self.assertEqual(status, want, (method, path))
            conn.close()
            self.assertEqual(snapshot(s.root), {"a.txt": b"alpha", "co:lon.txt": b"c"})

    def test_dav_off_leaves_only_reading(self):
        with Server(files={"a.txt": "alpha"}, args=["-dav=false"]) as s:
            for method in ["PROPFIND"] + CHANGES:
                status, _, _ = request_for(s, method, "/a.txt")
                self.assertEqual(status, 405, method)
            status, headers, _ = s.request("OPTIONS", "/a.txt")
            self.assertNotIn("dav", headers)
            self.assertEqual(snapshot(s.root), {"a.txt": b"alpha"})


ODD_TREE = {
    "plain.txt": b"plain",
    "with space.txt": b"space",
    "hash#tag.txt": b"hash",
    "per%cent.txt": b"percent",
    "co:lon.txt": b"colon",
    "caf\u00e9 \u65e5\u672c.txt": "non-ascii".encode(),
    "deep/er/binary.bin": bytes(range(256)) * 300,
    "empty folder/": None,
}


@unittest.skipUnless(shutil.which("rclone"), "rclone is not installed (scripts/setup.sh --test)")
class Rclone(unittest.TestCase):
    """rclone's webdav remote copies, syncs and checks both ways; trees compared byte for byte."""

    def rclone(self, s, *args, auth=None):
        env = dict(os.environ, RCLONE_CONFIG_TARNU_TYPE="webdav",
                   RCLONE_CONFIG_TARNU_URL=s.url(s.prefix), RCLONE_CONFIG_TARNU_VENDOR="other")
        if auth:
            env["RCLONE_CONFIG_TARNU_USER"] = auth[0]
            env["RCLONE_CONFIG_TARNU_PASS"] = subprocess.run(
                ["rclone", "obscure", auth[1]], capture_output=True, text=True, check=True
            ).stdout.strip()
        command = list(args[:1])
        if args[0] in ("copy", "sync"):
            command.append("--create-empty-src-dirs")
        done = subprocess.run(["rclone", "--config", os.devnull] + command + list(args[1:]),
                              capture_output=True, text=True, env=env, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def assertSameTree(self, a, b):
        self.assertEqual(snapshot(a), snapshot(b))
        cmp = filecmp.dircmp(a, b)
        self.assertEqual((cmp.left_only, cmp.right_only, cmp.diff_files), ([], [], []))

    def test_copy_sync_and_check_both_ways(self):
        for what, args, auth, prefix in [("plain", [], None, None),
                                         ("account", ["-auth", None], ALICE, "/share/")]:
            args = [str(accounts_file(self)) if a is None else a for a in args]
            local = Path(tempfile.mkdtemp(prefix="tarnu-rclone-"))
            self.addCleanup(shutil.rmtree, local, True)
            make_tree(local / "up", ODD_TREE)
            with self.subTest(what), Server(args=args, prefix=prefix) as s:
                self.rclone(s, "copy", str(local / "up"), "tarnu:", auth=auth)
                self.assertSameTree(local / "up", s.root)
                self.rclone(s, "check", str(local / "up"), "tarnu:", auth=auth)
                self.rclone(s, "copy", "tarnu:", str(local / "down"), auth=auth)
                self.assertSameTree(s.root, local / "down")
                # A change on each side, then sync each way.
                (local / "up" / "with space.txt").write_bytes(b"changed locally")
                (local / "up" / "plain.txt").unlink()
                self.rclone(s, "sync", str(local / "up"), "tarnu:", auth=auth)
                self.assertSameTree(local / "up", s.root)
                (s.root / "hash#tag.txt").write_bytes(b"changed on the server")
                self.rclone(s, "sync", "tarnu:", str(local / "down"), auth=auth)
                self.assertSameTree(s.root, local / "down")
                self.rclone(s, "check", "tarnu:", str(local / "down"), auth=auth)

    @unittest.skipUnless(os.path.exists("/dev/fuse") and (shutil.which("fusermount3")
                                                       or shutil.which("fusermount")),
                         "no FUSE here (/dev/fuse and fuse3's fusermount3 are needed)")
    def test_rclone_mount_reads_and_writes_the_share(self):
        mnt = Path(tempfile.mkdtemp(prefix="tarnu-mount-"))
        self.addCleanup(shutil.rmtree, mnt, True)
        local = Path(tempfile.mkdtemp(prefix="tarnu-mount-src-"))
        self.addCleanup(shutil.rmtree, local, True)
        make_tree(local, ODD_TREE)
        with Server(files={"there.txt": "from the server"}) as s:
            env = dict(os.environ, RCLONE_CONFIG_TARNU_TYPE="webdav",
                       RCLONE_CONFIG_TARNU_URL=s.url(s.prefix), RCLONE_CONFIG_TARNU_VENDOR="other")
            mount = subprocess.Popen(["rclone", "--config", os.devnull, "mount", "tarnu:", str(mnt),
                                      "--vfs-cache-mode", "writes", "--dir-cache-time", "0s"],
                                     env=env, stderr=subprocess.PIPE, text=True)
            unmount = shutil.which("fusermount3") or shutil.which("fusermount")
            try:
                mounted = wait_until(lambda: os.path.ismount(mnt) or mount.poll() is not None,
                                     "the mount")
                if not os.path.ismount(mnt):
                    self.skipTest("FUSE mounts are not allowed here: " + mount.stderr.read()[-300:])
                self.assertTrue(mounted)
                self.assertEqual((mnt / "there.txt").read_bytes(), b"from the server")
                shutil.copytree(local, mnt, dirs_exist_ok=True)
                # Written back once each file is closed; wait for the share to hold them all.
                wait_until(lambda: snapshot(s.root) == dict(snapshot(local), **{
                    "there.txt": b"from the server"}), lambda: f"the share: {snapshot(s.root)}")
            finally:
                subprocess.run([unmount, "-u", str(mnt)], capture_output=True)
                mount.wait(30)
                mount.stderr.close()


if __name__ == "__main__":
    unittest.main()
