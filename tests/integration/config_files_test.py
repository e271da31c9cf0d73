"""The files the server is configured with (-auth, -tls-cert, -tls-key): SIGHUP reloads what the
server has in every mode and never ends it, files are read without waiting (a FIFO holds
nothing), and start-up refuses a secret the share could serve and warns about loose modes."""

import os
import shutil
import signal
import tempfile
import unittest
from pathlib import Path

from auth_test import ACCOUNTS, ALICE, READER, basic, connection
from certificates import TestCA
from harness import Server, free_port, run_binary, wait_until
from rpc_test import OK, call
from zip_test import read_zip

# READER's hash under another name: the account a reload brings in.
BOB = ("bob", READER[1])
BOB_ONLY = "bob:" + ACCOUNTS.split("reader:")[1].split(":ro")[0] + "\n"


class ConfigFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tarnu-config-"))
        cls.ca = TestCA(cls.tmp / "ca")
        cls.cert, cls.key = cls.ca.issue("server", serial=0x5005)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def own_folder(self):
        folder = Path(tempfile.mkdtemp(dir=self.tmp))
        os.chmod(folder, 0o700)
        return folder

    def own_files(self, accounts=ACCOUNTS):
        """A certificate, key and accounts file of this test's own (mode 600), to change."""
        folder = self.own_folder()
        for source, name in ((self.cert, "cert.pem"), (self.key, "key.pem")):
            shutil.copy(source, folder / name)
        (folder / "accounts").write_text(accounts)
        for name in ("cert.pem", "key.pem", "accounts"):
            os.chmod(folder / name, 0o600)
        return folder / "cert.pem", folder / "key.pem", folder / "accounts"

    def signal_and_wait(self, s, text, times):
        """Sends SIGHUP and waits until `text` is in the log `times` times."""
        s.proc.send_signal(signal.SIGHUP)
        wait_until(lambda: s.log().count(text) >= times,
                   lambda: f"{times} x {text!r} in the log:\n{s.log()}")
        self.assertIsNone(s.proc.poll(), "the server ended on SIGHUP")

    # -- SIGHUP ----------------------------------------------------------------------------

    def test_sighup_in_every_mode_reloads_what_there_is_and_never_ends_the_server(self):
        # Without -tls-cert a SIGHUP ended the server silently.
        cases = [
            # mode, uses the certificate, uses the accounts, the lines each SIGHUP logs
            ("plain", False, False, ["hangup: nothing to reload"]),
            ("tls", True, False, ["tls: certificate reloaded from", "serial 5005"]),
            ("accounts", False, True, ["auth: accounts reloaded from", ": 2 accounts"]),
            ("tls and accounts", True, True, ["tls: certificate reloaded", "auth: accounts reloaded"]),
        ]
        for mode, tls, accounts, texts in cases:
            with self.subTest(mode=mode):
                cert, key, accounts_path = self.own_files()
                args = (["-tls-cert", str(cert), "-tls-key", str(key)] if tls else [])
                args += ["-auth", str(accounts_path)] if accounts else []
                headers = {"Authorization": basic(*ALICE)} if accounts else {}
                with Server(files={"a.txt": "a"}, args=args,
                            context=self.ca.client_context() if tls else None) as s:
                    for n in (1, 2):
                        for text in texts:
                            self.signal_and_wait(s, text, n)
                        self.assertEqual(s.request("GET", "/a.txt", headers=headers)[::2],
                                         (200, b"a"))
                    self.assertNotIn("reload failed", s.log())
                    if not tls and not accounts:
                        self.assertEqual(s.log().count("hangup:"), 2, s.log())

    def test_reloaded_accounts_are_in_force_at_once_and_a_bad_file_keeps_them(self):
        _, _, path = self.own_files()
        with Server(files={"a.txt": "a"}, args=["-auth", str(path)]) as s:
            alice = {"Authorization": basic(*ALICE)}
            bob = {"Authorization": basic(*BOB)}
            kept = s.connection()
            self.assertEqual(s.request("GET", "/a.txt", headers=alice, conn=kept)[0], 200)
            self.assertEqual(s.request("GET", "/a.txt", headers=bob)[0], 401)

            # Saved with a byte order mark, as some editors do: it names no account.
            path.write_text("\ufeff" + BOB_ONLY)
            self.signal_and_wait(s, "auth: accounts reloaded from", 1)
            self.assertIn(f"auth: accounts reloaded from {path}: 1 account\n", s.log())
            # Removed: refused at once, also on the connection it signed in on.
            self.assertEqual(s.request("GET", "/a.txt", headers=alice, conn=kept)[0], 401)
            self.assertEqual(s.request("GET", "/a.txt", headers=alice,
                                       conn=connection(s, "127.0.0.7"))[0], 401)
            self.assertEqual(s.request("GET", "/a.txt", headers=bob, conn=kept)[0], 200)
            kept.close()

            def fifo(p):
                p.unlink()
                os.mkfifo(p)

            bad = [
                # what is done to the file, the reason logged
                ("malformed", lambda p: p.write_text("bob\n"), "line 1: expected name:hash"),
                ("a FIFO", fifo, "not a regular file"),
                ("removed", lambda p: p.unlink(), "no such file or directory"),
            ]
            for n, (name, change, reason) in enumerate(bad, 1):
                with self.subTest(file=name):
                    if path.exists() or path.is_fifo():
                        path.unlink()
                    path.write_text(BOB_ONLY)
                    change(path)
                    self.signal_and_wait(s, "auth: reload failed, the accounts in use stay", n)
                    failed = [l for l in s.log().splitlines() if "reload failed" in l]
                    self.assertIn(reason, failed[-1])
                    self.assertEqual(s.request("GET", "/a.txt", headers=bob)[0], 200)
                    self.assertEqual(s.request("GET", "/a.txt", headers=alice,
                                               conn=connection(s, f"127.0.1.{n}"))[0], 401)

    def test_a_fifo_at_the_certificate_path_holds_no_thread(self):
        # Each SIGHUP's reload opened the FIFO and waited for a writer on a thread of the
        # blocking pool; two of them held both, and removals and archives hung.
        cert, key, _ = self.own_files()
        with Server(files={"a.txt": "a", "d/b.txt": "b"}, context=self.ca.client_context(),
                    args=["-tls-cert", str(cert), "-tls-key", str(key)]) as s:
            cert.unlink()
            os.mkfifo(cert)
            for n in (1, 2):
                self.signal_and_wait(s, "not a regular file", n)
            status, _, body = s.request("GET", "/zip?zipPath=/d")
            self.assertEqual((status, read_zip(body)), (200, {"b.txt": b"b"}))
            self.assertEqual(call(s, {"call": "rm", "args": ["/a.txt"]}), OK)
            self.assertFalse((s.root / "a.txt").exists())
            self.assertIn(f"tls: reload failed, the certificate in use stays: -tls-cert {cert}: "
                          "not a regular file", s.log())

    # -- start-up --------------------------------------------------------------------------

    def start(self, args, share):
        return run_binary(["-p", str(free_port())] + args + [str(share)])

    def test_start_refuses_a_secret_the_share_can_serve(self):
        # An accounts file inside the share got a warning, one reached through a link with
        # -symlinks none, and a TLS key inside the share was served to anyone without a word.
        cases = [
            # name, the file's place below the folder, -auth given by (below the folder),
            # options, refused
            ("accounts in the share", "share/accounts", None, [], True),
            ("accounts hidden in the share", "share/.accounts", None, [], False),
            ("accounts in a hidden folder", "share/sub/.x/accounts", None, [], False),
            ("hidden, but hidden files served", "share/.accounts", None, ["-k=false"], True),
            ("through a link out, followed", "private/accounts", "share/link/accounts",
             ["-symlinks"], True),
            ("through a link out, not followed", "private/accounts", "share/link/accounts", [],
             False),
            ("through a link inside to a hidden folder", "share/.private/accounts",
             "share/in/accounts", [], True),
            ("outside", "private/accounts", None, [], False),
        ]
        for name, place, given, options, refused in cases:
            for what in ("accounts", "key"):
                with self.subTest(name, file=what):
                    folder = self.own_folder()
                    (folder / "share" / "sub").mkdir(parents=True)
                    (folder / "share" / ".private").mkdir()
                    (folder / "private").mkdir()
                    os.symlink(folder / "private", folder / "share" / "link")
                    os.symlink(".private", folder / "share" / "in")
                    secret = folder / place
                    secret.parent.mkdir(parents=True, exist_ok=True)
                    if what == "accounts":
                        secret.write_text(ACCOUNTS)
                    else:
                        shutil.copy(self.key, secret)
                    os.chmod(secret, 0o600)
                    path = str(folder / given) if given else str(secret)
                    args = (["-auth", path] if what == "accounts"
                            else ["-tls-cert", str(self.cert), "-tls-key", path]) + options
                    # An address of no interface here: the start ends at listening, if it gets there.
                    result = self.start(args + ["-h", "192.0.2.1"], folder / "share")
                    err = result.stderr.decode()
                    label = "the accounts file" if what == "accounts" else "the TLS key (-tls-key)"
                    if refused:
                        self.assertEqual(result.returncode, 2, err)
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertTrue(err.startswith(f"tarnu: {label} {path} can be downloaded "
                                                       "from the shared folder"), err)
                        self.assertEqual(result.stdout, b"")  # no banner
                    else:
                        self.assertNotIn("can be downloaded", err)
                        self.assertIn("listen tcp 192.0.2.1", err)  # past every check

    def test_start_warns_about_a_secret_others_can_read(self):
        for mode, warning in ((0o600, None), (0o400, None), (0o640, "its group (mode 0640)"),
                              (0o604, "every user (mode 0604)"), (0o644, "every user (mode 0644)")):
            for what in ("accounts", "key"):
                with self.subTest(mode=oct(mode), file=what):
                    cert, key, accounts = self.own_files()
                    secret = accounts if what == "accounts" else key
                    os.chmod(secret, mode)
                    with Server(files={"a.txt": "a"}, context=self.ca.client_context(),
                                args=["-tls-cert", str(cert), "-tls-key", str(key),
                                      "-auth", str(accounts)]) as s:
                        # A failure's line comes after the start's lines: once it is read,
                        # so are they.
                        self.assertEqual(s.request("GET", "/a.txt",
                                                   headers={"Authorization": basic("x", "y")})[0],
                                         401)
                        s.wait_for_log("auth: failed sign-in")
                        warnings = [l for l in s.log().splitlines() if "warning:" in l]
                        if warning is None:
                            self.assertEqual(warnings, [])
                        else:
                            label = "the accounts file" if what == "accounts" else "the TLS key"
                            self.assertEqual(len(warnings), 1, warnings)
                            self.assertIn(f"tarnu: warning: {label}", warnings[0])
                            self.assertIn(f"{secret} can be read by {warning}; chmod 600 it",
                                          warnings[0])

    def test_a_fifo_given_as_a_file_stops_the_start_at_once(self):
        # The start opened it and waited for a writer for ever.
        folder = self.own_folder()
        os.mkfifo(folder / "fifo")
        (folder / "share").mkdir()
        fifo = str(folder / "fifo")
        for args, message in ((["-auth", fifo], f"tarnu: accounts file {fifo}: not a regular file\n"),
                              (["-tls-cert", fifo, "-tls-key", str(self.key)],
                               f"tarnu: -tls-cert {fifo}: not a regular file\n"),
                              (["-tls-cert", str(self.cert), "-tls-key", fifo],
                               f"tarnu: -tls-key {fifo}: not a regular file\n")):
            with self.subTest(args=args):
                result = self.start(args, folder / "share")
                self.assertEqual((result.returncode, result.stderr.decode()), (2, message))


if __name__ == "__main__":
    unittest.main()
