"""Framing on the wire. Responses: how each kind of answer marks the end of its body, for
HTTP/1.0 and 1.1, GET and HEAD, with and without persistent connections, and whether the
connection takes another request afterwards. Requests: a body whose end the Transfer-Encoding
leaves unknown is refused and nothing after it is read. Read from a raw socket, so that no
client library smooths over a missing length, a stray body or a connection left open. Every
table runs over plain HTTP and over HTTPS, whose records must frame the same bytes."""

import io
import os
import shutil
import socket
import tempfile
import unittest
import zipfile
from pathlib import Path

from certificates import TestCA
from harness import Server

# How a response body ends.
LENGTH = "length-delimited"    # Content-Length
CHUNKED = "chunked"            # Transfer-Encoding: chunked
CLOSE = "close-delimited"      # neither: the body ends when the server closes
NONE = "no body"               # the status has no body (304)

SMALL = b"hello\n"
LARGE = bytes(range(256)) * (5 * 4096)  # 5 MiB: well past what is sent with its header
MODIFIED = 1577836800  # the small file's time
MODIFIED_TEXT = "Wed, 01 Jan 2020 00:00:00 GMT"

# What a GET answers on HTTP/1.1 and on HTTP/1.0 (a body of unknown length is never sent
# chunked to an HTTP/1.0 client: it ends with the connection instead), and a check of the
# body. A HEAD answer has the same status and framing headers, and no body.
CASES = [
    # name, target, request headers, status, GET/1.1 framing, GET/1.0 framing, body check
    ("small file", "/share/small.txt", {}, 200, LENGTH, LENGTH,
     lambda body: body == SMALL),
    ("large file", "/share/large.bin", {}, 200, LENGTH, LENGTH,
     lambda body: body == LARGE),
    ("listing", "/share/dir/", {}, 200, CHUNKED, CLOSE,
     lambda body: b"inner.txt" in body),
    ("archive", "/share/zip?zipPath=/dir&zipName=dir", {}, 200, CHUNKED, CLOSE,
     lambda body: zipfile.ZipFile(io.BytesIO(body)).read("inner.txt") == b"inside"),
    ("not modified", "/share/small.txt", {"If-Modified-Since": MODIFIED_TEXT}, 304, NONE, NONE,
     lambda body: body == b""),
    ("precondition failed", "/share/small.txt",
     {"If-Unmodified-Since": "Sat, 01 Jan 2000 00:00:00 GMT"}, 412, LENGTH, LENGTH, None),
    ("range not satisfiable", "/share/small.txt", {"Range": "bytes=100-"}, 416, LENGTH, LENGTH,
     lambda body: body.startswith(b"invalid range")),
    ("clean-path redirect", "/share//small.txt", {}, 301, LENGTH, LENGTH,
     lambda body: b"/share/small.txt" in body),
    ("into-prefix redirect", "/elsewhere/x", {}, 302, LENGTH, LENGTH,
     lambda body: b"/share/" in body),
]

# The reason phrase of each status in the table, as RFC 9110 names it.
REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 304: "Not Modified",
           412: "Precondition Failed", 416: "Range Not Satisfiable"}

# Request versions with the connection option each sends, and whether that asks the
# connection to persist.
CONNECTIONS = [
    ("HTTP/1.1", None, True),
    ("HTTP/1.1", "close", False),
    ("HTTP/1.0", None, False),
    ("HTTP/1.0", "keep-alive", True),
]

TIMEOUT = 10


class Transports:
    """Plain HTTP and HTTPS (a certificate of a throw-away CA) for the same tables."""

    def __init__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tarnu-framing-"))
        self.ca = TestCA(self.tmp / "ca")
        self.cert, self.key = self.ca.issue("server", serial=0x2001)
        self.context = self.ca.client_context()

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def each(self):
        """(name, extra server options) for each transport."""
        yield "http", []
        yield "https", ["-tls-cert", str(self.cert), "-tls-key", str(self.key)]

    def connect(self, s):
        sock = socket.create_connection(("127.0.0.1", s.port), timeout=TIMEOUT)
        if "-tls-cert" in s.args:
            sock = self.context.wrap_socket(sock, server_hostname="localhost")
        return sock


class Reader:
    """Reads a response from a socket exactly as its framing says, nothing further."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        data = self.sock.recv(1 << 16)
        self.buf += data
        return bool(data)

    def until(self, mark):
        while mark not in self.buf:
            if not self._more():
                raise AssertionError(f"connection closed before {mark!r}; got {self.buf[:200]!r}")
        at = self.buf.index(mark) + len(mark)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            if not self._more():
                raise AssertionError(f"connection closed after {len(self.buf)} of {n} bytes")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def to_end(self):
        """Everything until the server closes; fails when it keeps the connection open."""
        try:
            while self._more():
                pass
        except socket.timeout:
            raise AssertionError(f"the server kept the connection open for {TIMEOUT} s") from None
        out, self.buf = self.buf, b""
        return out

    def head(self):
        lines = self.until(b"\r\n\r\n").decode("latin-1").split("\r\n")[:-2]
        version, status, self.reason = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return version, int(status), headers

    def chunked(self):
        body = b""
        while True:
            size = int(self.until(b"\r\n").split(b";")[0].strip(), 16)
            if size == 0:
                break
            body += self.exactly(size)
            if self.exactly(2) != b"\r\n":
                raise AssertionError("chunk not followed by CRLF")
        while self.until(b"\r\n") != b"\r\n":  # trailer fields
            pass
        return body


class OverBothTransports(unittest.TestCase):
    """A test class whose tables run over plain HTTP and HTTPS (self.transports)."""

    @classmethod
    def setUpClass(cls):
        cls.transports = Transports()

    @classmethod
    def tearDownClass(cls):
        cls.transports.close()


def tokens(headers, name):
    return {t.strip().lower() for v in headers.get(name, []) for t in v.split(",") if t.strip()}


def request(version, method, target, headers, connection):
    lines = [f"{method} {target} {version}", "Host: 127.0.0.1"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    if connection:
        lines.append(f"Connection: {connection}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def framing_of(headers):
    if "transfer-encoding" in headers:
        return CHUNKED
    if "content-length" in headers:
        return LENGTH
    return CLOSE


class Framing(OverBothTransports):
    def test_every_kind_of_answer_is_framed_for_the_client_and_leaves_the_connection_right(self):
        for transport, args in self.transports.each():
            with self.subTest(transport=transport):
                self.every_kind_of_answer(args)

    def every_kind_of_answer(self, args):
        files = {"small.txt": SMALL, "large.bin": LARGE, "dir/inner.txt": "inside"}
        with Server(files=files, prefix="/share/", args=args) as s:
            os.utime(s.root / "small.txt", (MODIFIED, MODIFIED))
            get_length = {}  # Content-Length of each GET answer, which HEAD must repeat
            for name, target, extra, status, framing11, framing10, check in CASES:
                for method in ("GET", "HEAD"):
                    for version, connection, persist in CONNECTIONS:
                        with self.subTest(case=name, method=method, version=version,
                                          connection=connection):
                            framing = framing11 if version == "HTTP/1.1" else framing10
                            length = self.exchange(s, version, method, target, extra,
                                                   connection, status, framing, persist, check)
                            key = (name, version)
                            if method == "GET":
                                get_length[key] = length
                            elif key in get_length:
                                self.assertEqual(length, get_length[key],
                                                 "HEAD announces another length than GET")

    def exchange(self, s, version, method, target, extra, connection, status, framing,
                 persist, check):
        """One request and its answer on a new connection, then the connection's fate.
        Returns the Content-Length the answer announced."""
        with self.transports.connect(s) as sock:
            sock.sendall(request(version, method, target, extra, connection))
            reader = Reader(sock)
            got_version, got_status, headers = reader.head()
            self.assertEqual((got_version, got_status), ("HTTP/1.1", status))
            self.assertEqual(reader.reason, REASONS[status])
            self.assertFalse("transfer-encoding" in headers and "content-length" in headers,
                             headers)
            if "transfer-encoding" in headers:
                self.assertEqual(headers["transfer-encoding"], ["chunked"])
                self.assertEqual(version, "HTTP/1.1", "chunked answer to an HTTP/1.0 client")
            if framing == NONE:
                self.assertNotIn("transfer-encoding", headers)
            else:
                self.assertEqual(framing_of(headers), framing, headers)
            # A close-delimited body ends the connection, whatever the client asked.
            persists = persist and not (framing == CLOSE and method == "GET")

            if method == "HEAD" or framing == NONE:
                body = b""
            elif framing == LENGTH:
                body = reader.exactly(int(headers["content-length"][0]))
            elif framing == CHUNKED:
                body = reader.chunked()
            else:
                body = reader.to_end()
            if check and method == "GET":
                self.assertTrue(check(body), body[:200])

            connection_options = tokens(headers, "connection")
            if persists:
                # An HTTP/1.0 client keeps the connection only when told so.
                if version == "HTTP/1.0":
                    self.assertIn("keep-alive", connection_options, headers)
                self.assertNotIn("close", connection_options, headers)
                # Nothing further may come before the answer to the next request.
                sock.sendall(request(version, "GET", "/share/small.txt", {}, connection))
                next_version, next_status, next_headers = reader.head()
                self.assertEqual((next_version, next_status), ("HTTP/1.1", 200),
                                 "the connection did not take a second request")
                self.assertEqual(reader.exactly(int(next_headers["content-length"][0])), SMALL)
            else:
                if version == "HTTP/1.1":
                    self.assertIn("close", connection_options, headers)
                self.assertNotIn("keep-alive", connection_options, headers)
                self.assertEqual(reader.to_end(), b"", "bytes after the end of the answer")
            lengths = headers.get("content-length")
            return lengths[0] if lengths else None


# A request hidden in the body of another: a front end that reads the outer request's framing
# one way forwards it all as one body; a server that reads it another way would take the
# hidden request as the next one and remove the file.
HIDDEN_BODY = b'{"call":"rm","args":["/victim.txt"]}'
HIDDEN = (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
          b"Content-Length: %d\r\n\r\n%s" % (len(HIDDEN_BODY), HIDDEN_BODY))
OUTER_BODY = b'{"call":"mkdirp","args":["/outer"]}'


def chunked_body(data):
    return b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)


# name, request line version, framing header lines, body after the head, status (None: the
# body's framing holds, the outer call runs and the hidden request is served as the next one)
SMUGGLING = [
    ("gzip", "HTTP/1.1", ["Transfer-Encoding: gzip"], HIDDEN, 400),
    ("xchunked", "HTTP/1.1", ["Transfer-Encoding: xchunked"], HIDDEN, 400),
    ("chunked then identity", "HTTP/1.1", ["Transfer-Encoding: chunked, identity"], HIDDEN, 400),
    ("chunked twice", "HTTP/1.1", ["Transfer-Encoding: chunked, chunked"],
     chunked_body(OUTER_BODY) + HIDDEN, 400),
    ("chunked with a parameter", "HTTP/1.1", ["Transfer-Encoding: chunked;x=1"], HIDDEN, 400),
    ("no coding", "HTTP/1.1", ["Transfer-Encoding: ,"], HIDDEN, 400),
    ("chunked line, then identity line", "HTTP/1.1",
     ["Transfer-Encoding: chunked", "Transfer-Encoding: identity"], HIDDEN, 400),
    ("length and chunked", "HTTP/1.1",
     ["Content-Length: %d" % len(OUTER_BODY), "Transfer-Encoding: chunked"],
     OUTER_BODY + HIDDEN, 400),
    ("chunked and length", "HTTP/1.1",
     ["Transfer-Encoding: chunked", "Content-Length: %d" % len(OUTER_BODY)],
     chunked_body(OUTER_BODY) + HIDDEN, 400),
    ("gzip and length", "HTTP/1.1",
     ["Transfer-Encoding: gzip", "Content-Length: %d" % len(OUTER_BODY)],
     OUTER_BODY + HIDDEN, 400),
    ("space before the colon", "HTTP/1.1", ["Transfer-Encoding : chunked"],
     chunked_body(OUTER_BODY) + HIDDEN, 400),
    ("chunked to an HTTP/1.0 server", "HTTP/1.0",
     ["Transfer-Encoding: chunked", "Connection: keep-alive"],
     chunked_body(OUTER_BODY) + HIDDEN, 400),
    # Chunked last, after a coding this server does not decode.
    ("gzip then chunked", "HTTP/1.1", ["Transfer-Encoding: gzip, chunked"],
     chunked_body(OUTER_BODY) + HIDDEN, 501),
    ("identity line, then chunked line", "HTTP/1.1",
     ["Transfer-Encoding: identity", "Transfer-Encoding: chunked"],
     chunked_body(OUTER_BODY) + HIDDEN, 501),
    # Sound framing: the outer body is read as a body, and what follows it is the next request.
    ("chunked", "HTTP/1.1", ["Transfer-Encoding: chunked"], chunked_body(OUTER_BODY) + HIDDEN,
     None),
    ("Chunked in capitals", "HTTP/1.1", ["Transfer-Encoding: Chunked"],
     chunked_body(OUTER_BODY) + HIDDEN, None),
    ("length", "HTTP/1.1", ["Content-Length: %d" % len(OUTER_BODY)], OUTER_BODY + HIDDEN, None),
]


def read_to_close(reader):
    """What comes before the server closes; a reset after the answer counts as the close."""
    try:
        return reader.to_end()
    except ConnectionResetError:
        out, reader.buf = reader.buf, b""
        return out


class RequestFraming(OverBothTransports):
    def test_a_body_framed_other_than_by_a_final_chunked_ends_the_connection_unread(self):
        reasons = {400: "Bad Request", 501: "Not Implemented"}
        for (transport, args), (name, version, framing, body, status) in (
                (t, case) for t in self.transports.each() for case in SMUGGLING):
            with self.subTest(transport=transport, case=name), \
                    Server(files={"victim.txt": "keep"}, args=args) as s:
                head = [f"POST /rpc {version}", "Host: 127.0.0.1",
                        "Content-Type: text/plain"] + framing
                with self.transports.connect(s) as sock:
                    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
                    reader = Reader(sock)
                    got_version, got_status, headers = reader.head()
                    if status is None:
                        self.assertEqual(got_status, 200)
                        self.assertEqual(reader.exactly(int(headers["content-length"][0])), b"ok")
                        _, next_status, _ = reader.head()
                        self.assertEqual(next_status, 200, "the next request was not served")
                        self.assertTrue((s.root / "outer").is_dir())
                        self.assertFalse((s.root / "victim.txt").exists())
                        continue
                    self.assertEqual((got_status, reader.reason), (status, reasons[status]))
                    self.assertIn("close", tokens(headers, "connection"))
                    answer = reader.exactly(int(headers["content-length"][0]))
                    self.assertTrue(answer.startswith(f"{status} ".encode()), answer)
                    if not args:
                        sock.shutdown(socket.SHUT_WR)  # a TLS socket has no half-close
                    self.assertEqual(read_to_close(reader), b"", "a second answer came")
                self.assertEqual((s.root / "victim.txt").read_text(), "keep")
                self.assertFalse((s.root / "outer").exists())


if __name__ == "__main__":
    unittest.main()
