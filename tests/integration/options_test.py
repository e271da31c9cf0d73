"""Command line and start-up of the real binary: help, parse errors, the banner, listening
failures, read-only routes and what positional arguments do."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import ADDRESS_IN_USE, BIN, free_port, run_binary, wait_until

USAGE = "\nusage: ./tarnu ~/directory-to-share\n\n"
LISTED = ["auth", "conns-per-address", "dav", "h", "head-timeout", "hosts", "k", "metrics", "p",
          "prefix", "ro", "shutdown-timeout", "symlinks", "tls-cert", "tls-key", "trust-proxy",
          "upload-expiry", "upload-staging", "verb"]
LOG_PREFIX = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class Started:
    """Runs the binary with exactly `args` (no folder added) until the banner is out and the
    port answers; `finish(lines)` waits for that many log lines, stops it and returns
    (banner, stderr)."""

    def __init__(self, args, port, cwd=None):
        self.port = port
        self.proc = subprocess.Popen([BIN] + args, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.err = []
        self.reader = threading.Thread(target=self._pump, daemon=True)
        self.reader.start()
        self.banner = self.proc.stdout.readline() + self.proc.stdout.readline()
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"exited with {self.proc.returncode}: {self.finish()}")
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return
            except OSError:
                if time.time() > deadline:
                    self.finish()
                    raise RuntimeError("no answer within 10 s")
                time.sleep(0.05)

    def get(self, path, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=b"" if method == "POST" else None)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def _pump(self):
        for line in iter(self.proc.stderr.readline, b""):
            self.err.append(line.decode("utf-8", "replace"))

    def finish(self, lines=0):
        # The guard's verbose line is written once the answer has gone out: wait for them all.
        try:
            wait_until(lambda: len(self.err) >= lines or self.proc.poll() is not None,
                       lambda: f"{lines} log lines, got {''.join(self.err)!r}")
        finally:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
            out = self.proc.stdout.read()
            self.proc.stdout.close()
            self.reader.join(10)
            self.proc.stderr.close()
        return self.banner.decode() + out.decode(), "".join(self.err)


def contexts(log):
    """The operation names of the guard's log lines, by request path: {path: name}."""
    found = {}
    for line in log.splitlines():
        m = re.match(LOG_PREFIX + r"(?:error \[)?(get content|rpc|upload|zip) ?(\S*)", line)
        if m:
            found.setdefault(m.group(1), []).append(m.group(2).rstrip("]"))
    return found


class OptionsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(os.path.realpath(tempfile.mkdtemp(prefix="tarnu-opt-")))
        self.share = self.tmp / "share"
        self.share.mkdir()
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self, args, cwd=None):
        for attempt in range(3):
            port = free_port()
            try:
                server = Started(["-p", str(port)] + args, port, cwd=cwd)
            except RuntimeError as e:
                if ADDRESS_IN_USE in str(e) and attempt < 2:
                    continue  # another test bound the port since it was found free
                raise
            self.addCleanup(lambda: server.proc.poll() is None and server.finish())
            return server

    def assertListing(self, stderr):
        names = re.findall(r"^  -(\S+)", stderr, re.M)
        self.assertEqual(names, LISTED)
        self.assertIn('  -h string\n', stderr)
        self.assertIn('host to listen to (default "127.0.0.1")\n', stderr)
        self.assertIn('skip hidden files (default true)\n', stderr)
        self.assertIn("\x1b[4mWARNING\x1b[0m", stderr)  # written raw, even into a pipe
        self.assertNotIn("(default false)", stderr)

    def test_help_exits_zero_with_usage_on_stdout_and_listing_on_stderr(self):
        for args in (["-help"], ["--help"], ["-ro", "--help", "x"], ["-help=0"]):
            with self.subTest(args=args):
                r = run_binary(args + [str(self.share)])
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.decode(), USAGE)
                self.assertTrue(r.stderr.decode().startswith("  -auth string\n"))
                self.assertListing(r.stderr.decode())

    def test_version_prints_the_built_version_and_exits_zero(self):
        cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
        version = re.search(r"^project\(tarnu VERSION ([0-9.]+)", cmake, re.M).group(1)
        for args in (["-version"], ["--version"], ["-ro", "--version", "x"]):
            with self.subTest(args=args):
                r = run_binary(args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.decode(), f"tarnu {version}\n")
                self.assertEqual(r.stderr, b"")

    def test_parse_errors_exit_two_with_message_usage_and_listing(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--verbose"], "flag provided but not defined: -verbose"),
            (["-h"], "flag needs an argument: -h"),  # -h is the host, not help
            (["-ro", "-p"], "flag needs an argument: -p"),
            (["-k=x"], 'invalid boolean value "x" for -k: parse error'),
            (["-ro=yes"], 'invalid boolean value "yes" for -ro: parse error'),
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_binary(args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout.decode(), USAGE)  # no banner
                first, _, rest = r.stderr.decode().partition("\n")
                self.assertEqual(first, message)
                self.assertListing(rest)

    def test_a_malformed_upload_quantity_stops_the_start(self):
        cases = [
            (["-upload-expiry", "5x"], "-upload-expiry takes a whole number and a unit"),
            (["-upload-expiry", "0"], "-upload-expiry takes a whole number and a unit"),
            (["-upload-staging", "1.5G"], "-upload-staging takes a whole number and a unit"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_binary(["-p", "0"] + args + [str(self.share)])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stdout.decode(), "")  # stopped before the banner

    def test_banner_shows_the_cleaned_root_host_port_and_prefix(self):
        (self.tmp / "false").mkdir()
        cases = [
            # (args, cwd, root shown, host:port shown, prefix shown)
            ([str(self.tmp) + "//a/../share/./"], None, self.share, "127.0.0.1", "/"),
            (["share/"], self.tmp, self.share, "127.0.0.1", "/"),
            ([], self.share, self.share, "127.0.0.1", "/"),  # the working directory
            (["-prefix", "/x/", "share", "other"], self.tmp, self.share, "127.0.0.1", "/x/"),
            (["-h=", "share"], self.tmp, self.share, "", "/"),  # every local address
            (["-k", "false", "share"], self.tmp, self.tmp / "false", "127.0.0.1", "/"),
            (["--", "share"], self.tmp, self.share, "127.0.0.1", "/"),
        ]
        for args, cwd, root, host, prefix in cases:
            with self.subTest(args=args):
                s = self.start(args, cwd=cwd)
                out, _ = s.finish()
                self.assertEqual(
                    out, f"Tarnu starting on directory {root}\n"
                         f"Listening on http://{host}:{s.port}{prefix}\n")

    def test_port_in_use_prints_the_banner_then_exits_two(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            r = run_binary(["-h", "127.0.0.1", "-p", str(port), str(self.share)])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout.decode(),
                         f"Tarnu starting on directory {self.share}\n"
                         f"Listening on http://127.0.0.1:{port}/\n")
        self.assertRegex(r.stderr.decode(), r"(?i)in use")

    def test_read_only_mode_leaves_rpc_and_post_to_content(self):
        # Files named like the routes: only where they are no routes can content reach them.
        for name in ("rpc", "post", "zip"):
            (self.share / name).write_text(name)
        cases = [
            # (args, prefix, operation that handles rpc, post, zip)
            (["-verb", "-ro"], "/", ["get content", "get content", "zip"]),
            (["-verb"], "/", ["rpc", "upload", "zip"]),
            (["-verb", "-ro", "-prefix", "/x/"], "/x/", ["get content", "get content", "zip"]),
            (["-verb", "-prefix", "/x/"], "/x/", ["rpc", "upload", "zip"]),
        ]
        for args, prefix, handled in cases:
            with self.subTest(args=args):
                s = self.start(args + [str(self.share)])
                for name, op in zip(("rpc", "post", "zip"), handled):
                    # The change addresses take POST alone; content takes GET.
                    s.get(prefix + name, "POST" if op in ("rpc", "upload") else "GET")
                _, log = s.finish(lines=3)
                found = contexts(log)
                for name, op in zip(("rpc", "post", "zip"), handled):
                    if op == "get content":
                        self.assertIn(prefix + name, found.get("get content", []), log)
                    else:
                        self.assertNotIn(prefix + name, found.get("get content", []), log)
                        self.assertIn(op, found, log)

    def test_options_after_the_folder_are_ignored(self):
        s = self.start(["-verb", str(self.share), "-ro", "-prefix", "/x/"])
        s.get("/rpc", "POST")
        out, log = s.finish(lines=1)
        self.assertTrue(out.endswith(f":{s.port}/\n"), out)  # the prefix stayed "/"
        found = contexts(log)
        self.assertIn("rpc", found, log)  # read-write: /rpc is the call route
        self.assertNotIn("/rpc", found.get("get content", []), log)


if __name__ == "__main__":
    unittest.main()
