"""The metrics listener (-metrics): off unless asked for, on loopback unless a host is named,
GET /metrics in the Prometheus text format, and counters that move with the requests made."""

import http.client
import json
import re
import socket
import unittest

from auth_test import ALICE, accounts_file, basic
from harness import Server, free_port, run_binary, tcp_sockets, wait_until
from stress import multipart

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\.)*)"(,|$)')


def parse(text, test):
    """The samples of a text-format exposition, checked as it is read: {(name, labels as a
    sorted tuple of pairs): value}; also {family: type}."""
    samples, types, helped = {}, {}, set()
    test.assertTrue(text.endswith("\n"))
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split()[2])
            continue
        if line.startswith("# TYPE "):
            _, _, family, kind = line.split(" ", 3)
            test.assertIn(kind, ("counter", "gauge", "histogram"))
            test.assertNotIn(family, types, "one TYPE line per family")
            types[family] = kind
            continue
        m = SAMPLE.match(line)
        test.assertIsNotNone(m, f"not a sample line: {line!r}")
        name, label_text, value = m.groups()
        labels = []
        if label_text:
            rest = label_text
            while rest:
                lm = LABEL.match(rest)
                test.assertIsNotNone(lm, f"bad labels in {line!r}")
                labels.append((lm.group(1), lm.group(2)))
                rest = rest[lm.end():]
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        test.assertIn(family, types, f"{name} comes before its TYPE line")
        test.assertIn(family, helped)
        key = (name, tuple(sorted(labels)))
        test.assertNotIn(key, samples, f"{line!r} twice")
        samples[key] = float(value)
    return samples, types


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


class Scraper:
    def __init__(self, port):
        self.port = port

    def get(self, path="/metrics", method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path)
            resp = conn.getresponse()
            return resp.status, dict((k.lower(), v) for k, v in resp.getheaders()), resp.read()
        finally:
            conn.close()

    def samples(self, test):
        status, headers, body = self.get()
        test.assertEqual(status, 200)
        test.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        return parse(body.decode(), test)[0]


def listening_addresses(pid, port):
    """The local addresses (hex, as /proc shows them) of the listening sockets on `port`."""
    found = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                local, state = line.split()[1], line.split()[3]
                address, hex_port = local.rsplit(":", 1)
                if state == "0A" and int(hex_port, 16) == port:
                    found.add(address)
    return found


class Counters(unittest.TestCase):
    def setUp(self):
        self.mport = free_port()
        self.s = Server(files={"a.txt": "hello", "sub/b.txt": "b", "pack/c.txt": "c" * 1000},
                        args=["-metrics", str(self.mport)]).start()
        self.addCleanup(self.s.stop)
        self.m = Scraper(self.mport)

    def test_requests_by_route_and_status_and_bytes_move_with_the_requests(self):
        s = self.s
        before = self.m.samples(self)
        ctype, upload_body = multipart(b"x" * 50000)
        made = [  # (method, path, headers, body, route, code)
            ("GET", "/a.txt", {}, None, "content", "200"),
            ("GET", "/a.txt", {}, None, "content", "200"),
            ("GET", "/missing", {}, None, "content", "404"),
            ("GET", "/sub/", {}, None, "content", "200"),
            ("GET", "//a.txt", {}, None, "none", "301"),
            ("POST", "/rpc", {"Content-Type": "application/json"},
             json.dumps({"call": "mkdirp", "args": ["/new"]}).encode(), "rpc", "200"),
            ("POST", "/rpc", {"Content-Type": "application/json"}, b"{", "rpc", "400"),
            ("POST", "/post", {"Content-Type": ctype, "tarnu-path": "/up.bin"}, upload_body,
             "post", "200"),
            ("GET", "/zip?zipPath=/pack", {}, None, "zip", "200"),
            ("PUT", "/zip", {}, b"", "zip", "405"),
        ]
        sent = received = 0
        for method, path, headers, body, _, code in made:
            status, _, data = s.request(method, path, headers=headers, body=body)
            self.assertEqual(str(status), code, (method, path))
            sent += len(body or b"")
            received += len(data)
        want = {}
        for _, _, _, _, route, code in made:
            want[(route, code)] = want.get((route, code), 0) + 1

        def moved():
            now = self.m.samples(self)
            got = {k: value(now, "tarnu_http_requests_total", route=k[0], code=k[1]) -
                   value(before, "tarnu_http_requests_total", route=k[0], code=k[1]) for k in want}
            return now if got == want else None
        after = wait_until(moved, "the request counters to move by the requests made")
        # Bytes count heads too: more than the bodies, and not wildly more.
        got_in = value(after, "tarnu_received_bytes_total") - value(before, "tarnu_received_bytes_total")
        got_out = value(after, "tarnu_sent_bytes_total") - value(before, "tarnu_sent_bytes_total")
        self.assertGreater(got_in, sent)
        self.assertLess(got_in, sent + 1000 * len(made))
        self.assertGreater(got_out, received)
        self.assertLess(got_out, received + 1000 * len(made))
        # The upload and the listing used their pools; at rest nothing waits or runs there.
        for pool in ("blocking", "listing"):
            self.assertGreater(value(after, "tarnu_pool_wait_seconds_count", pool=pool),
                               value(before, "tarnu_pool_wait_seconds_count", pool=pool), pool)
        at_rest = wait_until(lambda: (lambda v: v if all(
            value(v, g, pool=p) == 0 for g in ("tarnu_pool_queued_tasks", "tarnu_pool_running_tasks")
            for p in ("blocking", "listing")) else None)(self.m.samples(self)), "idle pools")
        # A histogram's buckets are cumulative and end in +Inf, which equals its count.
        for pool in ("blocking", "listing"):
            buckets = sorted(((float(dict(l)["le"]), v) for (n, l), v in at_rest.items()
                              if n == "tarnu_pool_wait_seconds_bucket" and dict(l)["pool"] == pool))
            self.assertEqual(buckets[-1][0], float("inf"))
            self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
            self.assertEqual(buckets[-1][1], value(at_rest, "tarnu_pool_wait_seconds_count", pool=pool))

    def test_open_connections_follow_the_clients(self):
        s = self.s
        before = self.m.samples(self)
        conns = [s.connection() for _ in range(3)]
        for c in conns:
            self.assertEqual(s.request("GET", "/a.txt", conn=c)[0], 200)
        open_now = wait_until(lambda: (lambda v: v if value(v, "tarnu_open_connections") == 3
                                       else None)(self.m.samples(self)), "3 open connections")
        self.assertGreaterEqual(value(open_now, "tarnu_connections_total") -
                                value(before, "tarnu_connections_total"), 3)
        for c in conns:
            c.close()
        wait_until(lambda: value(self.m.samples(self), "tarnu_open_connections") == 0,
                   "no open connection")

    def test_the_listener_answers_only_metrics_and_only_on_loopback(self):
        self.assertEqual(listening_addresses(self.s.proc.pid, self.mport), {"0100007F"})
        status, headers, body = self.m.get()
        head_status, head_headers, head_body = self.m.get(method="HEAD")
        self.assertEqual((head_status, head_body), (200, b""))
        self.assertEqual(int(head_headers["content-length"]), int(headers["content-length"]))
        for method, path, want in (("GET", "/", 404), ("GET", "/metrics/x", 404),
                                   ("POST", "/metrics", 405), ("GET", "/metrics?x=1", 200)):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.m.get(path, method)[0], want)


class SignInFailures(unittest.TestCase):
    def test_a_wrong_password_counts_and_asking_for_one_does_not(self):
        mport = free_port()
        with Server(files={"a.txt": "a"},
                    args=["-auth", str(accounts_file(self)), "-metrics", f"127.0.0.1:{mport}"]) as s:
            m = Scraper(mport)
            self.assertEqual(s.request("GET", "/a.txt")[0], 401)  # no account given
            self.assertEqual(s.request("GET", "/a.txt",
                                       headers={"Authorization": basic(*ALICE)})[0], 200)
            self.assertEqual(s.request("GET", "/a.txt",
                                       headers={"Authorization": basic("alice", "wrong")})[0], 401)
            after = wait_until(lambda: (lambda v: v if value(
                v, "tarnu_http_requests_total", route="none", code="401") == 2 else None)(
                m.samples(self)), "the two refusals counted")
            self.assertEqual(value(after, "tarnu_sign_in_failures_total"), 1)


class Address(unittest.TestCase):
    def test_without_the_option_nothing_more_listens(self):
        with Server(files={"a.txt": "a"}) as s:
            ports = {p for state, p, *_ in tcp_sockets(s.proc.pid).values() if state == "0A"}
            self.assertEqual(ports, {s.port})

    def test_bad_addresses_and_a_port_in_use_stop_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            in_use = str(taken.getsockname()[1])
            for given, message in (("abc", b"-metrics takes"), ("70000", b"-metrics takes"),
                                   ("::1:9100", b"-metrics takes"), ("127.0.0.1:", b"-metrics takes"),
                                   (in_use, b"(metrics)")):
                with self.subTest(given=given):
                    r = run_binary(["-p", str(free_port()), "-metrics", given, "/nonexistent"])
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
