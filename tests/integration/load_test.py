"""Load against the real binary on loopback: many concurrent clients fetching files, ranges and
listings while uploads and archives run; thousands of idle keep-alive connections held open
while another client works. Short by default; TARNU_STRESS=long (bench/load.sh) for the long
versions."""

import asyncio
import gzip
import json
import os
import re
import shutil
import socket
import statistics
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from certificates import TestCA
from harness import Server, wait_until
from stress import (LONG, Client, log_messages, loopback_source, multipart, pattern,
                    raise_nofile, rss_kib, scale, wait_for_fds, zip_entries)

CLIENTS = scale(1000, 1000)
ROUNDS = scale(3, 8)
REQUESTS_PER_ROUND = scale(2, 8)   # per client and round
UPLOADERS = scale(16, 64)
ARCHIVERS = scale(4, 16)
IDLE = scale(2000, 10000)
IDLE_TLS = scale(1000, 10000)
SANITIZED = os.environ.get("TARNU_SANITIZED") == "1"

FILES = {f"files/f{i:03}.bin": pattern(f"f{i}", 1024 * (1 + i % 64)) for i in range(64)}
FILES["files/large.bin"] = pattern("large", 2 << 20)
LISTED = {f"list/entry-{i:04}.txt": f"entry {i}\n" for i in range(300)}
LISTED.update({f"list/folder-{i:02}/": None for i in range(20)})
PACKED = {f"zipme/sub{i % 3}/p{i:02}.bin": pattern(f"p{i}", 128 * 1024) for i in range(12)}


def tree():
    files = dict(FILES)
    files.update(LISTED)
    files.update(PACKED)
    files["up/"] = None
    files["tiny.txt"] = "tiny\n"
    return files


def rpc_sender(body):
    """Sends `body` as one call to /rpc on a socket, the way any web page may (text/plain)."""
    def send(sock):
        sock.sendall(f"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return send


class Workload:
    """One round of every kind of request, checking each answer."""

    def __init__(self, server):
        self.s = server
        self.counts = {"get content": 0, "upload": 0, "zip": 0}
        self.uploaded = {}
        self.names = sorted(FILES)

    async def client(self, cid, rnd):
        c = await Client(self.s.port, loopback_source(cid)).open()
        try:
            for k in range(REQUESTS_PER_ROUND):
                kind = (cid + k + rnd) % 5
                name = self.names[(cid * 7 + k + rnd) % len(self.names)]
                want = FILES[name]
                if kind in (0, 1):
                    r = await c.request("GET", "/" + name)
                    assert r.status == 200 and r.body == want, (name, r.status, len(r.body))
                elif kind == 2:
                    first = (cid * 13) % len(want)
                    r = await c.request("GET", "/" + name, {"Range": f"bytes={first}-{first + 99}"})
                    assert r.status == 206 and r.body == want[first:first + 100], (name, r.status)
                elif kind == 3:
                    zipped = cid % 2 == 0
                    r = await c.request("GET", "/list/", {"Accept-Encoding": "gzip"} if zipped else {})
                    assert r.status == 200, r.status
                    page = gzip.decompress(r.body) if zipped else r.body
                    assert b"entry-0123.txt" in page and b"folder-07/" in page, len(page)
                else:
                    r = await c.request("HEAD", "/" + name)
                    assert r.status == 200 and r.body == b"", r.status
                    assert int(r.header("content-length")) == len(want)
                self.counts["get content"] += 1
        finally:
            await c.close()

    async def uploader(self, uid, rnd):
        c = await Client(self.s.port, loopback_source(CLIENTS + uid)).open()
        try:
            for k in range(2):
                path = f"/up/u{uid:03}-{k}.bin"
                content = pattern(f"{path}@{rnd}", 64 * 1024 + uid * 1000)
                ctype, body = multipart(content)
                r = await c.request("POST", "/post", {"Content-Type": ctype, "tarnu-path": path}, body)
                assert (r.status, r.body) == (200, b"ok"), (path, r.status, r.body)
                self.uploaded[path] = content
                self.counts["upload"] += 1
        finally:
            await c.close()

    async def archiver(self, aid):
        c = await Client(self.s.port, loopback_source(CLIENTS + UPLOADERS + aid)).open()
        try:
            r = await c.request("GET", f"/zip?zipPath=/zipme&zipName=a{aid}")
            assert r.status == 200, r.status
            entries = zip_entries(r.body)
            want = {name[len("zipme/"):]: data for name, data in PACKED.items()}
            assert entries == want, sorted(entries)
            self.counts["zip"] += 1
        finally:
            await c.close()

    async def round(self, rnd):
        jobs = [self.client(i, rnd) for i in range(CLIENTS)]
        jobs += [self.uploader(i, rnd) for i in range(UPLOADERS)]
        jobs += [self.archiver(i) for i in range(ARCHIVERS)]
        results = await asyncio.wait_for(asyncio.gather(*jobs, return_exceptions=True), 300)
        failures = [r for r in results if isinstance(r, BaseException)]
        if failures:
            raise AssertionError(f"{len(failures)} of {len(jobs)} clients failed, first: {failures[0]!r}")


class ConcurrentClients(unittest.TestCase):
    def test_many_clients_with_uploads_and_archives_all_answered_with_flat_memory(self):
        raise_nofile(CLIENTS * 2 + 1024)
        with Server(files=tree(), args=["-verb"]) as s:
            work = Workload(s)
            pid = s.proc.pid
            fds_before = s.fds_at_rest()
            rss = []
            started = time.time()
            for rnd in range(ROUNDS):
                asyncio.run(work.round(rnd))
                # Memory at rest after the round: the connections closed, and the figure settled
                # (the server gives memory back a moment after a burst ends).
                wait_for_fds(pid, fds_before)
                bound = rss[0] * 1.25 + 16 * 1024 if rss else float("inf")
                rss.append(rss_settled(pid, bound))
            elapsed = time.time() - started

            for path, content in work.uploaded.items():
                self.assertEqual((s.root / path.lstrip("/")).read_bytes(), content, path)
            # Every guarded request wrote one whole line, in verbose mode its context.
            messages = log_messages(s)
            for kind, n in work.counts.items():
                self.assertEqual(sum(1 for m in messages if m.startswith(kind + " ")), n, kind)
            self.assertEqual([m for m in messages if m.startswith("error")], [])
            self.assertEqual(len(messages), sum(work.counts.values()))
            # Memory: what the first round needed is enough for all the others. A sanitizer's
            # quarantine keeps freed memory resident, so there the figure is not the server's.
            if not SANITIZED:
                self.assertLessEqual(rss[-1], rss[0] * 1.25 + 16 * 1024,
                                     f"VmRSS KiB by round: {rss}")
            self.assertLessEqual(wait_for_fds(pid, fds_before), fds_before)
            print(f"\nload: {ROUNDS} rounds x {CLIENTS} clients, {sum(work.counts.values())} "
                  f"requests in {elapsed:.1f}s; VmRSS KiB by round {rss}")


async def timed_small_requests(port, n):
    c = await Client(port).open()
    times = []
    for _ in range(n):
        t = time.perf_counter()
        r = await c.request("GET", "/tiny.txt")
        times.append(time.perf_counter() - t)
        assert r.status == 200 and r.body == b"tiny\n"
    await c.close()
    return statistics.median(times)


def timed_download(port, name, size):
    """Bytes per second of one download, read with a plain socket into one buffer, so the
    figure is the server's rather than the client's."""
    with socket.create_connection(("127.0.0.1", port)) as c:
        t = time.perf_counter()
        c.sendall(f"GET /{name} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += c.recv(4096)
        head, rest = head.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200"), head[:40]
        buf = bytearray(1 << 20)
        got = len(rest)
        while got < size:
            n = c.recv_into(buf)
            assert n > 0, "the download ended early"
            got += n
        elapsed = time.perf_counter() - t
    assert got == size
    return size / elapsed


def rss_settled(pid, at_most, timeout=10.0):
    """Waits until the process's VmRSS is at most `at_most` KiB and has stopped moving (within
    64 KiB over half a second); returns the last figure, at the latest at the deadline."""
    samples = []

    def settled():
        samples.append(rss_kib(pid))
        recent = samples[-10:]
        return len(recent) == 10 and recent[-1] <= at_most and max(recent) - min(recent) <= 64

    try:
        wait_until(settled, "the server's memory to settle", timeout=timeout, interval=0.05)
    except AssertionError:
        pass  # the caller asserts its bound on the last figure, which says more
    return samples[-1]


class IdleMemory:
    """The server's VmRSS around a burst of idle keep-alive connections: `warm` before them,
    `held` while all are open, `after` once they all closed and the figure settled."""

    def __init__(self, test, s, count, per_connection_kib, after_burst_kib=4 * 1024):
        """`per_connection_kib`: what an idle connection may cost; `after_burst_kib`: how far
        above `warm` the server may stay once they are gone. Both asserted with room for a busy
        machine; the figures printed are the measure."""
        self.test, self.pid, self.count = test, s.proc.pid, count
        self.per_connection_kib, self.after_burst_kib = per_connection_kib, after_burst_kib
        self.start = rss_kib(self.pid)
        self.warm = self.held = self.after = None

    def take_warm(self):
        self.warm = rss_kib(self.pid)

    def take_held(self):
        self.held = rss_kib(self.pid)

    def take_after(self, fds_before):
        self.test.assertLessEqual(wait_for_fds(self.pid, fds_before, timeout=20), fds_before)
        self.after = rss_settled(self.pid, self.warm + self.after_burst_kib // 2)

    def check(self, kind):
        per = (self.held - self.warm) / self.count
        print(f"\nidle memory ({kind}): VmRSS {self.start} KiB at start, {self.warm} KiB warm; "
              f"{self.count} idle connections held {self.held} KiB ({per:.2f} KiB each); "
              f"after they closed {self.after} KiB ({self.after - self.warm:+d} KiB)")
        # A sanitizer's quarantine and shadow memory are not the server's own.
        if SANITIZED:
            return
        self.test.assertLessEqual(per, self.per_connection_kib, "KiB per idle connection")
        self.test.assertLessEqual(self.after, self.warm + self.after_burst_kib,
                                  "VmRSS KiB after the burst against before it")


class IdleConnections(unittest.TestCase):
    def test_idle_keep_alive_connections_leave_another_client_at_full_speed(self):
        limit = raise_nofile(IDLE + 1024)
        self.assertGreaterEqual(limit, IDLE + 256, "descriptor limit too low for the test")
        big = 64 << 20
        with Server(files={"tiny.txt": "tiny\n", "big.bin": pattern("big", big)}) as s:
            pid = s.proc.pid
            # About 1.4 KiB: its socket's state in the reactor, the connection, and the wait for its
            # next request (no coroutine is suspended meanwhile).
            memory = IdleMemory(self, s, IDLE, per_connection_kib=2.5)
            fds_before = s.fds_at_rest()
            latency0 = min(asyncio.run(timed_small_requests(s.port, 200)) for _ in range(3))
            speed0 = max(timed_download(s.port, "big.bin", big) for _ in range(3))
            memory.take_warm()

            async def scenario():
                gate = asyncio.Semaphore(256)

                async def idle_one(i):
                    async with gate:
                        c = await Client(s.port, loopback_source(i)).open()
                        r = await c.request("GET", "/tiny.txt")
                        assert r.status == 200
                        return c

                idle = await asyncio.gather(*[idle_one(i) for i in range(IDLE)])
                held = len(s.connections())  # the idle ones, each a connection of its own
                memory.take_held()
                latency = min([await timed_small_requests(s.port, 200) for _ in range(3)])
                speed = max(timed_download(s.port, "big.bin", big) for _ in range(3))
                # The idle connections are still served.
                for c in idle[::max(1, IDLE // 200)]:
                    r = await c.request("GET", "/tiny.txt")
                    assert r.status == 200 and r.body == b"tiny\n"
                for c in idle:
                    c.writer.close()
                return held, latency, speed

            held, latency, speed = asyncio.run(asyncio.wait_for(scenario(), 300))
            print(f"\nidle: {IDLE} connections; median small request {latency0 * 1e3:.2f} ms -> "
                  f"{latency * 1e3:.2f} ms; download {speed0 / 2**20:.0f} -> {speed / 2**20:.0f} MiB/s")
            self.assertGreaterEqual(held, IDLE, "the server did not hold them all")
            memory.take_after(fds_before)
            memory.check("plain")
            # Speed is a figure for the long run (bench/load.sh) on a quiet machine; in the
            # short run the test command makes, on a machine that may be busy, the other
            # client's requests and downloads above must simply have completed.
            if LONG:
                self.assertLessEqual(latency, latency0 * 3 + 0.002)
                self.assertGreaterEqual(speed, speed0 * 0.5)

    def test_idle_tls_connections_hold_little_memory_and_give_it_back(self):
        count = IDLE_TLS
        limit = raise_nofile(count + 1024)
        self.assertGreaterEqual(limit, count + 256, "descriptor limit too low for the test")
        folder = Path(tempfile.mkdtemp(prefix="tarnu-idle-tls-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        ca = TestCA(folder)
        cert, key = ca.issue("server", serial=0x2001)
        context = ca.client_context()
        files = {"tiny.txt": "tiny\n"}
        with Server(files=files, context=context,
                    args=["-tls-cert", str(cert), "-tls-key", str(key)]) as s:
            # OpenSSL's own state of a connection (its SSL object, keys and session) is some
            # 12 KiB of it; the record buffers go back while idle. After 10,000 of them about
            # 5 MiB stays, against 3 for plain connections.
            memory = IdleMemory(self, s, count, per_connection_kib=20, after_burst_kib=12 * 1024)
            fds_before = s.fds_at_rest()
            conns = [s.connection() for _ in range(8)]
            for c in conns:
                self.assertEqual(s.request("GET", "/tiny.txt", conn=c)[2], b"tiny\n")
                c.close()
            self.assertLessEqual(wait_for_fds(s.proc.pid, fds_before), fds_before)
            memory.take_warm()

            def idle_one(i):
                sock = context.wrap_socket(socket.create_connection(("127.0.0.1", s.port), timeout=60,
                                                                    source_address=(loopback_source(i), 0)),
                                           server_hostname="localhost")
                self.assertEqual(tls_get_tiny(sock), b"tiny\n")
                return sock

            with ThreadPoolExecutor(8) as pool:
                idle = list(pool.map(idle_one, range(count)))
            try:
                self.assertGreaterEqual(len(s.connections()), count,
                                        "the server did not hold them all")
                memory.take_held()
                # Each still answers after its buffers went back: a sample of them, and the
                # first and last opened.
                for sock in idle[::max(1, count // 100)] + idle[-1:]:
                    self.assertEqual(tls_get_tiny(sock), b"tiny\n")
            finally:
                for sock in idle:
                    sock.close()
            memory.take_after(fds_before)
            memory.check("TLS")


def tls_get_tiny(sock):
    """GET /tiny.txt on a connected TLS socket kept open; returns the body."""
    sock.sendall(b"GET /tiny.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data or not data.endswith(b"tiny\n"):
        piece = sock.recv(4096)
        assert piece, f"the server closed the connection after {data!r}"
        data += piece
    assert data.startswith(b"HTTP/1.1 200"), data[:80]
    return data.split(b"\r\n\r\n", 1)[1]


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l.split()[1] for l in f if l.startswith("VmHWM:")))


def read_response(sock):
    """One whole response from `sock`: its head, then as many body bytes as it declares (or
    all until the connection closes, when it declares none)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(4096)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while length is None or len(body) < int(length.group(1)):
        piece = sock.recv(4096)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


class CostlyRequests(unittest.TestCase):
    """A request that costs its sender little must not cost the server much: while it is
    handled, a GET on every loop is answered at once, and stalled readers hold little."""

    def get_latencies_during(self, s, send_costly, rounds=5):
        """Opens keep-alive connections enough to reach every loop (accepted in turn), then,
        each round, sends the costly request and at once a GET on each of them. Returns the
        slowest GET of the best round, and the costly request's answers. A stall of the loop
        the costly request runs on shows in every round; a busy machine only in some."""
        loops = os.cpu_count() or 1
        conns = [s.connection(timeout=60) for _ in range(2 * loops)]
        for c in conns:
            self.assertEqual(s.request("GET", "/tiny.txt", conn=c)[2], b"tiny\n")
        best, answers = None, []
        for _ in range(rounds):
            costly = socket.create_connection(("127.0.0.1", s.port), timeout=60)
            send_costly(costly)
            slowest = 0.0
            for c in conns:
                t = time.perf_counter()
                status, _, body = s.request("GET", "/tiny.txt", conn=c)
                slowest = max(slowest, time.perf_counter() - t)
                self.assertEqual((status, body), (200, b"tiny\n"))
            answer = read_response(costly)
            costly.close()
            answers.append(answer)
            best = slowest if best is None else min(best, slowest)
        for c in conns:
            c.close()
        return best, answers

    def test_a_call_of_100000_keys_leaves_every_loop_answering(self):
        keys = "".join(f'"{i:x}":0,' for i in range(100000))
        body = ("{" + keys + '"call":"mkdirp","args":["/made"]}').encode()
        self.assertGreater(len(body), 900 << 10)  # about 1 MiB, under the body limit
        self.assertLess(len(body), 1 << 20)
        with Server(files={"tiny.txt": "tiny\n"}) as s:
            slowest, answers = self.get_latencies_during(s, rpc_sender(body))
            print(f"\nrpc of 100,000 keys ({len(body)} bytes): slowest GET {slowest * 1e3:.1f} ms")
            self.assertTrue(all(a.startswith(b"HTTP/1.1 200") and a.endswith(b"ok") for a in answers), answers)
            self.assertTrue((s.root / "made").is_dir())
            self.assertLess(slowest, 0.050)

    def test_a_call_of_a_mebibyte_of_missing_segments_leaves_every_loop_answering(self):
        path = "/a" * ((1 << 20) // 2 - 64)
        body = json.dumps({"call": "mkdirp", "args": [path]}).encode()
        with Server(files={"tiny.txt": "tiny\n"}) as s:
            slowest, answers = self.get_latencies_during(s, rpc_sender(body))
            print(f"\nrpc of {len(path)} bytes of missing segments: slowest GET {slowest * 1e3:.1f} ms")
            # far too long a path: refused as the client's fault, nothing made
            self.assertTrue(all(a.startswith(b"HTTP/1.1 4") for a in answers), answers)
            self.assertFalse((s.root / "a").exists())
            self.assertLess(slowest, 0.050)

    def test_ten_stalled_readers_of_a_large_listing_hold_little_memory(self):
        """Ten clients ask for a folder of 100,000 entries (half of them gzip) and stop
        reading after the header: the server keeps the compact entries and one piece each,
        not ten pages of several megabytes."""
        entries = scale(100000, 100000)
        with Server(files={"tiny.txt": "tiny\n", "big/": None}) as s:
            for i in range(entries):
                os.close(os.open(s.root / "big" / f"entry-{i:06}.txt", os.O_CREAT | os.O_WRONLY))
            pid = s.proc.pid
            readers = []
            for i in range(10):
                c = socket.socket()
                c.settimeout(60)
                c.bind((loopback_source(i), 0))  # ten clients: ten machines
                c.connect(("127.0.0.1", s.port))
                encoding = "Accept-Encoding: gzip\r\n" if i % 2 else ""
                c.sendall(f"GET /big/ HTTP/1.1\r\nHost: 127.0.0.1\r\n{encoding}\r\n".encode())
                readers.append(c)
            heads = []
            for c in readers:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = c.recv(1024)
                    self.assertTrue(piece, "the server closed the connection")
                    head += piece
                heads.append(head)
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:80])
            # All ten have begun and none reads: the server is held back by every one of them.
            # Another client is still served at once meanwhile.
            self.assertEqual(s.request("GET", "/tiny.txt")[2], b"tiny\n")
            stalled = vm_hwm_kib(pid)
            # Each reader then takes its page whole, which must be the whole listing.
            for i, c in enumerate(readers):
                data = b""
                c.settimeout(60)
                while not data.endswith(b"\r\n0\r\n\r\n"):
                    piece = c.recv(1 << 20)
                    self.assertTrue(piece, "the listing broke off")
                    data += piece
                c.close()
                self.assertGreater(len(data), 100000)
            peak = vm_hwm_kib(pid)
            print(f"\nten stalled readers of {entries} entries: peak VmHWM {stalled} KiB while "
                  f"stalled, {peak} KiB in all")
            if not SANITIZED:
                self.assertLess(peak, 64 * 1024)


if __name__ == "__main__":
    unittest.main()
