"""Content dispatch and file delivery: prefix redirects, character references, redirects of the
file handler, errors, content types, conditional requests, byte ranges and methods."""

import os
import re
import shutil
import tempfile
import time
import unittest
from urllib.parse import quote
from pathlib import Path

from harness import Server, wait_until

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")

THOUSAND = bytes((i * 7) % 251 for i in range(1000))
MODIFIED = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
MODIFIED_TEXT = "Sun, 06 Nov 1994 08:49:37 GMT"
EARLIER_TEXT = "Sun, 06 Nov 1994 08:49:36 GMT"


def messages(server):
    return [LINE.match(l).group(1) for l in server.log_lines()]


class PrefixRedirect(unittest.TestCase):
    def test_requests_outside_the_prefix_are_sent_into_it_without_a_log_line(self):
        with Server(files={"a.txt": "hello"}, prefix="/files/", args=["-verb"]) as s:
            for path in ["/", "/other/x", "/files", "/a.txt"]:
                with self.subTest(path=path):
                    status, headers, body = s.request("GET", path)
                    self.assertEqual(status, 302)
                    self.assertEqual(headers["location"], ["/files/"])
                    self.assertEqual(headers["content-type"], ["text/html; charset=utf-8"])
                    self.assertEqual(body, b'<a href="/files/">Found</a>.\n')
            status, headers, body = s.request("HEAD", "/x")
            self.assertEqual((status, body), (302, b""))
            self.assertEqual(headers["content-type"], ["text/html; charset=utf-8"])
            status, headers, body = s.request("POST", "/x", body=b"")
            self.assertEqual((status, headers["location"], body), (302, ["/files/"], b""))
            self.assertNotIn("content-type", headers)
            self.assertEqual(messages(s), [])
            # Inside the prefix the file is delivered, and verbose mode logs the context.
            self.assertEqual(s.request("GET", "/files/a.txt")[:3:2], (200, b"hello"))
            self.assertEqual(messages(s), ["get content /files/a.txt"])

    def test_the_root_prefix_redirects_nothing(self):
        with Server(files={"a.txt": "hello"}) as s:
            self.assertEqual(s.request("GET", "/a.txt")[0], 200)
            self.assertEqual(s.request("GET", "/missing")[0], 404)


class NamesRoundTrip(unittest.TestCase):
    # Names that read like HTML character references are names like any other: the request
    # path is percent-decoded and nothing else.
    FILES = {"a&b.txt": "ampersand", "a<b.txt": "less", "a&lt;b.txt": "literal",
             "R&amp;D.txt": "rnd", "a&lt.txt": "lt", "x&copy.txt": "copy", "a&notb.txt": "not"}

    def test_every_name_is_fetched_as_itself(self):
        with Server(files=self.FILES, args=["-verb"]) as s:
            for name, content in self.FILES.items():
                with self.subTest(name=name):
                    status, _, body = s.request("GET", "/" + quote(name))
                    self.assertEqual((status, body), (200, content.encode()))
            # Sent unescaped the names arrive the same.
            self.assertEqual(s.request("GET", "/R&amp;D.txt")[2], b"rnd")
            self.assertEqual(s.request("GET", "/a&lt;b.txt")[2], b"literal")
            lines = s.wait_log(len(self.FILES) + 2)
            self.assertEqual(sum(l.endswith(" get content /R&amp;D.txt") for l in lines), 2, lines)

    def test_a_decoded_reference_is_not_served_in_its_place(self):
        with Server(files={"a&b.txt": "ampersand", "a\u00acb.txt": "not"}) as s:
            status, _, body = s.request("GET", "/a&amp;b.txt")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            status, _, body = s.request("GET", "/a&notb.txt")
            self.assertEqual((status, body), (404, b"404 page not found\n"))


class HandlerRedirectsAndErrors(unittest.TestCase):
    def test_index_html_redirects_to_its_folder(self):
        with Server(files={"docs/index.html": "<p>", "index.html": "<p>"}) as s:
            for path, location in [("/docs/index.html", "./"), ("/docs/index.html?a=1&b", "./?a=1&b"),
                                   ("/index.html", "./")]:
                with self.subTest(path=path):
                    status, headers, body = s.request("GET", path)
                    self.assertEqual((status, headers["location"], body), (301, [location], b""))
            self.assertEqual(s.log_lines(), [])

    def test_a_file_asked_for_as_a_folder_redirects_to_the_file(self):
        with Server(files={"a.txt": "hello", "sub/my file.txt": "x"}) as s:
            status, headers, body = s.request("GET", "/a.txt/")
            self.assertEqual((status, headers["location"], body), (301, ["../a.txt"], b""))
            status, headers, _ = s.request("GET", "/a.txt/?q=1")
            self.assertEqual((status, headers["location"]), (301, ["../a.txt?q=1"]))
            status, headers, _ = s.request("GET", "/sub/my%20file.txt/")
            self.assertEqual((status, headers["location"]), (301, ["../my%20file.txt"]))

    def test_a_missing_path_answers_404_with_one_log_line(self):
        with Server(files={"a.txt": "hello", "sub/b.txt": "b"}) as s:
            cases = [("/missing.txt", "missing.txt"), ("/nowhere/x", "nowhere/x"),
                     ("/a.txt/x", "a.txt/x"), ("/sub/missing/", "sub/missing")]
            for path, below in cases:
                with self.subTest(path=path):
                    status, headers, body = s.request("GET", path)
                    self.assertEqual((status, body), (404, b"404 page not found\n"))
                    self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                    self.assertEqual(headers["x-content-type-options"], ["nosniff"])
                    status, _, body = s.request("HEAD", path)
                    self.assertEqual((status, body), (404, b""))
            lines = s.wait_log(2 * len(cases))
            for path, below in cases:
                reason = "not a directory" if below.startswith("a.txt") else "no such file or directory"
                line = f"error [get content {path}] stat {s.root}/{below}: {reason}"
                self.assertEqual(sum(l.endswith(line) for l in lines), 2, (line, lines))

    def test_a_folder_without_its_final_slash_redirects_to_it_with_the_query(self):
        with Server(files={"my dir/a.txt": "x", "a:b/c#d?/e.txt": "y"}, args=["-verb"]) as s:
            cases = [("/my%20dir", "/my%20dir/"), ("/my%20dir?x=1&y", "/my%20dir/?x=1&y"),
                     ("/a:b", "/a:b/"), ("/a:b/c%23d%3F", "/a:b/c%23d%3F/")]
            for method in ("GET", "HEAD"):
                for path, location in cases:
                    with self.subTest(method=method, path=path):
                        status, headers, body = s.request(method, path)
                        self.assertEqual((status, headers["location"], body), (301, [location], b""))
            # The address it leads to lists the folder.
            self.assertEqual(s.request("GET", "/a:b/c%23d%3F/")[0], 200)
        with Server(files={"sub/a.txt": "x"}, prefix="/files/") as s:
            status, headers, _ = s.request("GET", "/files/sub?q")
            self.assertEqual((status, headers["location"]), (301, ["/files/sub/?q"]))

    def test_a_hidden_entry_is_refused_by_confinement(self):
        with Server(files={".secret": "x"}) as s:
            self.assertEqual(s.request("GET", "/.secret")[::2], (404, b"404 page not found\n"))
            self.assertEqual(messages(s), ["error [get content /.secret] invalid path"])

    def test_an_unreadable_file_answers_as_a_missing_one_with_one_log_line(self):
        root = Path(tempfile.mkdtemp(prefix="tarnu-it-403-"))
        try:
            os.chmod(root, 0o755)
            (root / "locked.txt").write_text("secret")
            os.chmod(root / "locked.txt", 0)
            # Root reads any file: run the server as nobody so that the permission bites.
            user = "65534" if os.geteuid() == 0 else None
            if user and not shutil.which("setpriv"):
                self.skipTest("running as root and setpriv is missing, so chmod 0 does not bite")
            with Server(root=root, user=user) as s:
                status, headers, body = s.request("GET", "/locked.txt")
                self.assertEqual((status, body), (404, b"404 page not found\n"))
                self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(headers["x-content-type-options"], ["nosniff"])
                self.assertEqual(messages(s), [f"error [get content /locked.txt] open {root}/locked.txt: "
                                               "permission denied"])
        finally:
            shutil.rmtree(root, ignore_errors=True)


class ContentTypes(unittest.TestCase):
    def test_types_come_from_the_table_then_the_databases_then_the_bytes(self):
        files = {
            "photo.JPG": "not really a picture",  # the table wins over the bytes
            "style.css": "p{}",
            "app.mjs": "export {}",
            "notes": "plain text\n",
            "page": "\n <!DOCTYPE html><p>x",
            "blob": b"abc\x00def",
            "pic": b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR",
            "anim.zzqx": b"GIF89a\x01\x00\x01\x00",  # an extension no one knows: sniffed
            "doc.pdf.txt~": b"%PDF-1.4\n",
            "empty": b"",
        }
        want = {
            "photo.JPG": "image/jpeg",
            "style.css": "text/css; charset=utf-8",
            "app.mjs": "text/javascript; charset=utf-8",
            "notes": "text/plain; charset=utf-8",
            "page": "text/plain; charset=utf-8",  # bytes never make a page
            "blob": "application/octet-stream",
            "pic": "image/png",
            "anim.zzqx": "image/gif",
            "doc.pdf.txt~": "application/pdf",
            "empty": "text/plain; charset=utf-8",
        }
        with Server(files=files) as s:
            for name, content_type in want.items():
                with self.subTest(name=name):
                    status, headers, body = s.request("GET", "/" + name)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-type"], [content_type])
                    content = files[name]
                    self.assertEqual(body, content.encode() if isinstance(content, str) else content)

    def test_an_extension_outside_the_table_is_looked_up_in_the_system_database(self):
        globs = [p for p in ("/usr/local/share/mime/globs2", "/usr/share/mime/globs2") if os.path.exists(p)]
        if not globs:
            self.skipTest("no shared MIME-info database on this machine")
        expected = None
        for line in Path(globs[0]).read_text().splitlines():
            fields = line.split(":")
            if len(fields) >= 3 and fields[2] == "*.mkv":
                expected = fields[1]
                break
        if expected is None:
            self.skipTest("the MIME database does not know .mkv")
        with Server(files={"movie.MKV": "text, not a film"}) as s:
            self.assertEqual(s.request("GET", "/movie.MKV")[1]["content-type"], [expected])


class ActiveContent(unittest.TestCase):
    """A file of the share that a browser would run as a document of this server's origin
    (a page, a drawing, any XML) is sandboxed; bytes that look like one without a name that
    says so are text; no answer lets the browser guess a type of its own."""

    EVIL = "<script>fetch('/rpc',{method:'POST',body:'{\"call\":\"rm\",\"args\":[\"/a\"]}'})</script>"
    XML = '<?xml version="1.0"?><x:script xmlns:x="http://www.w3.org/1999/xhtml">1</x:script>'
    SVG = '<svg xmlns="http://www.w3.org/2000/svg"><script>1</script></svg>'
    PLAIN = "text/plain; charset=utf-8"
    # name, content, content type (None: whatever the system's database says), sandboxed
    CASES = [
        ("evil.html", EVIL, "text/html; charset=utf-8", True),
        ("EVIL.HTM", EVIL, "text/html; charset=utf-8", True),
        ("drawing.svg", SVG, "image/svg+xml", True),
        ("data.xml", XML, "text/xml; charset=utf-8", True),
        ("page.xhtml", XML, "application/xhtml+xml", True),
        ("feed.rss", XML, "application/rss+xml", True),
        ("evil", EVIL, PLAIN, False),               # sniffed as HTML: sent as text
        ("white-space", "\n <!DOCTYPE html>" + EVIL, PLAIN, False),
        ("evil.zzqx", "<html>" + EVIL, PLAIN, False),  # an unknown extension is sniffed too
        ("data", XML, PLAIN, False),               # sniffed as XML: sent as text
        ("big-page", "<html> " + "x" * 40000, PLAIN, False),  # read at an offset, not cached
        ("notes.txt", EVIL, PLAIN, False),
        ("app.js", "alert(1)", "text/javascript; charset=utf-8", False),
        ("doc.pdf", "%PDF-1.4\n", "application/pdf", False),
        ("pic.png", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "image/png", False),
        ("pic", b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "image/png", False),
        ("clip.mp4", b"\x00\x00\x00\x0cftypmp42", "video/mp4", False),
        ("song.mp3", b"ID3\x04\x00", "audio/mpeg", False),
    ]

    def test_pages_and_xml_are_sandboxed_sniffed_pages_are_text_and_nothing_is_sniffed(self):
        globs = "/usr/share/mime/globs2"
        with Server(files={name: content for name, content, _, _ in self.CASES}) as s:
            conn = s.connection()
            for name, content, content_type, sandboxed in self.CASES:
                if content_type.endswith("+xml") and content_type != "image/svg+xml" and \
                        not os.path.exists(globs):
                    continue  # only the shared MIME-info database names these
                for method, extra in [("GET", {}), ("HEAD", {}), ("GET", {"Range": "bytes=0-3"}),
                                      ("GET", {"Range": "bytes=0-1,3-4"})]:
                    with self.subTest(name=name, method=method, extra=extra):
                        status, headers, body = s.request(method, "/" + quote(name),
                                                          headers=extra, conn=conn)
                        self.assertEqual(status, 206 if extra else 200)
                        self.assertEqual(headers["x-content-type-options"], ["nosniff"])
                        if not extra:
                            self.assertEqual(headers["content-type"], [content_type])
                        self.assertEqual(headers.get("content-security-policy"),
                                         ["sandbox"] if sandboxed else None)
                        if method == "GET" and not extra:
                            raw = content.encode() if isinstance(content, str) else content
                            self.assertEqual(body, raw)
            # A revalidation and a failed precondition carry nosniff too.
            for extra, want in [({"If-Modified-Since": "Fri, 01 Jan 2100 00:00:00 GMT"}, 304),
                                ({"If-Match": '"x"'}, 412)]:
                with self.subTest(extra=extra):
                    status, headers, _ = s.request("GET", "/evil.html", headers=extra, conn=conn)
                    self.assertEqual(status, want)
                    self.assertEqual(headers["x-content-type-options"], ["nosniff"])
            conn.close()


class Conditions(unittest.TestCase):
    def serve(self):
        s = Server(files={"a.txt": "hello"}).start()
        self.addCleanup(s.stop)
        os.utime(s.root / "a.txt", (MODIFIED + 0.75, MODIFIED + 0.75))  # truncated to the second
        return s

    def test_last_modified_and_the_conditional_headers(self):
        s = self.serve()
        cases = [
            ("GET", {}, 200),
            ("GET", {"If-Modified-Since": MODIFIED_TEXT}, 304),
            ("HEAD", {"If-Modified-Since": MODIFIED_TEXT}, 304),
            ("GET", {"If-Modified-Since": "Sunday, 06-Nov-94 08:49:37 GMT"}, 304),
            ("GET", {"If-Modified-Since": EARLIER_TEXT}, 200),
            ("GET", {"If-Modified-Since": "not a date"}, 200),

            ("GET", {"If-Unmodified-Since": EARLIER_TEXT}, 412),
            ("GET", {"If-Unmodified-Since": MODIFIED_TEXT}, 200),
            ("GET", {"If-Match": '"abc"'}, 412),
            ("GET", {"If-Match": "*"}, 200),
            ("GET", {"If-None-Match": "*"}, 304),
            ("HEAD", {"If-None-Match": "*"}, 304),
            ("GET", {"If-None-Match": '"abc"', "If-Modified-Since": MODIFIED_TEXT}, 200),
            ("GET", {"If-Unmodified-Since": EARLIER_TEXT, "If-Modified-Since": MODIFIED_TEXT}, 412),
        ]
        conn = s.connection()  # one connection: every answer must be framed right
        for method, headers, want in cases:
            with self.subTest(method=method, headers=headers):
                status, got, body = s.request(method, "/a.txt", headers=headers, conn=conn)
                self.assertEqual(status, want)
                self.assertEqual(got["last-modified"], [MODIFIED_TEXT])
                if want == 200 and method != "HEAD":
                    self.assertEqual(body, b"hello")
                else:
                    self.assertEqual(body, b"")
        conn.close()
        self.assertEqual(s.log_lines(), [])

    def test_a_file_modified_at_the_epoch_has_no_last_modified(self):
        s = self.serve()
        os.utime(s.root / "a.txt", (0, 0))
        status, headers, _ = s.request("GET", "/a.txt", headers={"If-Modified-Since": MODIFIED_TEXT})
        self.assertEqual(status, 200)
        self.assertNotIn("last-modified", headers)


class Ranges(unittest.TestCase):
    def serve(self):
        s = Server(files={"k.bin": THOUSAND, "empty": b""}).start()
        self.addCleanup(s.stop)
        os.utime(s.root / "k.bin", (MODIFIED, MODIFIED))
        return s

    def get(self, s, range_header, **extra):
        return s.request("GET", "/k.bin", headers={"Range": range_header, **extra})

    def test_a_single_range(self):
        s = self.serve()
        for header, first, last in [("bytes=0-99", 0, 99), ("bytes=-10", 990, 999),
                                    ("bytes=995-", 995, 999), ("bytes=990-5000", 990, 999),
                                    ("bytes=0-9, 5000-6000", 0, 9)]:
            with self.subTest(header=header):
                status, headers, body = self.get(s, header)
                self.assertEqual(status, 206)
                self.assertEqual(headers["content-range"], [f"bytes {first}-{last}/1000"])
                self.assertEqual(headers["content-length"], [str(last - first + 1)])
                self.assertEqual(headers["accept-ranges"], ["bytes"])
                self.assertEqual(body, THOUSAND[first:last + 1])

    def test_several_ranges_make_a_multipart_body(self):
        s = self.serve()
        status, headers, body = self.get(s, "bytes=0-9,-5, 500-509")
        self.assertEqual(status, 206)
        content_type = headers["content-type"][0]
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]+)", content_type)
        self.assertIsNotNone(m, content_type)
        boundary = m.group(1).encode()
        expected = b""
        for i, (first, last) in enumerate([(0, 9), (995, 999), (500, 509)]):
            expected += (b"\r\n" if i else b"") + b"--" + boundary + b"\r\n"
            expected += b"Content-Type: application/octet-stream\r\n"
            expected += f"Content-Range: bytes {first}-{last}/1000\r\n\r\n".encode()
            expected += THOUSAND[first:last + 1]
        expected += b"\r\n--" + boundary + b"--\r\n"
        self.assertEqual(body, expected)
        self.assertEqual(headers["content-length"], [str(len(expected))])
        self.assertNotIn("content-range", headers)

    def test_unsatisfiable_and_malformed_ranges_answer_416(self):
        s = self.serve()
        status, headers, body = self.get(s, "bytes=2000-")
        self.assertEqual((status, body), (416, b"invalid range: failed to overlap\n"))
        self.assertEqual(headers["content-range"], ["bytes */1000"])
        self.assertEqual(headers["x-content-type-options"], ["nosniff"])
        status, _, body = s.request("GET", "/empty", headers={"Range": "bytes=0-"})
        self.assertEqual((status, body), (416, b"invalid range: failed to overlap\n"))
        for header in ["bytes=5-1", "bytes=x", "bytes=", "bytes=1-2,a"]:
            with self.subTest(header=header):
                status, headers, body = self.get(s, header)
                self.assertEqual((status, body), (416, b"invalid range\n"))
                self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                self.assertEqual(headers["content-range"], ["bytes */1000"])
        self.assertEqual(s.log_lines(), [])

    def test_ranges_adding_up_past_the_file_or_a_stale_if_range_send_everything(self):
        s = self.serve()
        one_byte = lambda count: "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(count))
        for header, extra in [("bytes=0-599,400-999", {}), ("bytes=0-0,0-0,-1000", {}),
                              ("bytes=0-9,5-14", {}), ("bytes=100-199,0-0,150-150", {}),
                              ("bytes=-1,999-999", {}),
                              (one_byte(101), {}), (one_byte(5000), {}),
                              ("items=0-5", {}),
                              ("bytes=0-9", {"If-Range": EARLIER_TEXT}),
                              ("bytes=0-9", {"If-Range": '"some-tag"'})]:
            with self.subTest(header=header, extra=extra):
                status, headers, body = self.get(s, header, **extra)
                self.assertEqual((status, body), (200, THOUSAND))
                self.assertNotIn("content-range", headers)
        status, _, body = self.get(s, "bytes=0-9", **{"If-Range": MODIFIED_TEXT})
        self.assertEqual((status, body), (206, THOUSAND[:10]))
        # A hundred ranges that neither overlap nor add up past the file still come in parts.
        status, headers, body = self.get(s, one_byte(100))
        self.assertEqual(status, 206)
        self.assertEqual(body.count(b"Content-Range: bytes "), 100)
        self.assertIn(b"Content-Range: bytes 198-198/1000\r\n\r\n" + THOUSAND[198:199], body)

    def test_a_failed_precondition_comes_before_the_range(self):
        s = self.serve()
        status, _, body = self.get(s, "bytes=0-9", **{"If-Modified-Since": MODIFIED_TEXT})
        self.assertEqual((status, body), (304, b""))


class Methods(unittest.TestCase):
    # With WebDAV off (dav_test.py has the methods it adds).
    def test_only_get_and_head_read_files_and_folders_and_the_rest_is_refused(self):
        with Server(files={"k.bin": THOUSAND, "sub/x": "x"}, args=["-dav=false"]) as s:
            conn = s.connection()
            for path in ["/k.bin", "/sub/", "/sub", "/"]:
                for method in ["POST", "DELETE", "PUT", "PATCH", "MKCOL", "PROPFIND"]:
                    with self.subTest(method=method, path=path):
                        status, headers, body = s.request(method, path, body=b"", conn=conn)
                        self.assertEqual((status, body), (405, b"405 method not allowed\n"))
                        self.assertEqual(headers["allow"], ["GET, HEAD, OPTIONS"])
                        self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                status, headers, body = s.request("OPTIONS", path, conn=conn)
                self.assertEqual((status, headers["allow"], body), (204, ["GET, HEAD, OPTIONS"], b""))
                self.assertNotIn("content-length", headers)
            # Nothing changed, and nothing was logged.
            self.assertEqual((s.root / "k.bin").read_bytes(), THOUSAND)
            self.assertEqual(s.log_lines(conn), [])
            status, headers, body = s.request("GET", "/k.bin", conn=conn)
            self.assertEqual((status, body), (200, THOUSAND))
            status, headers, body = s.request("HEAD", "/k.bin", conn=conn)
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(headers["content-length"], ["1000"])
            self.assertEqual(headers["content-type"], ["application/octet-stream"])
            status, headers, body = s.request("HEAD", "/k.bin", headers={"Range": "bytes=1-2,5-6"}, conn=conn)
            self.assertEqual((status, body), (206, b""))
            self.assertTrue(headers["content-type"][0].startswith("multipart/byteranges; boundary="))
            # The connection is still in step after the bodiless answers.
            self.assertEqual(s.request("GET", "/k.bin", headers={"Range": "bytes=1-2"}, conn=conn)[2],
                             THOUSAND[1:3])
            conn.close()

    def test_a_put_with_a_body_is_refused_and_writes_nothing(self):
        with Server(files={"k.bin": THOUSAND}, args=["-dav=false"]) as s:
            for path in ["/k.bin", "/new.bin"]:
                with self.subTest(path=path):
                    status, headers, _ = s.request("PUT", path, body=b"changed" * 1000)
                    self.assertEqual((status, headers["allow"]), (405, ["GET, HEAD, OPTIONS"]))
            self.assertEqual((s.root / "k.bin").read_bytes(), THOUSAND)
            self.assertFalse((s.root / "new.bin").exists())

    def test_the_change_and_archive_addresses_take_their_own_methods(self):
        with Server(files={"a.txt": "x"}) as s:
            cases = [("/rpc", "POST, OPTIONS"), ("/post", "POST, OPTIONS"), ("/zip", "GET, HEAD, OPTIONS")]
            for path, allow in cases:
                with self.subTest(path=path):
                    status, headers, _ = s.request("OPTIONS", path)
                    self.assertEqual((status, headers["allow"]), (204, [allow]))
                    wrong = "GET" if "POST" in allow else "DELETE"
                    status, headers, body = s.request(wrong, path)
                    self.assertEqual((status, headers["allow"], body), (405, [allow], b"405 method not allowed\n"))
            answer = s.raw(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertTrue(answer.startswith(b"HTTP/1.1 204"), answer[:80])
            self.assertIn(b"\r\nAllow: GET, HEAD, POST, OPTIONS\r\n", answer)
            self.assertEqual(s.log_lines(), [])
        with Server(files={"rpc": "file named rpc"}, args=["-ro"]) as s:
            # Read-only: no change address, so these are content, which takes no POST.
            status, headers, _ = s.request("POST", "/rpc", body=b'{"call":"rm","args":["/rpc"]}')
            self.assertEqual((status, headers["allow"]), (405, ["GET, HEAD, OPTIONS"]))
            self.assertTrue((s.root / "rpc").exists())
            answer = s.raw(b"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            self.assertIn(b"\r\nAllow: GET, HEAD, OPTIONS\r\n", answer)


class LargeFiles(unittest.TestCase):
    def test_a_file_larger_than_one_sendfile_piece_arrives_whole(self):
        data = os.urandom(5 * 1024 * 1024 + 123)
        with Server(files={"big.bin": data}) as s:
            status, headers, body = s.request("GET", "/big.bin")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-length"], [str(len(data))])
            self.assertEqual(body, data)
            first, last = 1024 * 1024, 4 * 1024 * 1024 + 17
            status, _, body = s.request("GET", "/big.bin", headers={"Range": f"bytes={first}-{last}"})
            self.assertEqual((status, body), (206, data[first:last + 1]))
            status, headers, body = s.request("GET", "/big.bin", headers={"Range": "bytes=10-19,-3000000"})
            self.assertEqual(status, 206)
            boundary = headers["content-type"][0].split("boundary=")[1].encode()
            parts = body.split(b"--" + boundary)
            self.assertEqual(len(parts), 4)  # "", two parts, "--\r\n"
            self.assertTrue(parts[1].endswith(b"\r\n\r\n" + data[10:20] + b"\r\n"))
            tail = len(data) - 3000000
            self.assertIn(f"Content-Range: bytes {tail}-{len(data) - 1}/{len(data)}".encode(), parts[2])
            self.assertTrue(parts[2].endswith(b"\r\n\r\n" + data[tail:] + b"\r\n"))
            self.assertEqual(parts[3], b"--\r\n")


class SpecialFiles(unittest.TestCase):
    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        with Server(files={"a.txt": "hello"}) as s:
            os.mkfifo(s.root / "pipe")
            conn = s.connection(timeout=5)
            status, headers, body = s.request("GET", "/pipe", conn=conn)
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            self.assertEqual(s.request("GET", "/a.txt", conn=conn)[2], b"hello")
            conn.close()


class KeptSmallFiles(unittest.TestCase):
    """Small files are kept in memory once their last change is a second old; every change made
    between two requests shows in the second answer. Each case fetches a settled file (so that
    the server keeps it), changes the share, and fetches again."""

    OLD = b"old bytes, kept\n"
    NEW = b"new bytes, here\n"  # the same length: only the content tells them apart

    @staticmethod
    def replace(root, name):
        temp = root / "incoming.tmp"
        temp.write_bytes(KeptSmallFiles.NEW)
        os.utime(temp, ns=(MODIFIED * 10**9, MODIFIED * 10**9))
        os.replace(temp, root / name)

    @staticmethod
    def rewrite(root, name):
        with open(root / name, "r+b") as f:
            f.write(KeptSmallFiles.NEW)
        os.utime(root / name, ns=(MODIFIED * 10**9, MODIFIED * 10**9))

    @staticmethod
    def truncate(root, name):
        os.truncate(root / name, 0)
        os.utime(root / name, ns=(MODIFIED * 10**9, MODIFIED * 10**9))

    @staticmethod
    def link_out(root, name):
        outside = root.parent / "outside.txt"
        outside.write_bytes(KeptSmallFiles.OLD)
        os.remove(root / name)
        os.symlink(outside, root / name)

    def test_a_change_between_two_requests_shows_in_the_second(self):
        # name -> (change, [(path, expected status, expected body or None when refused)])
        NEW = self.NEW
        cases = {
            "replaced.txt": (self.replace, [("replaced.txt", 200, NEW)]),
            "rewritten.txt": (self.rewrite, [("rewritten.txt", 200, NEW)]),
            "truncated.txt": (self.truncate, [("truncated.txt", 200, b"")]),
            "renamed.txt": (lambda r, n: os.rename(r / n, r / "renamed-to.txt"),
                            [("renamed.txt", 404, None), ("renamed-to.txt", 200, self.OLD)]),
            "hidden.txt": (lambda r, n: os.rename(r / n, r / ".hidden.txt"),
                           [("hidden.txt", 404, None), (".hidden.txt", None, None)]),
            "linked.txt": (self.link_out, [("linked.txt", None, None)]),
            "sub/nested.txt": (self.replace, [("sub/nested.txt", 200, NEW)]),
            "deleted.txt": (lambda r, n: os.remove(r / n), [("deleted.txt", 404, None)]),
        }
        with Server(files={name: self.OLD for name in cases}) as s:
            paths = [s.root / name for name in cases]
            wait_until(lambda: all(time.time() - p.stat().st_ctime > 1.2 for p in paths),
                       "the fixture to settle for a second")
            for name, (change, expectations) in cases.items():
                with self.subTest(name=name):
                    self.assertEqual(s.request("GET", "/" + name)[::2], (200, self.OLD))
                    self.assertEqual(s.request("GET", "/" + name)[::2], (200, self.OLD))
                    folder = (s.root / name).parent
                    change(folder, Path(name).name)
                    for path, status, body in expectations:
                        got_status, headers, got_body = s.request("GET", "/" + path)
                        if status is None:  # refused: whatever the refusal, never the bytes
                            self.assertNotEqual(got_status, 200, path)
                            self.assertNotIn(b"bytes", got_body, path)
                            continue
                        self.assertEqual(got_status, status, path)
                        if body is not None:
                            self.assertEqual(got_body, body, path)
                            self.assertEqual(headers["content-length"], [str(len(body))])


if __name__ == "__main__":
    unittest.main()
