"""Accounts (-auth FILE): HTTP Basic sign-in on every route, read-only accounts, the accounts
file's errors, the cache of verified headers and the delay after failed sign-ins."""

import base64
import http.client
import json
import re
import select
import shutil
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from certificates import TestCA
from harness import BIN, Server, free_port, run_binary, wait_until

# The passwords hold a space and a non-ASCII letter; the hashes are what mkpasswd writes.
ALICE = ("alice", "wonder land é")
READER = ("reader", "only looking")
ACCOUNTS = (
    "# people who may use the share\n"
    "alice:$y$j9T$m5PYHh55bkSBYC1vEGMhE/$BYlw7tKjaISZudwepHj7nE8TX.YlXF5OyUJFSdViqQA\n"
    "\n"
    "reader:$6$yB8IllBTmgpV8EGa$Qy6LfQlONlcM7rGOfu6FT.1wClbGPirBHKcCaGdv8migjyFHC7f8U54TBS.cvKUN/"
    "AqpZJ33lM2sqy6mygnPn1:ro\n"
)
CHALLENGE = 'Basic realm="tarnu", charset="UTF-8"'
BOUNDARY = "----tarnuAuthBoundary"
FAILURE = re.compile(r"auth: failed sign-in from (\S+): (.*) \(failure (\d+) in a row from (\S+); "
                     r"the next attempt is held back (\d+) s\)$")


def basic(name, password):
    return "Basic " + base64.b64encode(f"{name}:{password}".encode()).decode()


def accounts_file(test, text=ACCOUNTS):
    """An accounts file outside any shared folder, removed after the test."""
    folder = Path(tempfile.mkdtemp(prefix="tarnu-accounts-"))
    test.addCleanup(shutil.rmtree, folder, True)
    path = folder / "accounts"
    path.write_text(text)
    path.chmod(0o600)  # as the README says: a file others can read is warned about
    return path


def connection(s, source="127.0.0.1"):
    """A connection to the server from the loopback address `source`: failures count per
    address, so each failing row of a table comes from one of its own."""
    return http.client.HTTPConnection("127.0.0.1", s.port, timeout=30, source_address=(source, 0))


def failures(s):
    return [m.groups() for m in map(FAILURE.search, s.log().splitlines()) if m]


# Each route: (name, method, path, headers, body); "{row}" makes the change of each row its
# own, so that the disk shows which rows changed it.
def routes(row):
    upload = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
              f"filename=\"u.txt\"\r\n\r\nfrom {row}\r\n--{BOUNDARY}--\r\n").encode()
    return [
        ("file", "GET", "/a.txt", {}, None),
        ("listing", "GET", "/", {}, None),
        ("archive", "GET", "/zip?zipPath=/sub&zipName=sub.zip", {}, None),
        ("rpc", "POST", "/rpc", {"Content-Type": "application/json"},
         json.dumps({"call": "mkdirp", "args": [f"/made-by-{row}"]}).encode()),
        ("post", "POST", "/post", {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                                   "tarnu-path": f"/up-by-{row}.txt"}, upload),
    ]


class EveryRouteAsksForAnAccount(unittest.TestCase):
    def test_accounts_by_routes(self):
        rows = [
            # row, Authorization header, source address
            ("none", None, "127.0.0.1"),
            ("wrong-name", basic("mallory", ALICE[1]), "127.0.0.2"),
            ("wrong-password", basic(ALICE[0], "wonder land e"), "127.0.0.3"),
            ("alice", basic(*ALICE), "127.0.0.1"),
            ("reader", basic(*READER), "127.0.0.1"),
        ]
        refused = {"file": 401, "listing": 401, "archive": 401, "rpc": 401, "post": 401}
        want = {
            "none": refused,
            "wrong-name": refused,
            "wrong-password": refused,
            "alice": {"file": 200, "listing": 200, "archive": 200, "rpc": 200, "post": 200},
            "reader": {"file": 200, "listing": 200, "archive": 200, "rpc": 403, "post": 403},
        }
        files = {"a.txt": "hello", "sub/b.txt": "bee"}
        with Server(files=files, args=["-auth", str(accounts_file(self))]) as s:
            source_of_row = {}
            for row, authorization, source in rows:
                for name, method, path, headers, body in routes(row):
                    # The failing rows each use an address of their own per route, so that no
                    # attempt waits for the one before.
                    if authorization and row.startswith("wrong"):
                        source = f"127.0.{len(source_of_row) + 1}.9"
                        source_of_row[(row, name)] = source
                    with self.subTest(row=row, route=name):
                        hdrs = dict(headers)
                        if authorization:
                            hdrs["Authorization"] = authorization
                        conn = connection(s, source)
                        try:
                            status, got, data = s.request(method, path, headers=hdrs, body=body,
                                                          conn=conn)
                        finally:
                            conn.close()
                        self.assertEqual(status, want[row][name], data[:200])
                        if status == 401:
                            self.assertEqual(got.get("www-authenticate"), [CHALLENGE])
                        if status == 403:
                            self.assertIn(b"read-only", data)
                        if (row, name) == ("alice", "file"):
                            self.assertEqual(data, b"hello")
                        if (row, name) == ("alice", "archive"):
                            self.assertTrue(data.startswith(b"PK\x03\x04"))
                        if name == "listing" and status == 200:
                            # The page of a read-only account offers no change.
                            ro = "true" if row == "reader" else "false"
                            self.assertIn(f"window.ro = {ro};".encode(), data)

            # Only the read-write account changed the share, once by each route.
            changed = sorted(p.name for p in s.root.iterdir() if p.name not in files and p.name != "sub")
            self.assertEqual(changed, ["made-by-alice", "up-by-alice.txt"])
            self.assertEqual((s.root / "up-by-alice.txt").read_text(), "from alice")

            # One line for each failed sign-in, naming its address, never a password or header;
            # a request without credentials is how a browser asks first, and is no failure.
            wait_until(lambda: len(failures(s)) >= len(source_of_row),
                       lambda: f"{len(source_of_row)} failure lines in\n{s.log()}")
            got = sorted((source, reason) for source, reason, *_ in failures(s))
            wanted = sorted((source, "no account of that name" if row == "wrong-name"
                             else 'wrong password for "alice"')
                            for (row, _), source in source_of_row.items())
            self.assertEqual(got, wanted)
            for secret in (ALICE[1], READER[1], "wonder land e", "mallory",
                           basic(*ALICE).split()[1], basic("mallory", ALICE[1]).split()[1]):
                self.assertNotIn(secret, s.log())

    def test_a_request_that_is_refused_learns_nothing_of_the_share(self):
        # Not even the redirect of an unclean path or of a folder without its "/".
        with Server(files={"sub/b.txt": "bee"}, args=["-auth", str(accounts_file(self))]) as s:
            for path in ("/sub", "/a//b", "/missing", "/sub/b.txt"):
                status, got, data = s.request("GET", path)
                self.assertEqual((path, status), (path, 401))
                self.assertNotIn(b"bee", data)
            status, got, _ = s.request("GET", "/sub", headers={"Authorization": basic(*READER)})
            self.assertEqual((status, got["location"]), (301, ["/sub/"]))
            # The status line names the refusal as HTTP does.
            answer = s.raw(b"GET /sub/b.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer[:100])


    def test_accounts_over_https(self):
        folder = Path(tempfile.mkdtemp(prefix="tarnu-tls-"))
        self.addCleanup(shutil.rmtree, folder, True)
        ca = TestCA(folder / "ca")
        cert, key = ca.issue("server", serial=0x2001)
        args = ["-tls-cert", str(cert), "-tls-key", str(key), "-auth", str(accounts_file(self))]
        with Server(files={"a.txt": "hello"}, context=ca.client_context(), args=args) as s:
            status, got, _ = s.request("GET", "/a.txt")
            self.assertEqual((status, got.get("www-authenticate")), (401, [CHALLENGE]))
            self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": basic(*ALICE)})[2],
                             b"hello")
            call = json.dumps({"call": "mkdirp", "args": ["/over-tls"]}).encode()
            for who, want in ((READER, 403), (ALICE, 200)):
                status = s.request("POST", "/rpc", body=call,
                                   headers={"Authorization": basic(*who)})[0]
                self.assertEqual(status, want, who[0])
            self.assertTrue((s.root / "over-tls").is_dir())


class AccountsFile(unittest.TestCase):
    def test_a_malformed_file_stops_the_start_naming_file_and_line(self):
        yescrypt = "$y$j9T$m5PYHh55bkSBYC1vEGMhE/$BYlw7tKjaISZudwepHj7nE8TX.YlXF5OyUJFSdViqQA"
        cases = [
            # file text, the message after "tarnu: accounts file FILE"
            ("alice " + yescrypt + "\n", ', line 1: expected name:hash or name:hash:ro, found no ":"'),
            ("# ok\nalice:" + yescrypt + ":rw\n", ', line 2: unknown flag "rw" (the one flag is "ro")'),
            ("alice:wonderland\n", ', line 1: account "alice": not a crypt(3) hash'),
            ("alice:" + yescrypt[:-3] + "\n", ', line 1: account "alice": the hash is incomplete'),
            ("alice:$1$e1RDj544$TOaGWCt0TY2Bm.RmjxVT31\n", ', line 1: account "alice": not a crypt(3)'),
            ("alice:" + yescrypt + "\nalice:" + yescrypt + "\n", ', line 2: account "alice" is given twice'),
            (":" + yescrypt + "\n", ", line 1: the name is empty"),
            ("", ": no account in it"),
        ]
        share = Path(tempfile.mkdtemp(prefix="tarnu-share-"))
        self.addCleanup(shutil.rmtree, share, True)
        for text, message in cases:
            with self.subTest(text=text):
                path = accounts_file(self, text)
                result = run_binary(["-p", str(free_port()), "-auth", str(path), str(share)])
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertTrue(result.stderr.decode().startswith(f"tarnu: accounts file {path}{message}"),
                                result.stderr)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertNotIn(b"Listening", result.stdout)  # nothing was served

    def test_a_file_that_cannot_be_read_stops_the_start(self):
        folder = Path(tempfile.mkdtemp(prefix="tarnu-accounts-"))
        self.addCleanup(shutil.rmtree, folder, True)
        for path, reason in ((folder / "missing", "no such file or directory"),
                             (folder, "is a directory")):
            with self.subTest(path=path):
                result = run_binary(["-p", str(free_port()), "-auth", str(path), str(folder)])
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.decode(), f"tarnu: accounts file {path}: {reason}\n")
                self.assertEqual(result.stdout, b"")

    @unittest.skipUnless(shutil.which("mkpasswd"), "mkpasswd (Debian's whois) is not installed")
    def test_a_line_made_as_the_readme_says_signs_in(self):
        for method in ("yescrypt", "sha-512"):
            with self.subTest(method=method):
                made = subprocess.run(["mkpasswd", "-m", method, "-s"], input=b"pa:ss w\xc3\xb6rd",
                                      capture_output=True, check=True).stdout.decode().strip()
                path = accounts_file(self, f"carol:{made}\n")
                with Server(files={"a.txt": "hi"}, args=["-auth", str(path)]) as s:
                    ok = {"Authorization": basic("carol", "pa:ss wörd")}
                    self.assertEqual(s.request("GET", "/a.txt")[0], 401)
                    self.assertEqual(s.request("GET", "/a.txt", headers=ok)[2], b"hi")


    def test_a_file_in_the_share_stops_the_start_unless_hidden(self):
        for name, refused in (("accounts", True), (".accounts", False), ("sub/.x/accounts", False)):
            with self.subTest(name=name):
                share = Path(tempfile.mkdtemp(prefix="tarnu-share-"))
                self.addCleanup(shutil.rmtree, share, True)
                (share / name).parent.mkdir(parents=True, exist_ok=True)
                (share / name).write_text(ACCOUNTS)
                (share / name).chmod(0o600)
                result = run_binary(["-p", str(free_port()), "-h", "192.0.2.1",
                                     "-auth", str(share / name), str(share)])
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual("can be downloaded from the shared folder" in err, refused, err)
                if not refused:
                    self.assertIn("listen tcp 192.0.2.1", err)  # past every check


class SignInState(unittest.TestCase):
    def test_a_verified_header_is_remembered_not_verified_again(self):
        with Server(files={"a.txt": "hi"}, args=["-verb", "-auth", str(accounts_file(self))]) as s:
            alice = basic(*ALICE)
            conn = s.connection()
            for _ in range(3):  # one connection, and then new ones
                self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": alice},
                                           conn=conn)[0], 200)
            conn.close()
            for _ in range(3):
                self.assertEqual(s.request("GET", "/", headers={"Authorization": alice})[0], 200)
            # Another header value for the same account is verified on its own.
            other = "basic " + alice.split()[1]
            self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": other})[0], 200)
            # A failure from another address marks the end: every line before it is written.
            conn = connection(s, "127.0.0.50")
            self.assertEqual(s.request("GET", "/", headers={"Authorization": basic("x", "y")},
                                       conn=conn)[0], 401)
            conn.close()
            s.wait_for_log("auth: failed sign-in from 127.0.0.50")
            signed_in = [l for l in s.log().splitlines() if "signed in" in l]
            self.assertEqual(len(signed_in), 2, s.log())
            self.assertTrue(all(l.endswith("auth: alice signed in from 127.0.0.1") for l in signed_in))
            self.assertEqual(s.log().count("get content /a.txt"), 4, s.log())

    def test_failures_from_one_address_wait_doubling_times_others_do_not(self):
        with Server(files={"a.txt": "hi"}, args=["-auth", str(accounts_file(self))]) as s:
            wrong = {"Authorization": basic(ALICE[0], "guess")}
            for n in (1, 2, 3):
                self.assertEqual(s.request("GET", "/a.txt", headers=wrong)[0], 401)
                s.wait_for_log(f"(failure {n} in a row")
            self.assertEqual([(f[2], f[4]) for f in failures(s)], [("1", "1"), ("2", "2"), ("3", "4")])

            # Asking without credentials is answered at once and counts for nothing.
            self.assertEqual(s.request("GET", "/a.txt")[0], 401)

            # The right password from the failing address waits its turn; from another address
            # it is answered meanwhile.
            held = socket.create_connection(("127.0.0.1", s.port), timeout=30)
            held.sendall(f"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n"
                         f"Authorization: {basic(*ALICE)}\r\n\r\n".encode())
            conn = connection(s, "127.0.0.2")
            self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": basic(*ALICE)},
                                       conn=conn)[0], 200)
            conn.close()
            readable, _, _ = select.select([held], [], [], 0)
            self.assertEqual(readable, [], "the held-back attempt was answered before the other")
            answer = b""
            while b"\r\n\r\nhi" not in answer:
                piece = held.recv(4096)
                self.assertTrue(piece, answer)
                answer += piece
            held.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            self.assertEqual(len(failures(s)), 3, s.log())


if __name__ == "__main__":
    unittest.main()
