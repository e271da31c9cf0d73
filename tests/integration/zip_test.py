"""Folder archives: the streamed ZIP download, read back with real readers and checked record by
record."""

import http.client
import io
import os
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
import zlib

from harness import Server, wait_until

EMPTY_ARCHIVE = b"PK\x05\x06" + bytes(18)
MTIME = 1614834367  # 2021-03-04 05:06:07 UTC, an odd second


def disposition(plain, encoded=None):
    """The Content-Disposition of an archive named `plain` (ASCII), `encoded` its filename*."""
    return f"attachment; filename=\"{plain}.zip\"; filename*=UTF-8''{encoded or plain}.zip"


def chunked_answer(port, target):
    """GETs `target` on a fresh connection and reads until the server closes it. Returns the
    status line, the body joined from its chunks, and whether the terminating chunk came."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            piece = c.recv(1 << 16)
            if not piece:
                break
            data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower(), head
    body, terminated = b"", False
    while rest:
        size_line, _, rest = rest.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            terminated = rest.startswith(b"\r\n")
            break
        body += rest[:size]
        rest = rest[size + 2:]
    return head.split(b"\r\n")[0], body, terminated


def records(data):
    """Walks the archive from its end records through the central directory to every local
    header and data descriptor, checking the values the writer puts in them. Returns a list of
    (raw name, flags, crc, uncompressed size, Unix modification time, Unix mode) in archive
    order."""
    assert data[-22:-18] == b"PK\x05\x06", "no end record"
    (_, disk, cd_disk, n_disk, n_total, cd_size, cd_offset, comment) = struct.unpack(
        "<IHHHHIIH", data[-22:])
    assert (disk, cd_disk, comment) == (0, 0, 0)
    assert n_disk == n_total
    if data[-42:-38] == b"PK\x06\x07":
        # ZIP64: the locator points at the ZIP64 end record, which holds the real values.
        _, _, z64_offset, disks = struct.unpack("<IIQI", data[-42:-22])
        assert disks == 1
        assert (n_total, cd_size, cd_offset) == (0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        (sig, size, made, needed, _, _, n_disk, n_total, cd_size, cd_offset) = struct.unpack(
            "<IQHHIIQQQQ", data[z64_offset:z64_offset + 56])
        assert (sig, size, made, needed) == (0x06064B50, 44, 45, 45)
        assert z64_offset == cd_offset + cd_size == len(data) - 42 - 56
    else:
        assert cd_offset + cd_size == len(data) - 22
    out, at, expect_local = [], cd_offset, 0
    for _ in range(n_total):
        (sig, made, needed, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen, clen,
         dstart, iattr, eattr, offset) = struct.unpack("<IHHHHHHIIIHHHHHII", data[at:at + 46])
        assert sig == 0x02014B50
        name = data[at + 46:at + 46 + nlen]
        folder = name.endswith(b"/")
        # Made on Unix (3) by version 2.0; a folder is stored without data or descriptor.
        assert (made, needed, method) == (0x0314, 20, 0 if folder else 8), (made, needed, method)
        assert (xlen, clen, dstart, iattr) == (9, 0, 0, 0)
        assert flags & ~0x0800 == (0 if folder else 0x0008), hex(flags)
        # The extended-timestamp field holds the modification time alone, which the MS-DOS
        # fields hold too, to the two seconds.
        extra = data[at + 46 + nlen:at + 46 + nlen + xlen]
        ut_id, ut_len, ut_flags, unix_time = struct.unpack("<HHBi", extra)
        assert (ut_id, ut_len, ut_flags) == (0x5455, 5, 1)
        local_time = time.localtime(unix_time)
        if local_time.tm_year >= 1980:
            assert mdate == ((local_time.tm_year - 1980) << 9 | local_time.tm_mon << 5 |
                             local_time.tm_mday), hex(mdate)
            assert mtime == (local_time.tm_hour << 11 | local_time.tm_min << 5 |
                             local_time.tm_sec // 2), hex(mtime)
        mode = eattr >> 16
        assert stat.S_ISDIR(mode) if folder else stat.S_ISREG(mode), oct(mode)
        assert eattr & 0xFFFF == (0x10 if folder else 0) | (0 if mode & 0o200 else 1), hex(eattr)
        at += 46 + nlen + xlen
        # Entries lie back to back: local header with the same timestamp field, data, 16-byte
        # descriptor.
        assert offset == expect_local, (offset, expect_local)
        local = struct.unpack("<IHHHHHIIIHH", data[offset:offset + 30])
        assert local == (0x04034B50, 20, flags, method, mtime, mdate, 0, 0, 0, nlen, xlen), local
        assert data[offset + 30:offset + 30 + nlen] == name
        assert data[offset + 30 + nlen:offset + 30 + nlen + xlen] == extra
        d = offset + 30 + nlen + xlen + csize
        if folder:
            assert (crc, csize, usize) == (0, 0, 0)
            expect_local = d
        else:
            assert struct.unpack("<IIII", data[d:d + 16]) == (0x08074B50, crc, csize, usize)
            expect_local = d + 16
        out.append((name, flags, crc, usize, unix_time, mode))
    assert expect_local == cd_offset and at == cd_offset + cd_size
    return out


def read_zip(data):
    """The archive's entries as {name: bytes}, through Python's zipfile, CRCs checked."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


def unzip_test(data):
    with tempfile.NamedTemporaryFile(suffix=".zip") as f:
        f.write(data)
        f.flush()
        r = subprocess.run(["unzip", "-tq", f.name], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class Archives(unittest.TestCase):
    def zip(self, s, query):
        return s.request("GET", s.prefix + "zip" + query)

    def test_an_empty_folder_is_the_22_byte_end_record_sent_as_octet_stream(self):
        with Server(files={"empty/": None}) as s:
            status, headers, body = self.zip(s, "?zipPath=/empty&zipName=empty")
            self.assertEqual(status, 200)
            self.assertEqual(body, EMPTY_ARCHIVE)
            self.assertEqual(headers["content-type"], ["application/octet-stream"])
            self.assertEqual(headers["content-disposition"], [disposition("empty")])
            self.assertEqual(read_zip(body), {})

    def test_empty_subfolders_get_entries_of_their_own_with_time_and_mode(self):
        files = {"d/one/": None, "d/two/three/": None, "d/two/x.txt": "x", "d/only-hidden/.h": "h"}
        with Server(files=files) as s:
            os.chmod(s.root / "d" / "one", 0o750)
            os.utime(s.root / "d" / "one", (MTIME, MTIME))
            os.utime(s.root / "d" / "two" / "x.txt", (MTIME + 3, MTIME + 3))
            os.chmod(s.root / "d" / "two" / "x.txt", 0o640)
            status, headers, body = self.zip(s, "?zipPath=/d")
            self.assertEqual(headers["content-type"], ["application/zip"])
            entries = {r[0]: r[4:] for r in records(body)}
            # A folder that holds something to pack gets no entry; its content makes it.
            self.assertEqual(list(entries), [b"one/", b"only-hidden/", b"two/three/", b"two/x.txt"])
            self.assertEqual(entries[b"one/"], (MTIME, stat.S_IFDIR | 0o750))
            self.assertEqual(entries[b"two/x.txt"], (MTIME + 3, stat.S_IFREG | 0o640))
            self.assertEqual(read_zip(body), {"one/": b"", "only-hidden/": b"", "two/three/": b"",
                                              "two/x.txt": b"x"})
            self.assertEqual(unzip_test(body)[0], 0)

    def test_entries_are_named_below_the_folder_depth_first_in_byte_order(self):
        files = {
            "docs/a.txt": "alpha",
            "docs/B.txt": "upper case sorts first",
            "docs/sub/deeper/notes.txt": "notes",
            "docs/sub/x.txt": "x" * 10000,
            "docs/sub0.txt": "after the folder sub",
            "docs/empty/": None,
            "other.txt": "not in the archive",
        }
        with Server(files=files) as s:
            status, headers, body = self.zip(s, "?zipPath=/docs&zipName=docs")
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], ["application/zip"])
            self.assertNotIn("content-length", headers)
            names = [r[0] for r in records(body)]
            self.assertEqual(names, [b"B.txt", b"a.txt", b"empty/", b"sub/deeper/notes.txt",
                                     b"sub/x.txt", b"sub0.txt"])
            got = read_zip(body)
            for name in got:
                self.assertEqual(got[name], (files["docs/" + name] or "").encode())
            self.assertEqual(unzip_test(body)[0], 0)

    def test_files_compressed_in_blocks_read_back_whole_at_every_size_around_a_block(self):
        # Files are compressed in blocks of 512 KiB, each primed with the input before it and
        # several at once; sizes on either side of a block's end and text that repeats across
        # blocks show a block that ends its entry too early or joins badly.
        block = 512 * 1024
        text = b"".join(b"line %d of a long text\n" % (i * 7919 % 30011) for i in range(200000))
        sizes = [0, 1, block - 1, block, block + 1, 2 * block, 3 * block + 17]
        files = {f"d/{n:08d}.txt": text[:n] for n in sizes}
        files.update({f"d/tiny/{i:04d}": f"tiny {i}" for i in range(300)})
        files["d/noise.bin"] = os.urandom(block + 3)
        with Server(files=files) as s:
            status, _, body = self.zip(s, "?zipPath=/d&zipName=d")
            self.assertEqual(status, 200)
            got = read_zip(body)
            want = {name[2:]: (data if isinstance(data, bytes) else data.encode())
                    for name, data in files.items()}
            self.assertEqual(sorted(got), sorted(want))
            for name, data in want.items():
                self.assertTrue(got[name] == data, f"{name}: {len(got[name])} bytes back")
            self.assertEqual(unzip_test(body)[0], 0)

    def test_entries_keep_their_order_when_later_chunks_are_compressed_first(self):
        # Several chunks are compressed at once and finish in any order: slow text next to
        # quickly stored noise, files spanning chunks, runs of tiny files and empty folders
        # across many folders must still come out depth first in byte order, whole.
        text = b"".join(b"row %d of a slow text\n" % (i * 7919 % 100003) for i in range(40000))
        files = {}
        for i in range(12):
            top = f"t/{i:02d}"
            files[f"{top}/a-text.txt"] = text[:300000 + 50000 * i]
            files[f"{top}/b-noise.bin"] = os.urandom(200000 + 37 * i)
            files.update({f"{top}/c-tiny/{j:03d}": f"tiny {i} {j}" for j in range(40)})
            files[f"{top}/d-empty/"] = None
            files[f"{top}/e/deep/x.txt"] = text[:1000 * i]
        with Server(files=files) as s:
            status, _, body = self.zip(s, "?zipPath=/t")
            self.assertEqual(status, 200)

            def expected(folder, prefix=""):
                names = []
                for name in sorted(os.listdir(folder), key=os.fsencode):
                    path = os.path.join(folder, name)
                    if os.path.isdir(path):
                        names += expected(path, prefix + name + "/") or [prefix + name + "/"]
                    else:
                        names.append(prefix + name)
                return names

            want = expected(s.root / "t")
            self.assertEqual([r[0].decode() for r in records(body)], want)
            got = read_zip(body)
            for name in want:
                on_disk = s.root / "t" / name
                self.assertTrue(got[name] == (b"" if name.endswith("/") else on_disk.read_bytes()),
                                f"{name}: {len(got[name])} bytes back")
            self.assertEqual(unzip_test(body)[0], 0)

    def test_without_zipPath_the_whole_shared_folder_is_packed(self):
        with Server(files={"a.txt": "a", "sub/b.txt": "b"}) as s:
            status, headers, body = self.zip(s, "")
            self.assertEqual(status, 200)
            self.assertEqual(read_zip(body), {"a.txt": b"a", "sub/b.txt": b"b"})
            self.assertEqual(headers["content-disposition"], [disposition("")])

    def test_zipPath_carries_the_url_prefix_and_the_route_exists_read_only(self):
        with Server(files={"sub/b.txt": "b"}, prefix="/x/", args=["-ro"]) as s:
            status, _, body = s.request("GET", "/x/zip?zipPath=/x/sub&zipName=sub")
            self.assertEqual(status, 200)
            self.assertEqual(read_zip(body), {"b.txt": b"b"})

    def test_plus_is_a_space_and_escaped_plus_a_plus(self):
        with Server(files={"a b/space.txt": "space", "a+b/plus.txt": "plus"}) as s:
            for query, want in (("?zipPath=/a+b", {"space.txt": b"space"}),
                                ("?zipPath=/a%20b", {"space.txt": b"space"}),
                                ("?zipPath=/a%2Bb", {"plus.txt": b"plus"}),
                                ("?zipPath=/a%2Bb&zipPath=/a+b", {"plus.txt": b"plus"}),
                                ("?zipPath=/a%ZZb&zipPath=/a+b", {"space.txt": b"space"})):
                with self.subTest(query=query):
                    status, _, body = self.zip(s, query)
                    self.assertEqual(status, 200)
                    self.assertEqual(read_zip(body), want)

    def test_zipName_is_offered_plain_and_percent_encoded(self):
        """The quoted name loses what could end it early or forge another header (quotes,
        backslashes, control bytes); filename* carries the whole name, UTF-8 included."""
        with Server(files={"d/a.txt": "a"}) as s:
            for query, want in (
                    ("?zipPath=/d", disposition("")),
                    ("?zipPath=/d&zipName=", disposition("")),
                    ("?zipPath=/d&zipName=my+folder", disposition("my folder", "my%20folder")),
                    ("?zipPath=/d&zipName=say+%22hi%22.exe%22+x%3D%22",
                     disposition("say hi.exe x=", "say%20%22hi%22.exe%22%20x%3D%22")),
                    ("?zipPath=/d&zipName=a%5Cb%5C", disposition("ab", "a%5Cb%5C")),
                    ("?zipPath=/d&zipName=nul%00.exe", disposition("nul.exe")),
                    ("?zipPath=/d&zipName=tab%09del%7F", disposition("tabdel")),
                    # raw UTF-8 bytes in the quoted name, read as Latin-1 by http.client
                    ("?zipPath=/d&zipName=caf%C3%A9",
                     disposition("caf\u00c3\u00a9", "caf%C3%A9")),
                    ("?zipName=a%0D%0AX-Injected:+1&zipPath=/d",
                     disposition("aX-Injected: 1", "aX-Injected%3A%201"))):
                with self.subTest(query=query):
                    status, headers, _ = self.zip(s, query)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["content-disposition"], [want])
                    self.assertNotIn("x-injected", headers)

    def test_hidden_entries_are_left_out_unless_skipping_is_off(self):
        files = {"d/.hidden": "h", "d/.git/config": "c", "d/seen.txt": "s", "d/sub/.x": "x"}
        with Server(files=files) as s:
            # sub holds only hidden entries: it comes as an empty folder.
            self.assertEqual(read_zip(self.zip(s, "?zipPath=/d")[2]), {"seen.txt": b"s", "sub/": b""})
        with Server(files=files, args=["-k=false"]) as s:
            self.assertEqual(read_zip(self.zip(s, "?zipPath=/d")[2]),
                             {".git/config": b"c", ".hidden": b"h", "seen.txt": b"s",
                              "sub/.x": b"x"})

    def test_links_follow_the_confinement_rules(self):
        def setup(s):
            (s.tmp / "outside.txt").write_text("outside")
            (s.tmp / "outdir").mkdir()
            (s.tmp / "outdir" / "o.txt").write_text("o")
            os.symlink("../target.txt", s.root / "d" / "in-link")
            os.symlink(s.tmp / "outside.txt", s.root / "d" / "out-link")
            os.symlink("../nowhere", s.root / "d" / "z-dangling-inside")

        files = {"target.txt": "inside target", "d/plain.txt": "p"}
        with Server(files=files) as s:
            setup(s)
            # A link that leads nowhere is left out, as one that leads out is.
            status, _, body = self.zip(s, "?zipPath=/d")
            self.assertEqual(status, 200)
            self.assertEqual(read_zip(body), {"in-link": b"inside target", "plain.txt": b"p"})
        with Server(files=files, args=["-symlinks"]) as s:
            setup(s)
            os.remove(s.root / "d" / "z-dangling-inside")
            status, _, body = self.zip(s, "?zipPath=/d")
            self.assertEqual(status, 200)
            self.assertEqual(read_zip(body), {"in-link": b"inside target",
                                              "out-link": b"outside", "plain.txt": b"p"})

    def test_a_link_to_a_folder_is_packed_as_a_folder(self):
        # It failed the archive ("is a directory"), and so the archive of every folder above it.
        for args, target, inside in (([], "../sub", {"b.txt": b"b"}),
                                     (["-symlinks"], None, {"o.txt": b"o"})):
            with self.subTest(args=args), Server(files={"d/a.txt": "a", "sub/b.txt": "b"},
                                                 args=args) as s:
                if target is None:
                    (s.tmp / "outdir").mkdir()
                    (s.tmp / "outdir" / "o.txt").write_text("o")
                    target = s.tmp / "outdir"
                os.symlink(target, s.root / "d" / "link")
                for path, prefix in (("/d", ""), ("/", "d/")):
                    status, _, body = self.zip(s, "?zipName=d&zipPath=" + path)
                    self.assertEqual(status, 200, body[-100:])
                    want = {prefix + "a.txt": b"a"}
                    want.update({prefix + "link/" + k: v for k, v in inside.items()})
                    if path == "/":
                        want["sub/b.txt"] = b"b"
                    self.assertEqual(read_zip(body), want)
                self.assertEqual(s.log_lines(), [])

    def test_a_zipPath_that_is_refused_or_no_folder_answers_404_with_its_header(self):
        with Server(files={"a.txt": "a", "d/b.txt": "b"}) as s:
            for zip_path, reason in (("/missing", "no such file or directory"),
                                     ("/a.txt", "not a directory"),
                                     ("/../etc", "invalid path"),
                                     ("/d/.git", "invalid path")):
                with self.subTest(zip_path=zip_path):
                    status, headers, body = self.zip(s, "?zipName=n&zipPath=" + zip_path)
                    self.assertEqual((status, body), (404, b"404 page not found\n"))
                    self.assertEqual(headers["content-disposition"], [disposition("n")])
                    self.assertEqual(headers["content-type"], ["text/plain; charset=utf-8"])
                    last = s.log_lines()[-1]
                    self.assertTrue(last.endswith(reason), s.log())
                    self.assertIn(f"error [zip {zip_path}] ", last)

    def test_verbose_mode_logs_one_line_for_a_download(self):
        with Server(files={"d/a.txt": "a"}, args=["-verb"]) as s:
            self.assertEqual(self.zip(s, "?zipPath=/d")[0], 200)
            lines = s.log_lines()
            self.assertEqual(len(lines), 1, lines)
            self.assertRegex(lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} zip /d$")

    def test_a_failure_after_bytes_went_out_cuts_the_archive_and_ends_without_last_chunk(self):
        """Past the first 4 KiB the status is out; the cut archive ends with "error" and the
        connection closes without the terminating chunk, so no client takes it as whole."""
        with Server(files={"d/a.bin": os.urandom(200000), "sub/": None},
                    args=["-symlinks"]) as s:
            # The kernel answers a read of the process's own memory at its start with EIO.
            os.symlink("/proc/self/mem", s.root / "d" / "b-link")
            status, body, terminated = chunked_answer(s.port, "/zip?zipPath=/d")
            self.assertEqual(status, b"HTTP/1.1 200 OK")
            self.assertTrue(body.startswith(b"PK\x03\x04"))
            self.assertTrue(body.endswith(b"error"))
            self.assertGreater(len(body), 100000)
            self.assertFalse(terminated)
            self.assertNotIn(b"PK\x01\x02", body[-5000:])  # no central directory
            self.assertNotIn(b"PK\x05\x06", body)
            self.assertIn("error [zip /d] read", "\n".join(s.log_lines()))
            # a client library sees the body break off
            conn = s.connection()
            conn.request("GET", "/zip?zipPath=/d")
            resp = conn.getresponse()
            with self.assertRaises(http.client.IncompleteRead):
                resp.read()
            conn.close()
            # and a whole archive still ends with its last chunk
            _, whole, terminated = chunked_answer(s.port, "/zip?zipPath=/sub")
            self.assertTrue(terminated)
            self.assertEqual(whole, EMPTY_ARCHIVE)

    def test_flag_bit_11_marks_utf8_names_that_need_it(self):
        with Server(files={"d/caf\u00e9.txt": "1", "d/plain.txt": "2", "d/a~b": "3"}) as s:
            (s.root / "d").joinpath(os.fsdecode(b"latin-\xe9.txt")).write_text("4")
            body = self.zip(s, "?zipPath=/d")[2]
            flags = {r[0]: r[1] for r in records(body)}
            self.assertEqual(flags, {"café.txt".encode(): 0x0808, b"plain.txt": 0x0008,
                                     b"a~b": 0x0808, b"latin-\xe9.txt": 0x0008})
            self.assertEqual(set(read_zip(body)), {"café.txt", "plain.txt", "a~b",
                                                   b"latin-\xe9.txt".decode("cp437")})

    def test_65536_entries_use_the_zip64_end_records(self):
        with Server(files={"many/": None}) as s:
            for i in range(65536):
                with open(s.root / "many" / f"{i:05d}", "wb"):
                    pass
            status, _, body = self.zip(s, "?zipPath=/many")
            self.assertEqual(status, 200)
            entries = records(body)
            self.assertEqual(len(entries), 65536)
            self.assertEqual(entries[-1][0], b"65535")
            self.assertEqual(body[-42:-38], b"PK\x06\x07")
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                self.assertEqual(len(z.namelist()), 65536)
            code, out = unzip_test(body)
            self.assertEqual(code, 0, out)

    def test_a_slow_reader_holds_the_archive_back_without_slowing_other_requests(self):
        size = 64 << 20
        with Server(files={"big/noise.bin": os.urandom(size), "small/a.txt": "a"}) as s:
            def rss():
                with open(f"/proc/{s.proc.pid}/status") as f:
                    return int(next(l.split()[1] for l in f if l.startswith("VmRSS:")))

            before = rss()
            slow = s.connection(timeout=60)
            slow.request("GET", "/zip?zipPath=/big")
            resp = slow.getresponse()
            self.assertEqual(resp.status, 200)
            head = resp.read(65536)
            # The server fills the socket buffers and must then wait.
            wait_until(lambda: s.backed_up(slow), "the archive to back up behind the reader")
            # Meanwhile other requests are answered (a held-up server would time out).
            for _ in range(20):
                self.assertEqual(read_zip(self.zip(s, "?zipPath=/small")[2]), {"a.txt": b"a"})
            self.assertTrue(s.backed_up(slow), "the slow archive went on without its reader")
            # Paused, the producer stays behind the client: far less than the archive is held
            # (VmRSS is in KiB). A sanitizer's quarantine keeps the freed blocks of every trip
            # resident, so there the figure is not the server's.
            if os.environ.get("TARNU_SANITIZED") != "1":
                self.assertLess(rss() - before, 24 * 1024)
            body = head + resp.read()
            slow.close()
            self.assertGreater(len(body), size)
            self.assertEqual(zlib.crc32(read_zip(body)["noise.bin"]),
                             zlib.crc32((s.root / "big" / "noise.bin").read_bytes()))

    def test_requests_are_served_while_large_archives_are_compressed(self):
        # Two downloads at once keep compression busy on both cores.
        text = b"".join(b"line %d of a compressible file\n" % i for i in range(400000))
        files = {f"big/{i}.txt": text for i in range(8)} | {"small/a.txt": "a"}
        with Server(files=files) as s:
            results = []
            threads = [threading.Thread(target=lambda: results.append(self.zip(s, "?zipPath=/big")))
                       for _ in range(2)]
            for t in threads:
                t.start()
            # Small archives come out while both large ones are still being packed (a server
            # whose loops were held by compression would answer them only afterwards).
            count = 0
            while any(t.is_alive() for t in threads):
                self.assertEqual(read_zip(self.zip(s, "?zipPath=/small")[2]), {"a.txt": b"a"})
                if all(t.is_alive() for t in threads):
                    count += 1
            for t in threads:
                t.join()
            self.assertGreater(count, 5)
            for status, _, body in results:
                self.assertEqual(status, 200)
                self.assertEqual(read_zip(body), {f"{i}.txt": text for i in range(8)})


@unittest.skipUnless(os.environ.get("TARNU_LARGE_TESTS"), "set TARNU_LARGE_TESTS=1 for 4 GiB")
class LargeArchives(unittest.TestCase):
    def test_an_entry_of_4_GiB_gets_8_byte_descriptor_sizes_and_zip64_extra(self):
        size = (4 << 30) + 1234
        with Server(files={"d/z-after.txt": "after"}) as s:
            with open(s.root / "d" / "big.bin", "wb") as f:
                f.truncate(size)  # sparse: reads as zeros
            with tempfile.NamedTemporaryFile(suffix=".zip") as out:
                conn = s.connection(timeout=600)
                conn.request("GET", "/zip?zipPath=/d")
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                while chunk := resp.read(1 << 20):
                    out.write(chunk)
                out.flush()
                conn.close()
                data = open(out.name, "rb").read()
                r = subprocess.run(["unzip", "-tq", out.name], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                big, after = z.infolist()
                self.assertEqual((big.filename, big.file_size), ("big.bin", size))
                self.assertEqual(z.read(after), b"after")
            # The descriptor after the big entry's data holds 8-byte sizes.
            d = 30 + len("big.bin") + big.compress_size
            self.assertEqual(struct.unpack("<IIQQ", data[d:d + 24]),
                             (0x08074B50, big.CRC, big.compress_size, size))
            self.assertEqual(data[d + 24:d + 28], b"PK\x03\x04")


if __name__ == "__main__":
    unittest.main()
