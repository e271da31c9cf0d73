"""File-operation calls posted to prefix + "rpc": mkdirp, mv, rm, the call body, confinement."""

import json
import os
import re
import shutil
import stat
import tempfile
import threading
import unittest
from pathlib import Path

from harness import Server

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
NOBODY = 65534


def umask():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("Umask:"):
            return int(line.split()[1], 8)
    return 0o022


def call(s, body, headers=None, path=None):
    """Posts a call; `body` is an object to encode or raw bytes. Returns (status, body)."""
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    hdrs = {"Content-Type": "application/json;charset=UTF-8"}
    hdrs.update(headers or {})
    status, _, data = s.request("POST", path or s.prefix + "rpc", headers=hdrs, body=body)
    return status, data


def tree(root):
    """Every entry below `root` as a sorted list of relative paths, folders ending in "/"."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        out += [str(rel / d) + "/" for d in dirnames]
        out += [str(rel / f) for f in filenames]
    return sorted(out)


def messages(s):
    return [LINE.match(l).group(1) for l in s.log_lines()]


OK = (200, b"ok")
# A call the client got wrong, a refused change, what names nothing or is refused as such, a
# clash with what is there, a body past the limit.
BAD = (400, b"400 bad request\n")
FORBIDDEN = (403, b"403 forbidden\n")
MISSING = (404, b"404 page not found\n")
CONFLICT = (409, b"409 conflict\n")
TOO_LARGE = (413, b"413 content too large\n")


class MakeFolders(unittest.TestCase):
    def test_creates_every_missing_folder_with_the_usual_permissions(self):
        with Server() as s:
            self.assertEqual(call(s, {"call": "mkdirp", "args": ["/a/b/c"]}), OK)
            for p in ("a", "a/b", "a/b/c"):
                st = (s.root / p).stat()
                self.assertTrue(stat.S_ISDIR(st.st_mode), p)
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o777 & ~umask(), p)

    def test_an_existing_folder_is_success_and_stays_as_it_was(self):
        with Server(files={"a/b/keep.txt": "x"}) as s:
            before = (s.root / "a/b").stat().st_mtime_ns
            self.assertEqual(call(s, {"call": "mkdirp", "args": ["/a/b"]}), OK)
            self.assertEqual((s.root / "a/b").stat().st_mtime_ns, before)
            self.assertEqual(tree(s.root), ["a/", "a/b/", "a/b/keep.txt"])

    def test_a_file_in_the_way_fails_with_not_a_directory(self):
        for target in ("/f", "/f/sub/deeper"):
            with self.subTest(target=target), Server(files={"f": "file"}) as s:
                self.assertEqual(call(s, {"call": "mkdirp", "args": [target]}), CONFLICT)
                self.assertEqual(tree(s.root), ["f"])
                [line] = messages(s)
                self.assertTrue(line.startswith(f"error [rpc {{mkdirp [{target}]}}] mkdir {s.root}/f"), line)
                self.assertTrue(line.endswith(": not a directory"), line)

    def test_only_the_first_operand_is_used(self):
        with Server() as s:
            self.assertEqual(call(s, {"call": "mkdirp", "args": ["/a", "/b"]}), OK)
            self.assertEqual(tree(s.root), ["a/"])

    def test_concurrent_creation_of_the_same_tree_succeeds_everywhere(self):
        with Server() as s:
            results = []

            def make(i):
                results.append(call(s, {"call": "mkdirp", "args": ["/p/q/r/s/t"]}))

            threads = [threading.Thread(target=make, args=(i,)) for i in range(12)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(results, [OK] * 12)
            self.assertTrue((s.root / "p/q/r/s/t").is_dir())


class Move(unittest.TestCase):
    def test_renames_a_file_and_a_folder(self):
        with Server(files={"a.txt": "A", "d/x.txt": "X", "old/": None}) as s:
            self.assertEqual(call(s, {"call": "mv", "args": ["/a.txt", "/old/a.txt"]}), OK)
            self.assertEqual(call(s, {"call": "mv", "args": ["/d", "/e"]}), OK)
            self.assertEqual(tree(s.root), ["e/", "e/x.txt", "old/", "old/a.txt"])
            self.assertEqual((s.root / "old/a.txt").read_text(), "A")

    def test_onto_an_existing_file_replaces_it(self):
        with Server(files={"a.txt": "new", "b.txt": "old"}) as s:
            self.assertEqual(call(s, {"call": "mv", "args": ["/a.txt", "/b.txt"]}), OK)
            self.assertEqual(tree(s.root), ["b.txt"])
            self.assertEqual((s.root / "b.txt").read_text(), "new")

    def test_onto_an_existing_folder_fails_with_file_exists_even_when_empty(self):
        cases = [("/a.txt", "/empty"), ("/d", "/empty"), ("/d", "/full"), ("/d", "/d")]
        for src, dst in cases:
            files = {"a.txt": "A", "d/x.txt": "X", "empty/": None, "full/y.txt": "Y"}
            with self.subTest(src=src, dst=dst), Server(files=files) as s:
                before = tree(s.root)
                self.assertEqual(call(s, {"call": "mv", "args": [src, dst]}), CONFLICT)
                self.assertEqual(tree(s.root), before)
                [line] = messages(s)
                self.assertEqual(
                    line, f"error [rpc {{mv [{src} {dst}]}}] rename {s.root}{src} {s.root}{dst}: file exists")

    def test_a_folder_cannot_replace_a_file_nor_move_into_itself(self):
        for src, dst in (("/d", "/a.txt"), ("/d", "/d/inner")):
            with self.subTest(dst=dst), Server(files={"a.txt": "A", "d/x.txt": "X"}) as s:
                before = tree(s.root)
                self.assertEqual(call(s, {"call": "mv", "args": [src, dst]}), CONFLICT)
                self.assertEqual(tree(s.root), before)

    def test_a_missing_source_fails_and_names_both_paths(self):
        with Server(files={"b.txt": "B"}) as s:
            self.assertEqual(call(s, {"call": "mv", "args": ["/nope", "/b.txt"]}), MISSING)
            self.assertEqual((s.root / "b.txt").read_text(), "B")
            [line] = messages(s)
            self.assertEqual(
                line, f"error [rpc {{mv [/nope /b.txt]}}] rename {s.root}/nope {s.root}/b.txt: "
                      "no such file or directory")

    def test_other_than_two_operands_fail_name_the_fault_and_change_nothing(self):
        extra = "mv: extra operand 3 (mv takes a source and a destination)"
        cases = [({"call": "mv", "args": ["/a.txt"]}, "{mv [/a.txt]}", "mv: missing operand 2"),
                 ({"call": "mv", "args": []}, "{mv []}", "mv: missing operand 1"),
                 # A third operand is neither moved nor ignored: nothing is overwritten.
                 ({"call": "mv", "args": ["/a.txt", "/b.txt", "/c.txt"]},
                  "{mv [/a.txt /b.txt /c.txt]}", extra),
                 ({"call": "mv", "args": ["/a.txt", "/d", "/b.txt", "/x"]},
                  "{mv [/a.txt /d /b.txt /x]}", extra),
                 ({"call": "mv", "args": ["/a.txt", "/new.txt", "/../outside"]},
                  "{mv [/a.txt /new.txt /../outside]}", extra),
                 ({"call": "mkdirp"}, "{mkdirp []}", "mkdirp: missing operand 1"),
                 ({"call": "rm", "args": []}, "{rm []}", "rm: missing operand 1")]
        files = {"a.txt": "A", "b.txt": "B", "d/": None}
        for body, record, text in cases:
            with self.subTest(body=body), Server(files=files) as s:
                self.assertEqual(call(s, body), BAD)
                self.assertEqual(tree(s.root), ["a.txt", "b.txt", "d/"])
                self.assertEqual((s.root / "b.txt").read_text(), "B")
                self.assertEqual(messages(s), [f"error [rpc {record}] {text}"])


class Remove(unittest.TestCase):
    def test_removes_a_tree_with_hidden_entries_and_links_but_not_their_targets(self):
        with Server(files={"t/a.txt": "a", "t/.hidden": "h", "t/.git/config": "c",
                           "t/sub/deep/b.txt": "b", "keep/k.txt": "k"}) as s:
            outside = s.tmp / "outside"
            outside.mkdir()
            (outside / "secret.txt").write_text("secret")
            os.symlink(outside, s.root / "t/sub/to-outside")
            os.symlink(outside / "secret.txt", s.root / "t/file-link")
            os.symlink(s.root / "keep", s.root / "t/to-keep")
            os.symlink("missing", s.root / "t/dangling")
            self.assertEqual(call(s, {"call": "rm", "args": ["/t"]}), OK)
            self.assertEqual(tree(s.root), ["keep/", "keep/k.txt"])
            self.assertEqual((outside / "secret.txt").read_text(), "secret")

    def test_a_link_operand_is_removed_itself(self):
        with Server(files={"real/x.txt": "x"}) as s:
            os.symlink(s.root / "real", s.root / "link")
            self.assertEqual(call(s, {"call": "rm", "args": ["/link"]}), OK)
            self.assertEqual(tree(s.root), ["real/", "real/x.txt"])

    def test_a_missing_entry_is_success_and_only_the_first_operand_counts(self):
        with Server(files={"b.txt": "b"}) as s:
            self.assertEqual(call(s, {"call": "rm", "args": ["/nope", "/b.txt"]}), OK)
            self.assertEqual(tree(s.root), ["b.txt"])

    def test_removes_what_it_can_and_reports_the_first_failure(self):
        # Only an unprivileged user meets permission errors: the server runs as nobody on a
        # tree it owns, except a folder that belongs to root.
        base = Path(tempfile.mkdtemp(prefix="tarnu-rm-"))
        try:
            os.chmod(base, 0o755)
            root = base / "share"
            (root / "t/locked").mkdir(parents=True)
            (root / "t/a.txt").write_text("a")
            (root / "t/.hidden").write_text("h")
            (root / "t/locked/f.txt").write_text("f")
            for p in (root, root / "t", root / "t/a.txt", root / "t/.hidden"):
                os.chown(p, NOBODY, NOBODY)
            with Server(root=root, user=str(NOBODY)) as s:
                self.assertEqual(call(s, {"call": "rm", "args": ["/t"]}), FORBIDDEN)
                self.assertEqual(tree(root), ["t/", "t/locked/", "t/locked/f.txt"])
                [line] = messages(s)
                self.assertEqual(line, f"error [rpc {{rm [/t]}}] remove {root}/t/locked/f.txt: permission denied")
        finally:
            shutil.rmtree(base)


class CallBody(unittest.TestCase):
    def test_bodies_that_are_no_call_fail_and_change_nothing(self):
        bodies = [b"", b"null", b'["rm", "/a.txt"]', b'"rm"', b"{not json",
                  b'{"call":"rm","args":["/a.txt"]} trailing', b'{"call":"rm","args":["/a.txt"]}{}']
        with Server(files={"a.txt": "A"}, args=["-verb"]) as s:
            for body in bodies:
                with self.subTest(body=body):
                    self.assertEqual(call(s, body), BAD)
            self.assertEqual(tree(s.root), ["a.txt"])
            self.assertEqual(messages(s), ["error [rpc { []}] call body is not a JSON object"] * len(bodies))

    def test_unknown_names_fail_and_change_nothing(self):
        with Server(files={"a.txt": "A"}, args=["-verb"]) as s:
            for name in ("MKDIRP", "rm ", "", "Rm", "delete"):
                with self.subTest(name=name):
                    self.assertEqual(call(s, {"call": name, "args": ["/a.txt"]}), BAD)
            self.assertEqual(tree(s.root), ["a.txt"])
            # (the lines of consecutive requests may come in either order: each is written
            # after its answer went out)
            self.assertEqual(sorted(messages(s)), sorted(
                f"error [rpc {{{name} [/a.txt]}}] unknown call"
                for name in ("MKDIRP", "rm ", "", "Rm", "delete")))

    def test_a_body_that_cannot_be_read_fails_and_changes_nothing(self):
        """A malformed chunk size, or a body cut short by the client, is no call: the failure
        response where the client can still read it, one log line, nothing removed."""
        call_body = b'{"call":"rm","args":["/a.txt"]}'
        cases = {
            "bad chunk size": b"Transfer-Encoding: chunked\r\n\r\nzz\r\n" + call_body + b"\r\n0\r\n\r\n",
            "chunk cut short": b"Transfer-Encoding: chunked\r\n\r\n40\r\n" + call_body,
            "length cut short": b"Content-Length: 100\r\n\r\n" + call_body,
        }
        for name, rest in cases.items():
            with self.subTest(name), Server(files={"a.txt": "A"}) as s:
                answer = s.raw(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rest)
                self.assertEqual(tree(s.root), ["a.txt"])
                if name == "bad chunk size":
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer[:80])
                    self.assertTrue(answer.endswith(b"\r\n\r\n400 bad request\n"), answer)
                lines = s.wait_log(1)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"error \[rpc \{ \[\]\}\] read request body: ")

    def test_args_holding_anything_but_strings_count_as_none(self):
        for args in (["/a.txt", 1], [None], "/a.txt", {"0": "/a.txt"}):
            with self.subTest(args=args), Server(files={"a.txt": "A"}) as s:
                self.assertEqual(call(s, {"call": "rm", "args": args}), BAD)
                self.assertEqual(tree(s.root), ["a.txt"])
                self.assertEqual(messages(s), ["error [rpc {rm []}] rm: missing operand 1"])

    def test_keys_in_other_letter_case_are_understood(self):
        with Server(files={"a.txt": "A"}) as s:
            self.assertEqual(call(s, b'{"Call":"mkdirp","ARGS":["/n"]}'), OK)
            self.assertEqual(call(s, b'{"cAlL":"rm","aRgS":["/a.txt"]}'), OK)
            self.assertEqual(tree(s.root), ["n/"])

    def test_the_content_type_is_not_looked_at_but_only_post_is_taken(self):
        with Server() as s:
            status, _, body = s.request("POST", "/rpc", headers={"Content-Type": "text/plain"},
                                        body=b'{"call":"mkdirp","args":["/p"]}')
            self.assertEqual((status, body), OK)
            self.assertTrue((s.root / "p").is_dir())
            for method in ("PUT", "GET", "DELETE"):
                with self.subTest(method=method):
                    status, headers, _ = s.request(method, "/rpc", body=b'{"call":"mkdirp","args":["/q"]}')
                    self.assertEqual((status, headers["allow"]), (405, ["POST, OPTIONS"]))
            self.assertFalse((s.root / "q").exists())
            self.assertEqual(s.log_lines(), [])

    def test_a_successful_call_logs_one_verbose_line_with_the_record(self):
        with Server(files={"a.txt": "A", "old/": None}, args=["-verb"]) as s:
            self.assertEqual(call(s, {"call": "mv", "args": ["/a.txt", "/old/a.txt"]}), OK)
            self.assertEqual(messages(s), ["rpc {mv [/a.txt /old/a.txt]}"])

    def test_the_answer_is_a_plain_two_byte_ok(self):
        with Server() as s:
            status, headers, body = s.request("POST", "/rpc", body=b'{"call":"mkdirp","args":["/p"]}')
            self.assertEqual((status, body), OK)
            self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])

    def test_a_body_over_one_mebibyte_is_refused_unread(self):
        with Server(files={"a.txt": "A"}) as s:
            padding = " " * (1 << 20)
            body = ('{"call":"rm","args":["/a.txt"]}' + padding).encode()
            self.assertEqual(call(s, body), TOO_LARGE)
            self.assertEqual(tree(s.root), ["a.txt"])
            [line] = messages(s)
            self.assertTrue(line.startswith("error [rpc { []}] request body larger than"), line)


class Confinement(unittest.TestCase):
    def test_refused_operands_change_nothing(self):
        cases = [
            ([], {"call": "mkdirp", "args": ["/../escaped"]}),
            (["-k=false"], {"call": "mkdirp", "args": ["/../../escaped"]}),
            ([], {"call": "rm", "args": ["/.git"]}),
            ([], {"call": "mv", "args": ["/a.txt", "/../a.txt"]}),
            ([], {"call": "mv", "args": ["/../outside.txt", "/b.txt"]}),
            ([], {"call": "rm", "args": ["/link-out/secret.txt"]}),
            ([], {"call": "rm", "args": ["/a.txt\u0000junk"]}),  # a NUL would cut the path short
        ]
        for args, body in cases:
            with self.subTest(args=args, body=body), \
                    Server(files={"a.txt": "A", ".git/config": "c"}, args=args) as s:
                (s.tmp / "outside.txt").write_text("out")
                (s.tmp / "out").mkdir()
                (s.tmp / "out/secret.txt").write_text("s")
                os.symlink(s.tmp / "out", s.root / "link-out")
                before, outside = tree(s.root), tree(s.tmp)
                self.assertEqual(call(s, body), MISSING)
                self.assertEqual(tree(s.root), before)
                self.assertEqual(tree(s.tmp), outside)
                [line] = messages(s)
                self.assertTrue(line.endswith("] invalid path"), line)

    def test_operands_carry_the_url_prefix(self):
        with Server(prefix="/x/") as s:
            self.assertEqual(call(s, {"call": "mkdirp", "args": ["/x/docs/x"]}), OK)
            self.assertEqual(tree(s.root), ["docs/", "docs/x/"])


class CrossSite(unittest.TestCase):
    def test_a_call_from_another_site_is_refused_and_changes_nothing(self):
        for headers in ({"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"},
                        {"Sec-Fetch-Site": "same-site"},
                        {"Origin": "http://evil.example"},
                        {"Origin": "null"}):
            with self.subTest(headers=headers), Server(files={"a.txt": "A"}) as s:
                self.assertEqual(call(s, {"call": "rm", "args": ["/a.txt"]}, headers=headers), FORBIDDEN)
                self.assertEqual(tree(s.root), ["a.txt"])
                # refused before the body is read: the record is still empty
                self.assertEqual(messages(s), ["error [rpc { []}] cross-site request refused"])

    def test_the_own_page_and_its_reverse_proxy_are_accepted(self):
        with Server() as s:
            own = f"http://127.0.0.1:{s.port}"
            for i, headers in enumerate((
                    {"Sec-Fetch-Site": "same-origin", "Origin": own},
                    {"Origin": own},
                    {"Origin": "https://files.example", "X-Forwarded-Host": "files.example"},
                    {"Sec-Fetch-Site": "none"})):
                with self.subTest(headers=headers):
                    self.assertEqual(call(s, {"call": "mkdirp", "args": [f"/d{i}"]}, headers=headers), OK)
            self.assertEqual(tree(s.root), ["d0/", "d1/", "d2/", "d3/"])


class ReadOnly(unittest.TestCase):
    def test_read_only_mode_has_no_call_route(self):
        with Server(files={"a.txt": "A"}, args=["-ro"]) as s:
            status, _ = call(s, {"call": "rm", "args": ["/a.txt"]})
            self.assertNotEqual(status, 200)
            call(s, {"call": "mkdirp", "args": ["/n"]})
            self.assertEqual(tree(s.root), ["a.txt"])


if __name__ == "__main__":
    unittest.main()
