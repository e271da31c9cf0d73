"""What the load and fault tests share: their scale, a small asyncio HTTP/1.1 client that can
stop anywhere, request bodies, and what the kernel tells about the server process.

TARNU_STRESS=long (bench/load.sh sets it) runs the long versions; the default is the short one
that ctest runs.
"""

import asyncio
import hashlib
import io
import os
import re
import resource
import socket
import struct
import time
import uuid
import zipfile

LONG = os.environ.get("TARNU_STRESS") == "long"


def scale(short, long):
    return long if LONG else short


# -- the server process, as the kernel sees it ---------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for_fds(pid, at_most, timeout=10.0):
    """Waits until the process holds at most `at_most` descriptors; returns the last count."""
    deadline = time.time() + timeout
    while True:
        n = fd_count(pid)
        if n <= at_most or time.time() > deadline:
            return n
        time.sleep(0.05)


def raise_nofile(wanted):
    """Raises this process's descriptor limit (the server, started afterwards, inherits it);
    returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(max(soft, wanted), hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return target


# -- log ------------------------------------------------------------------------------------------

LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S.*)$")


def log_messages(server):
    """The log's messages (date and time removed); fails on a line that is not whole."""
    messages = []
    for line in server.log_lines():
        m = LINE.match(line)
        if not m:
            raise AssertionError(f"log line not whole or interleaved: {line!r}")
        messages.append(m.group(1))
    return messages


# -- bodies ---------------------------------------------------------------------------------------

def multipart(content, name="file", filename="upload.bin"):
    """A multipart/form-data body with one file part; returns (content type, body)."""
    boundary = "----tarnu" + uuid.uuid4().hex
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
            f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", head + content + tail


def pattern(seed, size):
    """Reproducible, incompressible bytes."""
    out = bytearray()
    block = seed.encode()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(block + counter.to_bytes(8, "little")).digest()
        counter += 1
    return bytes(out[:size])


def zip_entries(data):
    """Reads a whole archive with Python's reader, checking every CRC: {name: bytes}."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        bad = z.testzip()
        if bad is not None:
            raise AssertionError(f"bad CRC in archive entry {bad}")
        return {info.filename: z.read(info) for info in z.infolist()}


# -- a client that can stop anywhere --------------------------------------------------------------

class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower(), [None])[0]


def request_bytes(method, path, headers=None, body=b""):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    headers = dict(headers or {})
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k in headers):
        headers["Content-Length"] = str(len(body))
    lines += [f"{k}: {v}" for k, v in headers.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if line:
            k, v = line.split(":", 1)
            headers.setdefault(k.strip().lower(), []).append(v.strip())
    return status, headers


async def read_body(reader, method, status, headers, limit=None):
    """The body as framed by the headers; with `limit`, stops after that many bytes."""
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return b""
    if "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
        out = bytearray()
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                return bytes(out)
            out += await reader.readexactly(size)
            await reader.readexactly(2)
            if limit is not None and len(out) >= limit:
                return bytes(out)
    if "content-length" in headers:
        n = int(headers["content-length"][0])
        if limit is not None:
            n = min(n, limit)
        return await reader.readexactly(n)
    return await reader.read(-1 if limit is None else limit)


def loopback_source(i):
    """The loopback address of client number `i` (up to 62,500): the server gives each address
    a bounded share of its connections and pools, so clients that stand for many machines come
    from as many addresses."""
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


class Client:
    """One keep-alive connection, from the loopback address `source` when given."""

    def __init__(self, port, source=None):
        self.port = port
        self.source = source
        self.reader = self.writer = None

    async def open(self):
        local = (self.source, 0) if self.source else None
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port, limit=1 << 20,
                                                                 local_addr=local)
        return self

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def request(self, method, path, headers=None, body=b""):
        await self.send(request_bytes(method, path, headers, body))
        status, hdrs = await read_head(self.reader)
        return Response(status, hdrs, await read_body(self.reader, method, status, hdrs))

    def abort(self):
        """Vanishes: the kernel answers further data with a reset."""
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()

    async def close(self):
        if self.writer:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, OSError):
                pass
