"""The server frame: request guard, log lines, the router's clean-path redirect, keep-alive."""

import json
import re
import socket
import threading
import unittest

from harness import Server

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


class GuardAndLog(unittest.TestCase):
    def test_a_failing_request_answers_the_failure_response_and_logs_one_line(self):
        # A refusal answers as a missing path.
        with Server(files={"a.txt": "hello", ".secret": "x"}) as s:
            cases = [("/.secret", (404, b"404 page not found\n"), "invalid path")]
            for path, answer, _ in cases:
                with self.subTest(path=path):
                    status, headers, body = s.request("GET", path)
                    self.assertEqual((status, body), answer)
                    self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
            lines = s.log_lines()
            self.assertEqual(len(lines), len(cases), lines)
            for line, (path, _, text) in zip(lines, cases):
                m = LINE.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(1), f"error [get content {path}] {text}")

    def test_success_is_silent_unless_verbose_and_then_logs_the_context_once(self):
        with Server(files={"a.txt": "hello"}) as s:
            self.assertEqual(s.request("GET", "/a.txt")[0], 200)
            self.assertEqual(s.log_lines(), [])
        with Server(files={"a.txt": "hello"}, args=["-verb"]) as s:
            self.assertEqual(s.request("GET", "/a.txt")[0], 200)
            s.wait_log(1)  # written once the answer has gone out
            s.request("GET", "/nothing")
            lines = [LINE.match(l).group(1) for l in s.log_lines()]
            self.assertEqual(lines[0], "get content /a.txt")
            self.assertTrue(lines[1].startswith("error [get content /nothing] "), lines)
            self.assertEqual(len(lines), 2)

    def test_control_characters_from_requests_cannot_break_or_forge_log_lines(self):
        """Every value from a request is escaped on its line and cut at 1 KiB."""
        forged = "\r\n2021/01/01 00:00:00 rpc {rm [/everything]}"
        with Server(files={"a.txt": "hello"}, args=["-verb"]) as s:
            cases = [
                (("GET", "/a%0Ab.txt", {}, None), r"error [get content /a\nb.txt] "),
                (("GET", "/a%0D%0A2021%2F01%2F01.txt", {}, None), r"error [get content /a\r\n2021/01/01.txt] "),
                (("GET", "/a%1B%5B31m%7F.txt", {}, None), r"error [get content /a\x1b[31m\x7f.txt] "),
                (("GET", "/back%5Cslash", {}, None), r"error [get content /back\\slash] "),
                (("POST", "/rpc", {}, json.dumps({"call": "rm", "args": ["/x" + forged]}).encode()),
                 r"rpc {rm [/x\r\n2021/01/01 00:00:00 rpc {rm [/everything]}]}"),
                (("POST", "/rpc", {}, b'{"call":"rm","args":["/nul\\u0000"]}'),
                 r"error [rpc {rm [/nul\x00]}] invalid path"),
                (("POST", "/post", {"tarnu-path": "%2Fnew%0A.txt", "Content-Type": "text/plain"}, b"x"),
                 r"error [upload /new\n.txt] request body is not multipart"),
                (("GET", "/" + "L" * 3000, {}, None),
                 "error [get content /" + "L" * 1023 + "...[1977 more bytes]] "),
            ]
            for (method, target, headers, body), _ in cases:
                s.request(method, target, headers=headers, body=body)
            lines = [LINE.match(l).group(1) for l in s.log_lines()]
            self.assertEqual(len(lines), len(cases), lines)
            for _, want in cases:
                with self.subTest(want=want[:60]):
                    self.assertTrue(any(l.startswith(want) for l in lines), (want, lines))
            self.assertFalse(any(c in l for l in lines for c in "\r\x00\x1b\x7f"))
            self.assertNotIn("\n2021/01/01 00:00:00 rpc {rm [/everything]}", s.log())

    def test_the_connection_survives_a_failure(self):
        with Server(files={"a.txt": "hello"}) as s:
            conn = s.connection()
            self.assertEqual(s.request("GET", "/.missing", conn=conn)[0], 404)
            self.assertEqual(s.request("GET", "/missing", conn=conn)[0], 404)
            self.assertEqual(s.request("GET", "/a.txt", conn=conn)[2], b"hello")
            conn.close()

    def test_concurrent_failures_never_interleave_log_lines(self):
        with Server() as s:
            n_threads, per_thread = 16, 64

            def hammer(t):
                conn = s.connection()
                for i in range(per_thread):
                    s.request("GET", f"/thread-{t}/missing-{i}-" + "x" * 200, conn=conn)
                conn.close()

            threads = [threading.Thread(target=hammer, args=(t,)) for t in range(n_threads)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            lines = s.log_lines()
            self.assertEqual(len(lines), n_threads * per_thread)
            for line in lines:
                m = LINE.match(line)
                self.assertIsNotNone(m, line)
                self.assertRegex(m.group(1), r"^error \[get content /thread-\d+/missing-\d+-x{200}\] [^\[]+$")


class Router(unittest.TestCase):
    def test_unclean_paths_are_redirected_with_the_query_and_trailing_slash_kept(self):
        cases = [
            ("GET", "/a//b", "/a/b"),
            ("GET", "/a/./b/", "/a/b/"),
            ("POST", "/a/../b?x=1&y", "/b?x=1&y"),
            ("DELETE", "//", "/"),
            ("GET", "/a/..", "/"),
            ("GET", "/my%20dir/./x", "/my%20dir/x"),
        ]
        # WebDAV methods are served at the clean path instead (dav_test.py): here it is off.
        with Server(args=["-dav=false"]) as s:
            for method, path, location in cases:
                with self.subTest(path=path):
                    status, headers, _ = s.request(method, path)
                    self.assertEqual(status, 301)
                    self.assertEqual(headers["location"], [location])
            self.assertEqual(s.log_lines(), [])

    def test_the_redirect_page_links_to_the_location_with_its_markup_escaped(self):
        with Server(files={"a.txt": "x"}) as s:
            answer = s.raw(b'GET //a.txt?"><b>&x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
            head, _, body = answer.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), head)
            self.assertIn(b'\r\nLocation: /a.txt?"><b>&x\r\n', head)
            self.assertEqual(body, b'<a href="/a.txt?&#34;&gt;&lt;b&gt;&amp;x">Moved Permanently</a>.\n')

    def test_connect_is_routed_with_its_path_unchanged_and_refused(self):
        with Server(files={"a.txt": "x"}) as s:
            answer = s.raw(b"CONNECT /x/../a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 405"), answer[:80])
            self.assertIn(b"\r\nAllow: GET, HEAD, OPTIONS\r\n", answer)
            self.assertNotIn(b"\r\nLocation:", answer)  # not cleaned
            self.assertEqual(s.log_lines(), [])

    def test_a_malformed_escape_or_request_is_a_bad_request(self):
        with Server() as s:
            self.assertTrue(s.raw(b"GET /%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").startswith(b"HTTP/1.1 400"))
            self.assertTrue(s.raw(b"NOT HTTP AT ALL\r\n\r\n").startswith(b"HTTP/1.1 400"))


class Bodies(unittest.TestCase):
    def test_expect_continue_is_answered_before_the_body_is_sent(self):
        with Server() as s:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as c:
                body = b'{"call":"mkdirp","args":["/n"]}'
                c.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                          b"Expect: 100-continue\r\n\r\n" % len(body))
                self.assertEqual(c.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
                c.sendall(body)
                self.assertTrue(c.recv(100).startswith(b"HTTP/1.1 200"))

    def test_chunked_request_bodies_are_read(self):
        with Server() as s:
            answer = s.raw(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                           b"Connection: close\r\n\r\n5\r\n{\"cal\r\n1a\r\nl\":\"mkdirp\",\"args\":[\"/n\"]}"
                           b"\r\n0\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:60])
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)
            self.assertTrue((s.root / "n").is_dir())


if __name__ == "__main__":
    unittest.main()
