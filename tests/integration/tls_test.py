"""HTTPS with -tls-cert and -tls-key: every route through a certificate of a test CA that the
clients trust, TLS versions, plain HTTP sent to the HTTPS port, the certificate reloaded on
SIGHUP while a download runs, and the start refused for certificate options that cannot
serve."""

import hashlib
import io
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import unittest
import warnings
import zipfile
from pathlib import Path

from certificates import TestCA, openssl, serial_of
from harness import DEADLINE, Server, run_binary, wait_until
from upload_test import content_type, form, part

SERIAL = 0x1001
C_BIN = bytes(range(256)) * 40
LARGE = bytes(range(251)) * 4200  # about 1 MiB, in several of the pieces files go out in
FILES = {"a.txt": "hello over tls", "docs/b.txt": "bee", "docs/c.bin": C_BIN, "large.bin": LARGE,
         "up/": None}


def peer_serial(sock):
    return serial_of(sock.getpeercert(binary_form=True))


def read_until_closed(sock, what):
    """Everything `sock` receives until the peer closes; fails when the peer keeps it open past
    the deadline."""
    sock.settimeout(DEADLINE)
    chunks = []
    try:
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    except socket.timeout:
        raise AssertionError(f"{what}: the server kept the connection open; got {chunks!r}")
    return b"".join(chunks)


class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="tarnu-tls-"))
        cls.ca = TestCA(cls.tmp / "ca")
        cls.cert, cls.key = cls.ca.issue("server", serial=SERIAL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, files=FILES, cert=None, key=None, args=()):
        return Server(files=files, context=self.ca.client_context(),
                      args=["-tls-cert", str(cert or self.cert), "-tls-key", str(key or self.key),
                            *args])

    def own_pair(self, name, serial):
        """A certificate and key in files of this test's own, which it may overwrite."""
        folder = Path(tempfile.mkdtemp(dir=self.tmp))
        cert, key = self.ca.issue(name, serial=serial)
        shutil.copy(cert, folder / "cert.pem")
        shutil.copy(key, folder / "key.pem")
        return folder / "cert.pem", folder / "key.pem"

    # -- routes ----------------------------------------------------------------------------

    def test_every_route_answers_over_https_on_one_connection(self):
        def archive_holds_docs(body, s):
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                return {n: z.read(n) for n in z.namelist()} == {"b.txt": b"bee", "c.bin": C_BIN}

        upload = form(part(b"uploaded over tls", filename="new.txt"))
        cases = [
            # name, method, path, headers, body, status, check(body, server)
            ("file", "GET", "/a.txt", {}, None, 200,
             lambda b, s: b == b"hello over tls"),
            ("range", "GET", "/docs/c.bin", {"Range": "bytes=1000-1999"}, None, 206,
             lambda b, s: b == C_BIN[1000:2000]),
            ("large file", "GET", "/large.bin", {}, None, 200, lambda b, s: b == LARGE),
            ("range across pieces", "GET", "/large.bin", {"Range": "bytes=1000-600000"}, None,
             206, lambda b, s: b == LARGE[1000:600001]),
            ("head", "HEAD", "/large.bin", {}, None, 200, lambda b, s: b == b""),
            ("listing", "GET", "/docs/", {}, None, 200,
             lambda b, s: b'href="b.txt"' in b and b'href="c.bin"' in b),
            ("archive", "GET", "/zip?zipPath=/docs&zipName=docs", {}, None, 200,
             archive_holds_docs),
            ("upload", "POST", "/post",
             {"Content-Type": content_type(), "tarnu-path": "/up/new.txt"}, upload, 200,
             lambda b, s: (s.root / "up/new.txt").read_bytes() == b"uploaded over tls"),
            ("rpc", "POST", "/rpc", {"Content-Type": "application/json"},
             json.dumps({"call": "mkdirp", "args": ["/up/made"]}).encode(), 200,
             lambda b, s: (s.root / "up/made").is_dir()),
            ("listing after the changes", "GET", "/up/", {}, None, 200,
             lambda b, s: b"new.txt" in b and b"made" in b),
        ]
        with self.serve() as s:
            conn = s.connection()
            try:
                for name, method, path, headers, body, want, check in cases:
                    with self.subTest(name):
                        status, _, got = s.request(method, path, headers=headers, body=body,
                                                   conn=conn)
                        self.assertEqual(status, want, got[:200])
                        self.assertTrue(check(got, s), got[:200])
                self.assertEqual(peer_serial(conn.sock), SERIAL)
            finally:
                conn.close()

    def test_curl_trusting_the_ca_downloads_and_uploads_by_name_and_address(self):
        with self.serve() as s:
            local = s.tmp / "local.txt"
            # Large enough that curl asks for "100 Continue" before it sends the body.
            local.write_bytes(b"from curl" * (256 << 10))
            for host in ("127.0.0.1", "localhost"):
                with self.subTest(host):
                    base = f"https://{host}:{s.port}"
                    got = subprocess.run(["curl", "-sS", "--fail", "--cacert", str(self.ca.cert),
                                          base + "/a.txt"], capture_output=True, timeout=30)
                    self.assertEqual((got.returncode, got.stdout), (0, b"hello over tls"),
                                     got.stderr)
                    sent = subprocess.run(["curl", "-sS", "--fail", "--cacert", str(self.ca.cert),
                                           "-H", f"tarnu-path: /up/{host}.txt",
                                           "-F", f"file=@{local}", base + "/post"],
                                          capture_output=True, timeout=30)
                    self.assertEqual((sent.returncode, sent.stdout), (0, b"ok"), sent.stderr)
                    self.assertEqual((s.root / f"up/{host}.txt").read_bytes(), local.read_bytes())

    def test_banner_names_an_https_address(self):
        with self.serve() as s:
            wait_until(lambda: "Listening" in s.stdout(), "the banner")
            self.assertIn(f"Listening on https://127.0.0.1:{s.port}/\n", s.stdout())

    def test_clients_vanishing_mid_handshake_or_mid_exchange_leave_nothing_behind(self):
        big = os.urandom(16 << 20)  # does not compress: the archive takes as long as the file
        upload = form(part(big, filename="cut.bin"))
        head = (f"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\ntarnu-path: /cut.bin\r\n"
                f"Content-Type: {content_type()}\r\nContent-Length: {len(upload)}\r\n\r\n")
        cases = [
            # what the client sends, bytes it reads before it goes, whether it resets
            ("download, reset", b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 65536, True),
            ("download, closed", b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 65536, False),
            ("archive, reset", b"GET /zip?zipPath=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 65536,
             True),
            ("upload cut in its body", head.encode() + upload[: len(upload) // 2], 0, True),
            ("handshake cut", None, 0, True),
        ]
        with self.serve(files={"a.txt": "hello over tls", "big.bin": big}) as s:
            before = sorted(p.name for p in s.root.iterdir())
            fds = s.fds_at_rest()
            for name, request, read, reset in cases:
                with self.subTest(name):
                    raw = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
                    if request is None:
                        raw.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
                        sock = raw
                    else:
                        sock = self.ca.client_context().wrap_socket(raw,
                                                                    server_hostname="127.0.0.1")
                        sock.sendall(request)
                        got = 0
                        while got < read:
                            got += len(sock.recv(read - got))
                    if reset:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
                    sock.close()
                    # The handler ends after the connection does, closing what it opened.
                    s.wait_at_rest()
                    wait_until(lambda: len(os.listdir(f"/proc/{s.proc.pid}/fd")) <= fds,
                               f"the server back to {fds} descriptors")
                    self.assertEqual(s.request("GET", "/a.txt")[2], b"hello over tls")
            self.assertEqual(sorted(p.name for p in s.root.iterdir()), before)

    # -- protocol versions and plain HTTP --------------------------------------------------

    def test_only_tls_1_2_and_1_3_are_spoken(self):
        cases = [
            # offered version, version agreed (None: refused by the server)
            (ssl.TLSVersion.TLSv1_1, None),
            (ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
            (ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
        ]
        with self.serve() as s:
            for offered, agreed in cases:
                with self.subTest(offered.name):
                    with warnings.catch_warnings():  # Python deprecates offering TLS 1.1
                        warnings.simplefilter("ignore", DeprecationWarning)
                        context = self.ca.client_context(minimum_version=offered,
                                                         maximum_version=offered)
                    # The client's own defaults refuse TLS 1.1 before sending anything: lower
                    # them, so that the refusal comes from the server.
                    context.set_ciphers("DEFAULT:@SECLEVEL=0")
                    raw = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
                    if agreed is None:
                        with self.assertRaises(ssl.SSLError):
                            context.wrap_socket(raw, server_hostname="127.0.0.1")
                        raw.close()
                        s.wait_for_log("unsupported protocol")
                        continue
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                        self.assertEqual(tls.version(), agreed)
                        tls.sendall(b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    b"Connection: close\r\n\r\n")
                        self.assertTrue(read_until_closed(tls, agreed).endswith(b"hello over tls"))

    def test_plain_http_to_the_https_port_gets_a_400_and_a_closed_connection(self):
        cases = [
            ("GET", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            ("HTTP/1.0", b"HEAD / HTTP/1.0\r\n\r\n"),
            ("POST with a body", b"POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"Content-Length: 200000\r\n\r\n" + b"x" * 200000),
        ]
        with self.serve() as s:
            for name, request in cases:
                with self.subTest(name):
                    with socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE) as c:
                        c.sendall(request)
                        reply = read_until_closed(c, name)
                    head, _, body = reply.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 400 "), reply[:200])
                    self.assertIn(b"Connection: close", head)
                    self.assertIn(b"this port speaks HTTPS", body)
                    self.assertIn(f"Content-Length: {len(body)}".encode(), head)
                    # Still serving HTTPS.
                    self.assertEqual(s.request("GET", "/a.txt")[2], b"hello over tls")
            # The log line may reach the log just after the answer reached the client.
            wait_until(lambda: s.log().count("plain HTTP on the HTTPS port refused") >= len(cases),
                       "a log line for each refused request")
            self.assertEqual(s.log().count("plain HTTP on the HTTPS port refused"), len(cases))

    # -- reload ----------------------------------------------------------------------------

    def test_sighup_gives_new_connections_the_new_certificate_while_a_download_runs_on(self):
        cert, key = self.own_pair("first", SERIAL)
        big = hashlib.sha256(b"seed").digest() * (1 << 20)  # 32 MiB, more than sockets buffer
        with self.serve(files={"big.bin": big, "a.txt": "a"}, cert=cert, key=key) as s:
            old = s.connection()
            old.request("GET", "/big.bin")
            response = old.getresponse()
            self.assertEqual(response.status, 200)
            wait_until(lambda: s.backed_up(old), "the download to wait for the reader")

            new_cert, new_key = self.ca.issue("second", serial=0x2002)
            shutil.copy(new_cert, cert)
            shutil.copy(new_key, key)
            s.proc.send_signal(signal.SIGHUP)
            s.wait_for_log("serial 2002")

            fresh = s.connection()
            self.assertEqual(s.request("GET", "/a.txt", conn=fresh)[2], b"a")
            self.assertEqual(peer_serial(fresh.sock), 0x2002)
            fresh.close()

            # The download goes on to its end on the first certificate, and its connection
            # stays for the next request.
            self.assertEqual(peer_serial(old.sock), SERIAL)
            self.assertTrue(response.read() == big, "the download arrived changed")
            self.assertEqual(s.request("GET", "/a.txt", conn=old)[2], b"a")
            old.close()

    def test_a_reload_that_fails_keeps_the_certificate_in_use_and_says_why(self):
        other_cert, other_key = self.ca.issue("other", serial=0x3003)
        cases = [
            # what the files hold after the change, the reason the log gives
            ("a certificate that is no PEM", lambda c, k: c.write_text("garbage\n"),
             "no PEM certificate"),
            ("a key of another certificate", lambda c, k: shutil.copy(other_key, k),
             "is not the key of the certificate"),
            ("no key file", lambda c, k: k.unlink(), "no such file or directory"),
        ]
        for name, change, reason in cases:
            with self.subTest(name):
                cert, key = self.own_pair("kept", SERIAL)
                with self.serve(cert=cert, key=key) as s:
                    change(cert, key)
                    s.proc.send_signal(signal.SIGHUP)
                    lines = s.wait_for_log("reload failed")
                    failed = [l for l in lines if "reload failed" in l]
                    self.assertEqual(len(failed), 1, lines)
                    self.assertIn(reason, failed[0])
                    conn = s.connection()
                    self.assertEqual(s.request("GET", "/a.txt", conn=conn)[2], b"hello over tls")
                    self.assertEqual(peer_serial(conn.sock), SERIAL)
                    conn.close()

    # -- start-up --------------------------------------------------------------------------

    def test_certificate_options_that_cannot_serve_stop_the_start_with_status_2(self):
        encrypted = self.tmp / "encrypted.key"
        if not encrypted.exists():
            openssl("pkey", "-in", str(self.key), "-aes128", "-passout", "pass:secret",
                    "-out", str(encrypted))
        other_cert, other_key = self.ca.issue("stranger", serial=0x4004)
        cases = [
            # options, text of the message
            (["-tls-cert", str(self.cert)], "-tls-cert and -tls-key go together"),
            (["-tls-key", str(self.key)], "-tls-cert and -tls-key go together"),
            (["-tls-cert", str(self.tmp / "missing.pem"), "-tls-key", str(self.key)],
             "missing.pem: no such file or directory"),
            (["-tls-cert", str(self.key), "-tls-key", str(self.key)], "no PEM certificate"),
            (["-tls-cert", str(self.cert), "-tls-key", str(self.cert)], "no PEM private key"),
            (["-tls-cert", str(self.cert), "-tls-key", str(other_key)],
             "is not the key of the certificate"),
            (["-tls-cert", str(self.cert), "-tls-key", str(encrypted)], "the key is encrypted"),
        ]
        folder = self.tmp / "share"
        folder.mkdir(exist_ok=True)
        for args, message in cases:
            with self.subTest(message=message, args=args):
                r = run_binary(["-p", "1"] + args + [str(folder)])
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout, b"")  # no banner


if __name__ == "__main__":
    unittest.main()
