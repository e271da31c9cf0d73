"""The Host check: a page whose name is rebound to this machine sends its own name in Host and
is refused; loopback names always pass, IP literals and the machine's names pass when the
server listens on another address, and -hosts adds names or turns the check off."""

import re
import socket
import unittest

from harness import Server

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def get(s, host, target="/"):
    """A GET with exactly this Host header (None: none at all, over HTTP/1.0)."""
    version = "HTTP/1.0" if host is None else "HTTP/1.1"
    head = f"GET {target} {version}\r\n"
    if host is not None:
        head += f"Host: {host}\r\n"
    answer = s.raw((head + "Connection: close\r\n\r\n").encode("latin-1"))
    status = int(answer.split(b" ", 2)[1])
    return status, answer.partition(b"\r\n\r\n")[2]


class HostCheck(unittest.TestCase):
    def test_host_values_by_listen_address_and_hosts_option(self):
        machine = socket.gethostname().lower()
        # Host value -> the configurations that accept it. Configurations: listen address
        # (loopback "127.0.0.1" or every address "") x -hosts (none, a proxy's name, "*").
        LOOP, ANY = "127.0.0.1", ""
        configs = [(LOOP, None), (LOOP, "files.example,*.corp.example"), (LOOP, "*"),
                   (ANY, None), (ANY, "files.example,*.corp.example"), (ANY, "*")]
        everywhere = set(configs)
        off_loopback = {c for c in configs if c[0] == ANY} | {(LOOP, "*")}
        named = {(LOOP, "files.example,*.corp.example"), (ANY, "files.example,*.corp.example"),
                 (LOOP, "*"), (ANY, "*")}
        only_any = {(LOOP, "*"), (ANY, "*")}
        table = [
            ("127.0.0.1:{port}", everywhere),
            ("127.0.0.1", everywhere),
            ("127.33.4.5:{port}", everywhere),
            ("localhost:{port}", everywhere),
            ("LOCALHOST", everywhere),
            ("app.localhost:{port}", everywhere),
            ("[::1]:{port}", everywhere),
            ("[::1]", everywhere),
            (None, everywhere),  # HTTP/1.0 without Host: no browser sends that
            ("10.1.2.3:{port}", off_loopback),
            ("[fe80::1]:{port}", off_loopback),
            (machine, off_loopback),
            (machine + ".local:{port}", off_loopback),
            ("files.example", named),
            ("Files.Example:443", named),
            ("a.corp.example", named),
            ("corp.example", only_any),
            ("evil.example:{port}", only_any),
            ("localhost.evil.example", only_any),
            (machine + ".evil.example", only_any),
            ("", only_any),
            ("127.0.0.1:8001@evil.example", only_any),
        ]
        for listen, hosts in configs:
            args = ["-h", listen] + (["-hosts", hosts] if hosts is not None else [])
            with self.subTest(listen=listen, hosts=hosts), Server(files={"a.txt": "A"}, args=args) as s:
                refused = 0
                for host, accepted_by in table:
                    value = None if host is None else host.format(port=s.port)
                    with self.subTest(host=value):
                        status, body = get(s, value, "/a.txt")
                        if (listen, hosts) in accepted_by:
                            self.assertEqual((status, body), (200, b"A"))
                        else:
                            refused += 1
                            self.assertEqual(status, 403)
                            self.assertIn(b"-hosts", body)
                            self.assertLess(len(body), 200)
                lines = s.wait_log(refused)
                self.assertEqual(len(lines), refused, lines)
                for line in lines:
                    self.assertRegex(LINE.match(line).group(1), r"^http: refused Host .* \(allowed with -hosts\)$")

    def test_a_rebound_page_can_neither_change_nor_read_the_share(self):
        with Server(files={"a.txt": "secret"}) as s:
            port = s.port
            body = b'{"call":"mkdirp","args":["/x"]}'
            answer = s.raw(f"POST /rpc HTTP/1.1\r\nHost: evil.example:{port}\r\n"
                           f"Origin: http://evil.example:{port}\r\nSec-Fetch-Site: same-origin\r\n"
                           f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\n"
                           "Connection: close\r\n\r\n".encode() + body)
            self.assertTrue(answer.startswith(b"HTTP/1.1 403"), answer[:80])
            self.assertFalse((s.root / "x").exists())
            for target in ("/a.txt", "/", "/zip?zipPath=/"):
                with self.subTest(target=target):
                    status, body = get(s, f"evil.example:{port}", target)
                    self.assertEqual(status, 403)
                    self.assertNotIn(b"secret", body)
                    self.assertNotIn(b"a.txt", body)

    def test_a_refused_host_is_logged_on_one_line_and_cut_at_one_kibibyte(self):
        # (the HTTP parser already refuses control bytes in a header value with 400)
        with Server() as s:
            status, _ = get(s, "e" * 5000 + ".example")
            self.assertEqual(status, 403)
            [line] = s.wait_log(1)
            self.assertEqual(LINE.match(line).group(1), "http: refused Host " + "e" * 1024 +
                             "...[3984 more bytes] (allowed with -hosts)")
    def test_http11_needs_exactly_one_host_and_an_absolute_target_names_it(self):
        # name, request line, Host lines, status (the file's bytes come with 200)
        table = [
            ("HTTP/1.1 without Host", "GET /a.txt HTTP/1.1", [], 400),
            ("HTTP/1.1 with two equal Hosts", "GET /a.txt HTTP/1.1",
             ["127.0.0.1:{port}", "127.0.0.1:{port}"], 400),
            ("a foreign Host after ours", "GET /a.txt HTTP/1.1",
             ["127.0.0.1:{port}", "evil.example"], 400),
            ("a foreign Host before ours", "GET /a.txt HTTP/1.1",
             ["evil.example", "127.0.0.1:{port}"], 400),
            ("HTTP/1.0 with two Hosts", "GET /a.txt HTTP/1.0", ["localhost", "localhost"], 400),
            ("HTTP/1.0 without Host", "GET /a.txt HTTP/1.0", [], 200),
            ("HTTP/1.1 with one Host", "GET /a.txt HTTP/1.1", ["127.0.0.1:{port}"], 200),
            # The authority of an absolute-form target replaces Host, and is checked.
            ("absolute form naming this server", "GET http://127.0.0.1:{port}/a.txt HTTP/1.1",
             ["evil.example"], 200),
            ("absolute form, scheme in capitals", "GET HTTP://localhost/a.txt HTTP/1.1",
             ["127.0.0.1:{port}"], 200),
            ("absolute https form", "GET https://[::1]:{port}/a.txt HTTP/1.1",
             ["127.0.0.1:{port}"], 200),
            ("absolute form naming another host", "GET http://evil.example/a.txt HTTP/1.1",
             ["127.0.0.1:{port}"], 403),
            ("absolute form over HTTP/1.0 without Host", "GET http://evil.example/a.txt HTTP/1.0",
             [], 403),
            ("absolute form without Host", "GET http://127.0.0.1:{port}/a.txt HTTP/1.1", [], 400),
            ("absolute form with user info", "GET http://127.0.0.1@evil.example/a.txt HTTP/1.1",
             ["127.0.0.1:{port}"], 400),
            ("absolute form without authority", "GET http:///a.txt HTTP/1.1",
             ["127.0.0.1:{port}"], 400),
        ]
        with Server(files={"a.txt": "secret"}) as s:
            for name, line, hosts, want in table:
                with self.subTest(case=name):
                    head = [line.format(port=s.port)] + \
                        [f"Host: {h.format(port=s.port)}" for h in hosts] + ["Connection: close"]
                    answer = s.raw(("\r\n".join(head) + "\r\n\r\n").encode())
                    status = int(answer.split(b" ", 2)[1])
                    body = answer.partition(b"\r\n\r\n")[2]
                    self.assertEqual(status, want, answer[:300])
                    if want == 200:
                        self.assertEqual(body, b"secret")
                    else:
                        self.assertNotIn(b"secret", body)

    def test_the_authority_of_an_absolute_target_is_the_host_other_sites_are_told_from(self):
        # With the Host check off, the change is still told apart from one of this server's
        # own pages by the authority the target names, not by the Host line beside it.
        with Server(args=["-hosts", "*"]) as s:
            port = s.port
            body = b'{"call":"mkdirp","args":["/x"]}'
            for authority, made in [(f"evil.example:{port}", False), (f"127.0.0.1:{port}", True)]:
                with self.subTest(authority=authority):
                    s.raw(f"POST http://{authority}/rpc HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                          f"Origin: http://127.0.0.1:{port}\r\nContent-Type: text/plain\r\n"
                          f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
                          .encode() + body)
                    self.assertEqual((s.root / "x").is_dir(), made)


if __name__ == "__main__":
    unittest.main()
