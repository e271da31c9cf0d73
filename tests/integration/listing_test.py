"""Folder listings: order, rows, escaping of odd names, sizes, compression, HEAD, failures and
the values the page script starts from."""

import gzip
import json
import os
import re
import unittest
from urllib.parse import quote
from html.parser import HTMLParser

from harness import Server


class PageReader(HTMLParser):
    """Collects the parts of a listing page the tests look at."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title = ""
        self.heading = ""
        self.manifest = None
        self.rows = []  # (icon classes, size, href, name)
        self.toolbar = []  # class lists of the toolbar buttons
        self.scripts = []
        self._open = []
        self._row = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "link" and a.get("rel") == "manifest":
            self.manifest = a["href"]
        if tag == "tr" and self._inside("table", "linkTable"):
            self._row = {"icon": None, "size": "", "href": None, "name": ""}
        if self._row is not None:
            if tag == "i":
                self._row["icon"] = a.get("class", "")
            if tag == "a":
                self._row["href"] = a.get("href")
        if tag == "div" and self._inside("div", "icHolder"):
            self.toolbar.append(a.get("class", ""))
        if tag not in ("meta", "link", "input", "img", "br"):
            self._open.append((tag, a.get("id")))

    def handle_endtag(self, tag):
        if tag == "tr" and self._row is not None:
            r = self._row
            self.rows.append((r["icon"], r["size"], r["href"], r["name"]))
            self._row = None
        while self._open:
            if self._open.pop()[0] == tag:
                break

    def handle_data(self, data):
        if not self._open:
            return
        tag = self._open[-1][0]
        if tag == "title":
            self.title += data
        elif tag == "h1":
            self.heading += data
        elif tag == "script":
            self.scripts.append(data)
        elif self._row is not None and tag == "code":
            self._row["size"] += data
        elif self._row is not None and tag == "a":
            self._row["name"] += data

    def _inside(self, tag, element_id):
        return any(t == tag and i == element_id for t, i in self._open)


def read_page(body):
    page = PageReader()
    page.feed(body.decode("utf-8"))
    page.close()
    return page


def names(page):
    return [r[3] for r in page.rows]


def script_value(page, name):
    """The value a statement "window.<name> = <JSON literal>[.slice(0, -1)];" gives."""
    script = "".join(page.scripts)
    m = re.search(r"window\." + name + r" = (.+?)(\.slice\(0, -1\))?;", script)
    if not m:
        raise AssertionError(f"no window.{name} statement")
    value = json.loads(m.group(1))
    return value[:-1] if m.group(2) else value


class Listing(unittest.TestCase):
    def get(self, s, path, headers=None):
        status, hdrs, body = s.request("GET", path, headers=headers)
        self.assertEqual(status, 200, body[:200])
        return hdrs, read_page(body)

    def test_folders_then_files_each_ordered_by_lower_cased_name(self):
        files = {n: "" for n in ["B.txt", "a.txt", "C.txt", "_x", "Éb", "éa"]}
        files.update({"Zed/": None, "alpha/": None})
        with Server(files=files) as s:
            _, page = self.get(s, "/")
            self.assertEqual(names(page),
                             ["alpha/", "Zed/", "_x", "a.txt", "B.txt", "C.txt", "éa", "Éb"])

    def test_parent_row_only_below_the_top_folder(self):
        with Server(files={"empty/": None, "a/b.txt": ""}) as s:
            _, page = self.get(s, "/")
            self.assertEqual(names(page), ["a/", "empty/"])
            self.assertEqual((page.title, page.heading), ("/", "./"))
            _, page = self.get(s, "/empty/")
            self.assertEqual(page.rows, [("btn icon icon-folder icon-blank", "", "../", "../")])
            _, page = self.get(s, "/a/")
            self.assertEqual(names(page), ["../", "b.txt"])
            self.assertEqual((page.title, page.heading), ("/a/", "./a/"))
        with Server(files={}) as s:
            _, page = self.get(s, "/")
            self.assertEqual(page.rows, [])

    def test_odd_names_are_escaped_for_links_and_text(self):
        files = {"my dir/": None, "100%.txt": "", "a&b": "", "<x>": "", "é": "",
                 "a:b.txt": "", "q\"uo't": "", "a+b #1": ""}
        with Server(files=files) as s:
            status, _, raw = s.request("GET", "/")
            page = read_page(raw)
            links = {r[3]: r[2] for r in page.rows}
            self.assertEqual(links, {
                "my dir/": "my%20dir/",  # a folder's link ends in "/"
                "100%.txt": "100%25.txt",
                "a&b": "a&b",
                "<x>": "%3Cx%3E",
                "é": "%C3%A9",
                "a:b.txt": "a%3Ab.txt",  # a bare ":" would read as a scheme
                "q\"uo't": "q%22uo%27t",
                "a+b #1": "a+b%20%231",
            })
            html = raw.decode()
            for markup in ('href="a&amp;b"', '>a&amp;b</a>', 'href="%3Cx%3E"', ">&lt;x&gt;</a>",
                           'href="a&#43;b%20%231"', ">a&#43;b #1</a>", 'class="btn icon icon-&lt;x&gt; icon-blank"'):
                self.assertTrue(markup in html, markup)

    def test_odd_folder_paths_in_title_heading_and_manifest(self):
        with Server(files={"a&b/": None, "<i> x/": None}) as s:
            hdrs, page = self.get(s, "/a&b/")
            self.assertEqual((page.title, page.heading), ("/a&b/", "./a&b/"))
            status, _, raw = s.request("GET", "/%3Ci%3E%20x/")
            self.assertEqual(status, 200)
            html = raw.decode()
            for markup in ("<title>/&lt;i&gt; x/</title>", ">./&lt;i&gt; x/</h1>"):
                self.assertTrue(markup in html, markup)
            manifest = read_page(raw).manifest
            self.assertTrue(manifest.startswith('data:application/manifest+json,{"name":"/&lt;i&gt;%20x/",'
                                                '"short_name":"/&lt;i&gt;%20x/",'), manifest[:120])

    def test_ext_names_the_icon_class(self):
        files = {"Makefile": "", "archive.TAR.GZ": "", "file.": "", ".bashrc": "", ".git/": None,
                 "photo.JPG": "", "notes.md": ""}
        with Server(files=files, args=["-k=false"]) as s:
            _, page = self.get(s, "/")
            icons = {r[3]: r[0] for r in page.rows}
            self.assertEqual(icons, {
                ".git/": "btn icon icon-folder icon-blank",
                ".bashrc": "btn icon icon-bashrc icon-blank",
                "archive.TAR.GZ": "btn icon icon-gz icon-blank",
                "file.": "btn icon icon- icon-blank",
                "Makefile": "btn icon icon-makefile icon-blank",
                "notes.md": "btn icon icon-md icon-blank",
                "photo.JPG": "btn icon icon-jpg icon-blank",
            })
        with Server(files=files) as s:  # hidden entries skipped by default
            _, page = self.get(s, "/")
            self.assertEqual(names(page), ["archive.TAR.GZ", "file.", "Makefile", "notes.md", "photo.JPG"])

    def test_sizes(self):
        sizes = [0, 1023, 1024, 1280, 1536, 1792, 1048575, 1048576, 1073741824]
        with Server(files={"link/": None}) as s:
            for n in sizes:
                with open(s.root / f"{n:012}", "wb") as f:
                    f.truncate(n)  # sparse: no gigabyte written
            os.symlink(s.root / f"{1280:012}", s.root / "zz-link")
            os.symlink(s.root / "link", s.root / "zz-folder-link")
            _, page = self.get(s, "/")
            shown = {r[3]: r[1] for r in page.rows}
            self.assertEqual([shown[f"{n:012}"] for n in sizes],
                             ["0.0B", "1023.0B", "1.0k", "1.2k", "1.5k", "1.8k", "1024.0k", "1.0M", "1.0G"])
            self.assertEqual(shown["zz-link"], "1.2k")  # the target's size
            self.assertEqual(shown["zz-folder-link/"], "")
            self.assertEqual(shown["link/"], "")

    def test_gzip_exactly_when_the_first_accept_encoding_value_takes_gzip(self):
        with Server(files={f"f{i}.txt": "x" for i in range(50)}) as s:
            _, _, plain = s.request("GET", "/")
            for value, compressed in [("gzip, deflate, br", True), ("x-gzip", True), ("GZIP", True),
                                      ("deflate;q=1, gzip;q=0.2", True), ("*", True),
                                      ("gzip;q=0", False), ("br, gzip; q=0.000", False),
                                      ("deflate", False), (None, False), ("", False)]:
                with self.subTest(value=value):
                    status, hdrs, body = s.request("GET", "/", headers={"Accept-Encoding": value} if value is not None else None)
                    self.assertEqual(status, 200)
                    for absent in ("cache-control", "etag", "last-modified"):
                        self.assertNotIn(absent, hdrs)
                    # Either answer names its charset and says that it varies.
                    self.assertEqual(hdrs["vary"], ["Accept-Encoding"])
                    self.assertEqual(hdrs["content-type"], ["text/html; charset=utf-8"])
                    # streamed while it is made: chunked, no length
                    self.assertEqual(hdrs["transfer-encoding"], ["chunked"])
                    self.assertNotIn("content-length", hdrs)
                    if compressed:
                        self.assertEqual(hdrs["content-encoding"], ["gzip"])
                        self.assertEqual(gzip.decompress(body), plain)
                    else:
                        self.assertNotIn("content-encoding", hdrs)
                        self.assertEqual(body, plain)
                        self.assertTrue(body.startswith(b"<!doctype html>"))
            # Only the first header line counts.
            raw = s.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: deflate\r\n"
                        b"Accept-Encoding: gzip\r\nConnection: close\r\n\r\n")
            self.assertNotIn(b"\r\ncontent-encoding:", raw.split(b"\r\n\r\n")[0].lower())

    def test_a_large_folder_compresses_to_exactly_the_plain_page(self):
        with Server() as s:
            for i in range(3000):
                (s.root / f"entry {i:05} <&>.txt").write_bytes(b"x" * i)
            _, _, plain = s.request("GET", "/")
            _, hdrs, packed = s.request("GET", "/", headers={"Accept-Encoding": "gzip"})
            self.assertEqual(hdrs["content-encoding"], ["gzip"])
            self.assertEqual(gzip.decompress(packed), plain)
            self.assertEqual(len(read_page(plain).rows), 3000)

    def test_head_gets_the_headers_of_get_and_no_body(self):
        with Server(files={"a.txt": "hello"}) as s:
            for headers in ({}, {"Accept-Encoding": "gzip"}):
                with self.subTest(headers=headers):
                    _, got, body = s.request("GET", "/", headers=headers)
                    status, head, nothing = s.request("HEAD", "/", headers=headers)
                    self.assertEqual((status, nothing), (200, b""))
                    self.assertEqual(got["content-security-policy"], ["frame-ancestors 'self'"])
                    for name in ("content-type", "content-encoding", "vary",
                                 "content-security-policy"):
                        self.assertEqual(head.get(name), got.get(name), name)
                    self.assertNotIn("content-length", head)

    def test_a_dangling_link_is_a_row_without_size(self):
        # It failed the whole folder's listing with 500.
        with Server(files={"a.txt": "", "sub/x.txt": "x"}) as s:
            os.symlink(s.root / "missing", s.root / "sub" / "broken")
            os.symlink(s.root / "missing", s.root / ".hidden-broken")
            _, page = self.get(s, "/")
            self.assertEqual(names(page), ["sub/", "a.txt"])  # the hidden one stays hidden
            _, page = self.get(s, "/sub/")
            self.assertEqual(page.rows[1:], [("btn icon icon-link icon-blank", "", "broken", "broken"),
                                             ("btn icon icon-txt icon-blank", "1.0B", "x.txt", "x.txt")])
            self.assertEqual(s.log_lines(), [])

    def test_read_only_mode_empties_the_toolbar_and_sets_window_ro(self):
        with Server(files={"a.txt": ""}) as s:
            _, page = self.get(s, "/")
            self.assertIs(script_value(page, "ro"), False)
            self.assertEqual(page.toolbar, ["ic icon-large-upload manualUp", "ic icon-large-pad",
                                            "ic icon-large-folder"])
        with Server(files={"a.txt": ""}, args=["-ro"]) as s:
            _, page = self.get(s, "/")
            self.assertIs(script_value(page, "ro"), True)
            self.assertEqual(page.toolbar, [])

    def test_extra_path_is_the_prefix_without_its_last_slash(self):
        for prefix, want in [(None, ""), ("/files/", "/files"), ("/my files/", "/my files")]:
            with self.subTest(prefix=prefix), Server(files={"sub/a.txt": ""}, prefix=prefix) as s:
                top = quote(prefix or "/")
                _, page = self.get(s, top)
                self.assertEqual(script_value(page, "extraPath"), want)
                self.assertEqual((page.title, names(page)), ("/", ["sub/"]))
                _, page = self.get(s, top + "sub/")
                self.assertEqual((page.title, names(page)), ("/sub/", ["../", "a.txt"]))


if __name__ == "__main__":
    unittest.main()
