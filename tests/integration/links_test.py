"""Links in the share on every road: the listing shows a link as what it leads to only where a
request could follow it, the archive walks a link to a folder as a folder (a loop cut), and rm
and mv act on a link itself, never on its target, wherever it leads. Each table runs with link
following off and on."""

import os
import unittest
from pathlib import Path

from harness import Server
from listing_test import read_page
from rpc_test import OK, call
from zip_test import read_zip

SECRET = b"outside the share " * 300  # 5400 bytes: "5.3k" if its size were shown


def make_links(s):
    """The share's links, and a folder beside the share that none of them may expose:

    share/docs/a.txt, docs/sub/b.txt    plain entries
    share/docs/back -> ..               a link to a folder above it (a loop for the archive)
    share/in -> docs                    a link to a folder inside
    share/file-link -> docs/a.txt       a link to a file inside
    share/dangling -> missing           a link that leads nowhere
    share/self -> self                  a loop of links
    share/out -> ../outside             a link to a folder outside
    share/out-file -> ../outside/secret.txt
    """
    outside = s.tmp / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_bytes(SECRET)
    (outside / "more").mkdir()
    for name, target in (("docs/back", ".."), ("in", "docs"), ("file-link", "docs/a.txt"),
                         ("dangling", "missing"), ("self", "self"), ("out", outside),
                         ("out-file", outside / "secret.txt")):
        os.symlink(target, s.root / name)
    return outside


FILES = {"docs/a.txt": "a" * 2048, "docs/sub/b.txt": "b"}


def snapshot(s, outside):
    """Every link's target and every file's bytes in and beside the share."""
    out = {}
    for top in (s.root, outside):
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                out[path] = (os.readlink(path) if os.path.islink(path)
                             else None if os.path.isdir(path) else Path(path).read_bytes())
    return out


class Links(unittest.TestCase):
    def test_listing_shows_a_link_as_its_target_only_where_it_can_be_followed(self):
        # name in the listing: (size shown, icon class), for links not followed and followed.
        # A dangling link failed the whole folder's listing with 500; a link out showed the
        # size and kind of what lies outside.
        closed = {
            "docs/": ("", "icon-folder"), "in/": ("", "icon-folder"),
            "file-link": ("2.0k", "icon-file-link"), "dangling": ("", "icon-link"),
            "self": ("", "icon-link"), "out": ("", "icon-link"), "out-file": ("", "icon-link"),
        }
        followed = dict(closed, **{"out/": ("", "icon-folder"),
                                   "out-file": ("5.3k", "icon-out-file")})
        del followed["out"]
        for args, want in (([], closed), (["-symlinks"], followed)):
            with self.subTest(args=args), Server(files=FILES, args=args) as s:
                make_links(s)
                status, _, body = s.request("GET", "/")
                self.assertEqual(status, 200, body[:300])
                rows = {name: (size, icon.split()[2]) for icon, size, _, name in read_page(body).rows}
                self.assertEqual(rows, want)
                # The rows that show no target lead nowhere a request may go.
                for name, (size, icon) in want.items():
                    if icon == "icon-link":
                        self.assertNotEqual(s.request("GET", "/" + name)[0], 200, name)
                # A folder holding only such links lists too, through a link to it as well.
                status, _, body = s.request("GET", "/in/")
                self.assertEqual(status, 200)
                self.assertEqual([r[3] for r in read_page(body).rows],
                                 ["../", "back/", "sub/", "a.txt"])

    def test_archive_walks_a_link_to_a_folder_as_a_folder_and_cuts_loops(self):
        # The archive of the share failed at "in", a link to a folder inside.
        inside = {"docs/a.txt": b"a" * 2048, "docs/sub/b.txt": b"b", "file-link": b"a" * 2048,
                  "in/a.txt": b"a" * 2048, "in/sub/b.txt": b"b"}
        cases = [
            # options, zipPath, the archive's entries
            ([], "/", inside),
            # Through "back" the whole share comes in, up to the links that lead back to a
            # folder the walk stands in: docs/back (the share) and in (docs, the top).
            ([], "/in", {"a.txt": b"a" * 2048, "sub/b.txt": b"b", "back/docs/a.txt": b"a" * 2048,
                         "back/docs/sub/b.txt": b"b", "back/file-link": b"a" * 2048}),
            (["-symlinks"], "/", dict(inside, **{"out/secret.txt": SECRET, "out/more/": b"",
                                                "out-file": SECRET})),
        ]
        for args, path, want in cases:
            with self.subTest(args=args, path=path), Server(files=FILES, args=args) as s:
                make_links(s)
                status, _, body = s.request("GET", "/zip?zipPath=" + path)
                self.assertEqual(status, 200, body[-200:])
                self.assertEqual(read_zip(body), want)

    def test_a_folder_reached_by_two_links_is_packed_once_by_the_first(self):
        with Server(files={"d/x.txt": "x", "t/y.txt": "y"}) as s:
            os.symlink("../t", s.root / "d" / "l1")
            os.symlink("../t", s.root / "d" / "l2")
            os.symlink("l1", s.root / "d" / "l3")  # a link to the link
            status, _, body = s.request("GET", "/zip?zipPath=/d")
            self.assertEqual(status, 200)
            self.assertEqual(read_zip(body), {"x.txt": b"x", "l1/y.txt": b"y"})

    def test_rm_and_mv_act_on_the_link_itself_wherever_it_leads(self):
        # Each link: rm removes it and nothing else; mv renames it and it still leads where it
        # did. A link out or a dangling one could be neither removed nor renamed ("invalid path").
        names = ["in", "file-link", "dangling", "self", "out", "out-file"]
        for args in ([], ["-symlinks"]):
            for name in names:
                with self.subTest(args=args, link=name), Server(files=FILES, args=args) as s:
                    outside = make_links(s)
                    target = os.readlink(s.root / name)
                    before = snapshot(s, outside)

                    self.assertEqual(call(s, {"call": "mv", "args": ["/" + name, "/docs/moved"]}),
                                     OK)
                    self.assertEqual(os.readlink(s.root / "docs" / "moved"), target)
                    after = snapshot(s, outside)
                    moved = str(s.root / "docs" / "moved")
                    self.assertEqual(after.pop(moved), target)
                    self.assertEqual(after, {k: v for k, v in before.items()
                                             if k != str(s.root / name)})

                    self.assertEqual(call(s, {"call": "rm", "args": ["/docs/moved"]}), OK)
                    self.assertFalse(os.path.lexists(moved))
                    self.assertEqual(snapshot(s, outside), after)

    def test_mv_onto_a_link_replaces_the_link_not_its_target(self):
        for args in ([], ["-symlinks"]):
            with self.subTest(args=args), Server(files=FILES, args=args) as s:
                outside = make_links(s)
                self.assertEqual(call(s, {"call": "mv", "args": ["/docs/a.txt", "/out-file"]}),
                                 OK)
                self.assertFalse((s.root / "out-file").is_symlink())
                self.assertEqual((s.root / "out-file").read_bytes(), b"a" * 2048)
                self.assertEqual((outside / "secret.txt").read_bytes(), SECRET)

    def test_links_before_the_last_segment_are_judged_as_ever(self):
        # Only the last segment is the link itself: through a link out, nothing is reached.
        with Server(files=FILES) as s:
            outside = make_links(s)
            before = snapshot(s, outside)
            for body in ({"call": "rm", "args": ["/out/secret.txt"]},
                         {"call": "mv", "args": ["/out/secret.txt", "/stolen"]},
                         {"call": "mv", "args": ["/docs/a.txt", "/out/planted"]},
                         {"call": "rm", "args": ["/out/more"]}):
                with self.subTest(body=body):
                    self.assertEqual(call(s, body), (404, b"404 page not found\n"))
            self.assertEqual(snapshot(s, outside), before)
            lines = s.log_lines()
            self.assertEqual(len(lines), 4, lines)
            self.assertTrue(all(l.endswith("] invalid path") for l in lines), lines)


if __name__ == "__main__":
    unittest.main()
