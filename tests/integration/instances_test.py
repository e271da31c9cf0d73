"""Two instances over one folder behind nginx (an upstream of both, round-robin, all on
loopback): they act as one. Uploads of one name through both leave the last complete one, never
a torn or mixed file; a rename, removal or replacement through one is seen at once through the
other, whose small-file cache included; an archive through one while the other changes the
folder comes out whole, each entry as it was or as it became; a WebDAV lock taken through one
holds through the other; a resumable upload begun through one goes on and ends through the
other."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

from harness import DEADLINE, Server, free_port, wait_until
from resumable_test import Client, append, call, content, create, draft, offset_of, staged
from shutdown_test import Peer, files_below, temporaries
from stress import multipart, pattern, request_bytes, zip_entries

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 512; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    upstream tarnu {{
        server 127.0.0.1:{first};
        server 127.0.0.1:{second};
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 0;
        proxy_request_buffering off;
        proxy_buffering off;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Host $http_host;
        location / {{
            proxy_pass http://tarnu;
            add_header X-Upstream $upstream_addr always;
        }}
    }}
}}
"""


class Balancer:
    """nginx as a process of the test, with a configuration of its own in a temporary folder."""

    def __init__(self, ports):
        self.ports = ports

    def start(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tarnu-nginx-"))
        self.port = free_port()
        conf = self.dir / "nginx.conf"
        conf.write_text(CONFIG.format(dir=self.dir, port=self.port, first=self.ports[0],
                                      second=self.ports[1]))
        self.proc = subprocess.Popen([NGINX, "-p", str(self.dir), "-c", str(conf),
                                      "-e", str(self.dir / "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def answers():
            if self.proc.poll() is not None:
                raise RuntimeError("nginx exited: " + self.proc.stderr.read().decode())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(answers, "nginx to listen")
        return self

    def stop(self):
        self.proc.terminate()
        self.proc.wait(DEADLINE)
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@unittest.skipUnless(os.path.exists(NGINX), "nginx is not installed (scripts/setup.sh --test)")
class TwoInstances(unittest.TestCase):
    FILES = {}

    def setUp(self):
        self.share = Path(tempfile.mkdtemp(prefix="tarnu-shared-"))
        self.addCleanup(shutil.rmtree, self.share, True)
        self.a = Server(files=self.FILES, root=self.share).start()
        self.addCleanup(self.a.stop)
        self.b = Server(root=self.share).start()
        self.addCleanup(self.b.stop)
        self.lb = Balancer([self.a.port, self.b.port]).start()
        self.addCleanup(self.lb.stop)
        self.ports = {f"127.0.0.1:{self.a.port}", f"127.0.0.1:{self.b.port}"}

    def through_balancer(self, method, path, headers=None, body=None):
        """(status, body, the instance that answered)"""
        status, hdrs, data = self.a.request(method, path, headers=headers, body=body,
                                            conn=self.balancer_connection())
        return status, data, hdrs.get("x-upstream", [None])[0]

    def balancer_connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.lb.port, timeout=30)


class Uploads(TwoInstances):
    FILES = {"same.bin": b"before\n"}

    def test_concurrent_uploads_of_one_name_leave_one_whole_upload(self):
        contents = [pattern(f"writer{i}", 1 << 20) for i in range(8)]
        answers = [None] * len(contents)

        def send(i):
            ctype, body = multipart(contents[i])
            answers[i] = self.through_balancer("POST", "/post", {"Content-Type": ctype,
                                                                 "tarnu-path": "/same.bin"}, body)
        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(contents))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([(st, body) for st, body, _ in answers], [(200, b"ok")] * len(contents))
        self.assertEqual({up for _, _, up in answers}, self.ports)  # both instances took some
        self.assertIn((self.share / "same.bin").read_bytes(), contents)
        self.assertEqual(temporaries(self.share), [])

    def test_of_two_uploads_under_way_at_once_the_last_to_complete_wins(self):
        for completes_last in (0, 1):
            with self.subTest(completes_last=completes_last):
                contents = [pattern(f"first{completes_last}", 2 << 20),
                            pattern(f"second{completes_last}", 2 << 20)]
                peers, bodies = [], []
                try:
                    for content in contents:
                        ctype, body = multipart(content)
                        peer = Peer(self.lb.port)
                        peer.send(request_bytes("POST", "/post", {
                            "Content-Type": ctype, "tarnu-path": "/same.bin",
                            "Content-Length": str(len(body))}))
                        peer.send(body[: len(body) // 2])
                        peers.append(peer)
                        bodies.append(body)
                    # Both under way: each instance holds its temporary file beside the other's.
                    wait_until(lambda: len(temporaries(self.share)) == 2, "two uploads under way")
                    upstreams = []
                    for i in (1 - completes_last, completes_last):
                        peers[i].send(bodies[i][len(bodies[i]) // 2:])
                        status, headers, body, whole = peers[i].response()
                        self.assertEqual((status, body, whole), (200, b"ok", True))
                        upstreams.append(headers["x-upstream"])
                        # Complete at once, whatever the other is doing.
                        self.assertEqual((self.share / "same.bin").read_bytes(), contents[i])
                    self.assertEqual(set(upstreams), self.ports)
                finally:
                    for peer in peers:
                        peer.close()
                self.assertEqual((self.share / "same.bin").read_bytes(), contents[completes_last])
                self.assertEqual(temporaries(self.share), [])


def rpc(server, call, *args):
    status, _, body = server.request("POST", "/rpc", headers={"Content-Type": "application/json"},
                                     body=json.dumps({"call": call, "args": list(args)}).encode())
    return status, body


class ChangesSeenAtOnce(TwoInstances):
    # Small files, which the delivering instance keeps in its cache once they have settled.
    FILES = {f"{name}.txt": f"{name} before\n" for name in
             ("renamed", "removed", "replaced", "rewritten", "moved")}
    FILES["into/"] = None

    def rewrite_in_place(self, path, content):
        """Same file, same size, same modification time: only the change time tells."""
        st = path.stat()
        with open(path, "r+b") as f:
            f.write(content)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    def test_a_change_through_one_instance_shows_through_the_other_at_once(self):
        ctype, replacement = multipart(b"replaced AFTER\n")
        cases = [  # (name, change through A or on the disk, {path: content B must answer})
            ("renamed", lambda: rpc(self.a, "mv", "/renamed.txt", "/renamed-now.txt"),
             {"/renamed.txt": None, "/renamed-now.txt": b"renamed before\n"}),
            ("removed", lambda: rpc(self.a, "rm", "/removed.txt"), {"/removed.txt": None}),
            ("replaced", lambda: self.a.request("POST", "/post", body=replacement, headers={
                "Content-Type": ctype, "tarnu-path": "/replaced.txt"})[::2],
             {"/replaced.txt": b"replaced AFTER\n"}),
            ("rewritten", lambda: (self.rewrite_in_place(self.share / "rewritten.txt",
                                                         b"REWRITTEN"), (200, b"ok"))[1],
             {"/rewritten.txt": b"REWRITTEN before\n"}),
            ("moved", lambda: rpc(self.a, "mv", "/moved.txt", "/into/moved.txt"),
             {"/moved.txt": None, "/into/moved.txt": b"moved before\n"}),
        ]
        # The cache takes only files that changed more than a second before they are read.
        wait_until(lambda: all(time.time() - (self.share / f"{name}.txt").stat().st_ctime > 1.5
                               for name, _, _ in cases), "the files to settle")
        conn = self.b.connection()
        try:
            for name, _, _ in cases:
                for _ in range(2):  # read, then answered from the cache
                    self.assertEqual(self.b.request("GET", f"/{name}.txt", conn=conn)[::2],
                                     (200, f"{name} before\n".encode()))
            for name, change, seen in cases:
                with self.subTest(name=name):
                    self.assertEqual(change(), (200, b"ok"))
                    for path, content in seen.items():
                        status, _, body = self.b.request("GET", path, conn=conn)
                        if content is None:
                            self.assertEqual(status, 404, path)
                        else:
                            self.assertEqual((status, body), (200, content), path)
        finally:
            conn.close()
        # And through the balancer, whichever instance answers.
        for _ in range(2):
            self.assertEqual(self.through_balancer("GET", "/renamed.txt")[0], 404)
            self.assertEqual(self.through_balancer("GET", "/renamed-now.txt")[:2],
                             (200, b"renamed before\n"))


class ArchiveWhileChanging(TwoInstances):
    FILES = {f"pack/f{i:02}.bin": pattern(f"old{i}", 512 << 10) for i in range(12)}

    def test_an_archive_through_one_while_the_other_replaces_and_adds_comes_out_whole(self):
        old = {f"f{i:02}.bin": pattern(f"old{i}", 512 << 10) for i in range(12)}
        new = {f"f{i:02}.bin": pattern(f"new{i}", 300 << 10) for i in range(12)}
        peer = Peer(self.a.port)
        try:
            peer.send(request_bytes("GET", "/zip?zipPath=/pack&zipName=pack"))
            wait_until(lambda: self.a.backed_up(peer), "the archive under way")
            # Through the other instance: every file replaced, one added.
            for name, content in list(new.items()) + [("added.bin", b"added\n")]:
                ctype, body = multipart(content)
                status, _, answer = self.b.request("POST", "/post", body=body, headers={
                    "Content-Type": ctype, "tarnu-path": f"/pack/{name}"})
                self.assertEqual((status, answer), (200, b"ok"))
            status, _, archive, whole = peer.response()
        finally:
            peer.close()
        self.assertEqual((status, whole), (200, True))
        entries = zip_entries(archive)  # every CRC checked
        self.assertEqual(set(entries) - {"added.bin"}, set(old))
        for name, data in entries.items():
            if name == "added.bin":
                self.assertEqual(data, b"added\n")
            else:
                self.assertIn(data, (old[name], new[name]), name)
        # The first entries had gone out before the changes; the folder now holds the new.
        self.assertEqual(entries["f00.bin"], old["f00.bin"])
        self.assertEqual({k: v for k, v in files_below(self.share).items()},
                         {**{f"pack/{k}": v for k, v in new.items()}, "pack/added.bin": b"added\n"})


LOCKINFO = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
            b'</D:lockscope><D:locktype><D:write/></D:locktype>'
            b'<D:owner><D:href>mailto:a@example.org</D:href></D:owner></D:lockinfo>')
DISCOVERY = (b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/>'
             b'</D:prop></D:propfind>')
DAV = "{DAV:}"
SERVERS_OWN = (".tarnu-locks/", ".tarnu-uploads/")  # the folders the servers keep for themselves


def shared_files(root):
    """files_below without the servers' own folders."""
    return {k: v for k, v in files_below(root).items() if not k.startswith(SERVERS_OWN)}


class Locks(TwoInstances):
    """WebDAV locks live with the share: taken through one instance, they hold through the
    other, show in its lock discovery, and are released through either."""
    FILES = {"d/a.txt": b"alpha", "d/b.txt": b"beta"}

    def test_a_lock_taken_through_one_instance_holds_through_the_other(self):
        status, headers, body = self.a.request("LOCK", "/d/", body=LOCKINFO, headers={
            "Depth": "infinity", "Timeout": "Second-600"})
        self.assertEqual(status, 200, body)
        token = headers["lock-token"][0]
        held = {"If": f"({token})"}
        rpc = {"Content-Type": "application/json"}
        ctype, upload = multipart(b"page")
        refused = [
            ("PUT", "/d/a.txt", {}, b"new"),
            ("PUT", "/d/c.txt", {}, b"new"),
            ("DELETE", "/d/b.txt", {}, None),
            ("DELETE", "/d/", {}, None),
            ("MOVE", "/d/a.txt", {"Destination": "/moved.txt"}, None),
            ("COPY", "/d/b.txt", {"Destination": "/d/a.txt"}, None),
            ("MKCOL", "/d/new", {}, None),
            ("LOCK", "/d/a.txt", {}, LOCKINFO),
            ("POST", "/rpc", rpc, json.dumps({"call": "rm", "args": ["/d/b.txt"]}).encode()),
            ("POST", "/rpc", rpc, json.dumps({"call": "mv", "args": ["/d", "/e"]}).encode()),
            ("POST", "/rpc", rpc, json.dumps({"call": "mkdirp", "args": ["/d/x"]}).encode()),
            ("POST", "/post", {"Content-Type": ctype, "tarnu-path": "/d/a.txt"}, upload),
            ("POST", "/d/a.txt", {"Upload-Draft-Interop-Version": "10", "Upload-Complete": "?1"},
             b"resumable"),
        ]
        for method, path, headers, body in refused:
            with self.subTest("through the other instance", method=method, path=path):
                status, _, _ = self.b.request(method, path, headers=headers, body=body)
                self.assertEqual(status, 423)
        self.assertEqual(shared_files(self.share), {"d/a.txt": b"alpha", "d/b.txt": b"beta"})

        # The other instance shows the lock in its discovery.
        status, _, body = self.b.request("PROPFIND", "/d/a.txt", body=DISCOVERY,
                                         headers={"Depth": "0"})
        self.assertEqual(status, 207)
        active = ET.fromstring(body).findall(f".//{DAV}activelock")
        self.assertEqual(len(active), 1, body)
        self.assertEqual(active[0].find(f"{DAV}locktoken/{DAV}href").text, token.strip("<>"))
        self.assertTrue(active[0].find(f"{DAV}lockroot/{DAV}href").text.endswith("/d"), body)
        self.assertIn(b"mailto:a@example.org", body)

        # With the token, the other instance lets the lock's holder change what it covers.
        accepted = [
            ("PUT", "/d/a.txt", {**held}, b"new", 204),
            ("DELETE", "/d/b.txt", {**held}, None, 204),
            ("MOVE", "/d/a.txt", {"Destination": "/d/moved.txt", **held}, None, 201),
        ]
        for method, path, headers, body, expected in accepted:
            with self.subTest("with the token", method=method, path=path):
                status, _, _ = self.b.request(method, path, headers=headers, body=body)
                self.assertEqual(status, expected)
        self.assertEqual(shared_files(self.share), {"d/moved.txt": b"new"})

        # Released through the other instance: free for the first, rpc included.
        status, _, _ = self.b.request("UNLOCK", "/d/moved.txt", headers={"Lock-Token": token})
        self.assertEqual(status, 204)
        status, _, _ = self.a.request("PUT", "/d/moved.txt", body=b"free")
        self.assertEqual(status, 204)
        status, _, _ = self.a.request("POST", "/rpc", headers=rpc, body=json.dumps(
            {"call": "mv", "args": ["/d/moved.txt", "/d/done.txt"]}).encode())
        self.assertEqual(status, 200)
        self.assertEqual(shared_files(self.share), {"d/done.txt": b"free"})
        status, _, _ = self.a.request("UNLOCK", "/d/", headers={"Lock-Token": token})
        self.assertEqual(status, 409)  # gone for both

    def test_two_instances_never_grant_conflicting_locks(self):
        """Exclusive locks on one file asked through both instances at once: exactly one is
        granted."""
        answers = []

        def ask(server):
            status, headers, _ = server.request("LOCK", "/d/a.txt", body=LOCKINFO)
            answers.append((status, headers.get("lock-token", [None])[0]))
        for _ in range(5):
            answers.clear()
            threads = [threading.Thread(target=ask, args=(srv,))
                       for srv in (self.a, self.b, self.a, self.b)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(sorted(st for st, _ in answers), [200, 423, 423, 423], answers)
            token = next(tok for st, tok in answers if st == 200)
            status, _, _ = self.b.request("UNLOCK", "/d/a.txt", headers={"Lock-Token": token})
            self.assertEqual(status, 204)


TUS = {"Tus-Resumable": "1.0.0"}
TUS_APPEND = {**TUS, "Content-Type": "application/offset+octet-stream"}


class ResumableUploads(TwoInstances):
    """The upload's record and partial file in the shared folder are its whole state: any
    instance takes it up where another left it."""

    def begin(self, server, protocol, path, first, total):
        """Creates an upload through `server` with `first` as its first bytes; its address."""
        if protocol == "draft":
            a = create(server, path, first, extra={"Upload-Length": str(total)})
            self.assertEqual((a.status, a.get("upload-offset")), (201, str(len(first))), a)
            return a.get("location")
        a = call(server, "POST", path, {**TUS, "Upload-Length": str(total)})
        self.assertEqual(a.status, 201, a)
        where = a.get("location")
        b = call(server, "PATCH", where, {**TUS_APPEND, "Upload-Offset": "0"}, first)
        self.assertEqual((b.status, b.get("upload-offset")), (204, str(len(first))), b)
        return where

    def offset(self, server, protocol, where):
        a = offset_of(server, where) if protocol == "draft" else call(server, "HEAD", where, TUS)
        self.assertEqual(a.status, 204 if protocol == "draft" else 200, a)
        return int(a.get("upload-offset"))

    def finish(self, server, protocol, where, at, rest):
        if protocol == "draft":
            return append(server, where, at, rest, True)
        return call(server, "PATCH", where, {**TUS_APPEND, "Upload-Offset": str(at)}, rest)

    def test_an_upload_begun_through_one_instance_ends_through_the_other(self):
        data = content((3 << 20) + 4321)
        cases = [  # protocol, begun through, ended through, the ending's status
            ("draft", "a", "b", 201),
            ("draft", "b", "a", 201),
            ("tus", "a", "b", 204),
        ]
        for protocol, first, second, done in cases:
            with self.subTest(protocol=protocol, first=first, second=second):
                one, other = getattr(self, first), getattr(self, second)
                name = f"{protocol}-{first}.bin"
                half = (1 << 20) + 777
                where = self.begin(one, protocol, "/" + name, data[:half], len(data))
                at = self.offset(other, protocol, where)
                self.assertEqual(at, half)
                # A second append through the first instance, then the rest through the other:
                # each starts where the last one ended, wherever that was.
                more = (2 << 20) + 99
                if protocol == "draft":
                    a = append(one, where, at, data[at:more])
                else:
                    a = call(one, "PATCH", where, {**TUS_APPEND, "Upload-Offset": str(at)},
                             data[at:more])
                self.assertEqual((a.status, a.get("upload-offset")), (204, str(more)), a)
                self.assertEqual(self.offset(other, protocol, where), more)
                b = self.finish(other, protocol, where, more, data[more:])
                self.assertEqual(b.status, done, b)
                self.assertEqual((self.share / name).read_bytes(), data)
                self.assertEqual(staged(self.share), {})
                if protocol == "draft":
                    # The first instance learns it is complete: asked again with nothing more,
                    # the same outcome; with more bytes, refused; the file stays as it is.
                    again = append(one, where, len(data), b"", True)
                    self.assertEqual((again.status, again.get("upload-complete")),
                                     (204, "?1"), again)
                    late = append(one, where, len(data), b"x" * 20_000, True)
                    self.assertEqual(late.status, 409, late)
                    self.assertEqual((self.share / name).read_bytes(), data)

    def test_a_cut_append_through_one_instance_resumes_through_the_other(self):
        data = content(3 << 20)
        where = create(self.b, "/cut.bin").get("location")
        c = Client(self.b)
        c.head("PATCH", where, draft(False, 0), length=len(data))
        sent = (1 << 20) + 12345
        c.send(data[:sent])
        c.close()
        self.b.wait_at_rest()
        a = offset_of(self.a, where)
        self.assertEqual(a.get("upload-offset"), str(sent), a)
        b = append(self.a, where, sent, data[sent:], True)
        self.assertEqual(b.status, 201, b)
        self.assertEqual((self.share / "cut.bin").read_bytes(), data)
        self.assertEqual(staged(self.share), {})

    def test_an_append_through_the_other_instance_while_one_appends_is_refused(self):
        """Appends through two instances never mix: while one instance's append is under way,
        an append through the other is answered 409 with the offset made durable, and the first
        goes on to the end."""
        data = content(2 << 20)
        where = create(self.a, "/busy.bin").get("location")
        c = Client(self.a)
        try:
            c.head("PATCH", where, draft(True, 0), length=len(data))
            sent = (1 << 20) + 5
            c.send(data[:sent])
            wait_until(lambda: [len(v) for v in staged(self.share).values()] == [sent],
                       "the first bytes to reach the partial file")
            at = self.offset(self.b, "draft", where)
            self.assertEqual(at, sent)
            refused = append(self.b, where, at, b"y" * 20_000)
            self.assertEqual((refused.status, refused.get("upload-offset")), (409, str(sent)),
                             refused)
            c.send(data[sent:])
            a = c.answer("PATCH")
            self.assertEqual(a.status, 201, a)
        finally:
            c.close()
        self.assertEqual((self.share / "busy.bin").read_bytes(), data)
        self.assertEqual(staged(self.share), {})

    def test_only_a_token_of_the_right_form_finds_an_upload_on_disk(self):
        where = create(self.a, "/t.bin", b"z" * 20_000).get("location")
        path, token = where.split("?upload=")
        staging = "/.tarnu-uploads/"
        for bad in ("../" + token[3:], token.upper(), token[:-1], token + "0", token + ".part",
                    token + ".meta", "/" + token[1:], f"..%2f.tarnu-uploads%2f{token}",
                    staging + token):
            with self.subTest(token=bad):
                a = offset_of(self.b, f"{path}?upload={bad}")
                self.assertEqual(a.status, 404, a)
        self.assertEqual(self.offset(self.b, "draft", where), 20_000)
        self.assertEqual(list(staged(self.share).values()), [b"z" * 20_000])


if __name__ == "__main__":
    unittest.main()
