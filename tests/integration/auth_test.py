"""Accounts (-auth FILE): HTTP Basic sign-in on every route, read-only accounts, the accounts
file's errors, the cache of verified headers and the delay after failed sign-ins."""

import base64
import http.client
import json
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time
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

    def test_an_attempt_too_soon_is_answered_429_at_once_and_others_go_on(self):
        with Server(files={"a.txt": "hi"}, args=["-auth", str(accounts_file(self))]) as s:
            wrong = {"Authorization": basic(ALICE[0], "guess")}
            conn = connection(s, "127.0.4.1")
            self.assertEqual(s.request("GET", "/a.txt", headers=wrong, conn=conn)[0], 401)
            s.wait_for_log("(failure 1 in a row from 127.0.4.1; the next attempt is held back 1 s)")
            # Asking without credentials is answered at once and counts for nothing.
            self.assertEqual(s.request("GET", "/a.txt", conn=conn)[0], 401)
            conn.close()
            # The right password from another address is checked meanwhile.
            other = connection(s, "127.0.4.2")
            self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": basic(*ALICE)},
                                       conn=other)[2], b"hi")
            other.close()
            # The failing address is let in again once its wait is over: 429 with the time to
            # wait until then, never a queue.
            def signed_in():
                c = connection(s, "127.0.4.1")
                try:
                    status, got, body = s.request("GET", "/a.txt", conn=c,
                                                  headers={"Authorization": basic(*ALICE)})
                finally:
                    c.close()
                if status == 429:
                    self.assertIn(got["retry-after"], (["1"],))
                    self.assertIn(b"try again in 1 s", body)
                    return False
                self.assertEqual((status, body), (200, b"hi"))
                return True
            wait_until(signed_in, "the right password from the failing address")
            self.assertEqual(len(failures(s)), 1, s.log())


def burst(s, source, authorizations, close_some=False, forwarded=None):
    """Sends one request per value of `authorizations` at once from `source`, each on its own
    connection (with "X-Forwarded-For: `forwarded[i]`" when given); returns [(status,
    Retry-After or None)] of those not closed at once (with `close_some`, every other
    connection is closed right after its request is sent)."""
    socks = []
    for i, authorization in enumerate(authorizations):
        sock = socket.create_connection(("127.0.0.1", s.port), timeout=30, source_address=(source, 0))
        socks.append((sock, close_some and i % 2 == 1))
    for i, ((sock, _), authorization) in enumerate(zip(socks, authorizations)):
        via = f"X-Forwarded-For: {forwarded[i]}\r\n" if forwarded else ""
        sock.sendall(f"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{via}"
                     f"Authorization: {authorization}\r\n\r\n".encode())
    answers = []
    for sock, close in socks:
        if close:
            sock.close()
            continue
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        sock.close()
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        retry = re.search(r"(?im)^retry-after: *(\d+)", head)
        answers.append((int(head.split()[1]), int(retry.group(1)) if retry else None))
    return answers


class GuessingBursts(unittest.TestCase):
    """Wrong passwords sent at once: each address has one attempt checked per delay and the
    rest answered at once, so other clients, their sign-ins, removals and archives go on."""

    def test_a_burst_of_300_guesses_checks_few_and_holds_nobody_else_up(self):
        files = {"a.txt": "hi", "sub/b.txt": "bee", "gone.txt": "x"}
        with Server(files=files, args=["-auth", str(accounts_file(self))]) as s:
            guesses = [basic(ALICE[0], f"guess {i}") for i in range(300)]
            answers = []
            sender = threading.Thread(target=lambda: answers.extend(burst(s, "127.0.5.1", guesses)))
            sender.start()
            # Meanwhile another address removes and packs, and a fresh one signs in.
            alice = {"Authorization": basic(*ALICE)}
            conn = connection(s, "127.0.5.2")
            call = json.dumps({"call": "rm", "args": ["/gone.txt"]}).encode()
            self.assertEqual(s.request("POST", "/rpc", body=call, headers=alice, conn=conn)[2], b"ok")
            status, _, data = s.request("GET", "/zip?zipPath=/sub&zipName=s", headers=alice, conn=conn)
            self.assertEqual(status, 200)
            self.assertTrue(data.startswith(b"PK\x03\x04"))
            conn.close()
            fresh = connection(s, "127.0.5.3")
            self.assertEqual(s.request("GET", "/a.txt", headers={"Authorization": basic(*READER)},
                                       conn=fresh)[2], b"hi")
            fresh.close()
            sender.join(60)
            self.assertFalse(sender.is_alive())
            self.assertFalse((s.root / "gone.txt").exists())
            self.assertEqual(len(answers), 300)
            checked = [a for a in answers if a[0] == 401]
            turned_away = [a for a in answers if a[0] == 429]
            self.assertEqual(len(checked) + len(turned_away), 300, answers)
            # One check per delay (1 s, then 2, 4...): a handful at most however long the burst.
            self.assertLessEqual(len(checked), 5, answers)
            self.assertTrue(all(retry and retry >= 1 for _, retry in turned_away), turned_away)
            s.wait_log(len(checked))
            self.assertEqual(len([f for f in failures(s) if f[0] == "127.0.5.1"]), len(checked), s.log())

    def test_a_shared_address_is_not_locked_out_by_a_burst_some_of_it_closed(self):
        with Server(files={"a.txt": "hi"}, args=["-auth", str(accounts_file(self))]) as s:
            guesses = [basic(ALICE[0], f"guess {i}") for i in range(12)]
            answers = burst(s, "127.0.6.1", guesses, close_some=True)
            self.assertEqual(len(answers), 6)
            # The right password from the same address is told to wait a second or two (not
            # a minute: only the attempts checked count), then signs in.
            conn = connection(s, "127.0.6.1")
            status, got, body = s.request("GET", "/a.txt", headers={"Authorization": basic(*ALICE)},
                                          conn=conn)
            conn.close()
            if status == 429:
                self.assertLessEqual(int(got["retry-after"][0]), 2)
            else:
                self.assertEqual((status, body), (200, b"hi"))

            def signed_in():
                c = connection(s, "127.0.6.1")
                try:
                    return s.request("GET", "/a.txt", headers={"Authorization": basic(*ALICE)},
                                     conn=c)[0] == 200
                finally:
                    c.close()
            wait_until(signed_in, "the right password from the shared address")
            self.assertLessEqual(len(failures(s)), 2, s.log())

    def test_behind_a_trusted_proxy_each_forwarded_client_counts_on_its_own(self):
        with Server(files={"a.txt": "hi"},
                    args=["-auth", str(accounts_file(self)), "-trust-proxy", "127.0.7.1"]) as s:
            # Through the proxy at once: two guesses for one client, the right password for
            # another. The other's sign-in is not held back by the first one's attempts.
            answers = burst(s, "127.0.7.1",
                            [basic(ALICE[0], "guess 1"), basic(ALICE[0], "guess 2"), basic(*ALICE)],
                            forwarded=["1.2.3.4, 203.0.113.5", "203.0.113.5", "203.0.113.6"])
            self.assertEqual(sorted(status for status, _ in answers[:2]), [401, 429], answers)
            self.assertEqual(answers[2][0], 200, answers)
            s.wait_for_log("failed sign-in from 203.0.113.5:")
            # A peer that is no trusted proxy is itself the client, whatever it forwards.
            self.assertEqual(burst(s, "127.0.7.2", [basic(ALICE[0], "guess")],
                                   forwarded=["203.0.113.9"])[0][0], 401)
            s.wait_for_log("failed sign-in from 127.0.7.2:")
            self.assertNotIn("203.0.113.9", s.log())
            self.assertNotIn("1.2.3.4", s.log())
            self.assertEqual([f[3] for f in failures(s)], ["203.0.113.5", "127.0.7.2"])


# The same password under three methods of very different cost.
MIXED = (
    "fast:$6$rounds=1000$BmCDZF/iEU2eIZh6$sz9xyD.h1yFO1iR8NPt8Ap8N9vXJ72WSrr8ObejZf17nFlGDw."
    "YoR55HUBhVWfyqzr/O6UL4YjW.VebGj6I5i/\n"
    "middle:$y$j9T$dccwZknOy0z56HfGYqpZV0$5s/KL4eKPhJaSKrz2KErufV3SxgR/RsoH860bO53py1\n"
    "slow:$2b$10$aBZEDsoOQBhhqsSgjQYm6.wBrPYqb59dLxE3TPQ2BoVAHH5ZUQkRO\n"
)


class UnknownNames(unittest.TestCase):
    def test_an_unknown_name_costs_what_the_slowest_account_costs(self):
        with Server(files={"a.txt": "hi"}, args=["-auth", str(accounts_file(self, MIXED))]) as s:
            def server_cpu():
                """The server's CPU time so far, in seconds: the hashing is the work compared,
                and unlike the time on the clock it does not grow when the machine is busy."""
                fields = Path(f"/proc/{s.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

            def timed(name, n):
                """The server's CPU time for 5 wrong passwords for `name`, each try from an
                address of its own (no wait earned by the one before)."""
                start = server_cpu()
                for i in range(5):
                    c = connection(s, f"127.8.{n}.{i + 1}")
                    status = s.request("GET", "/a.txt", conn=c,
                                       headers={"Authorization": basic(name, "wrong")})[0]
                    c.close()
                    self.assertEqual(status, 401)
                return server_cpu() - start
            known = {name: timed(name, n) for n, name in enumerate(("fast", "middle", "slow"))}
            unknown = timed("nobody", 3)
            print("\nserver CPU for 5 wrong passwords: "
                  + ", ".join(f"{name} {t * 1e3:.0f} ms" for name, t in known.items())
                  + f", unknown name {unknown * 1e3:.0f} ms")
            slowest = max(known.values())
            self.assertLess(max(slowest, unknown) / min(slowest, unknown), 2.0)
            fast = known["fast"]
            # The measure tells methods apart: a fast account is far quicker than both.
            self.assertLess(fast * 4, unknown)


if __name__ == "__main__":
    unittest.main()
