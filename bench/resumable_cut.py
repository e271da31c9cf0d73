"""Cuts a resumable upload in the middle of an append and resumes it: prints the bytes that
had left the client but had to be sent again (those the server's offset does not count), after
checking that the resumed upload is whole. Arguments: PORT SOURCE TARGET [UNACKNOWLEDGED]: the
last, a file to write the bytes of the cut append that had left the client (none of which was
acknowledged) into, the most that may have to be sent again."""

import os
import socket
import time
import sys


def answer(sock):
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed before the answer")
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
        if status >= 200:
            return status, headers


def request(port, head, body_from=None):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(head.encode())
        if body_from:
            path, offset = body_from
            with open(path, "rb") as f:
                f.seek(offset)
                while chunk := f.read(1 << 20):
                    sock.sendall(chunk)
        return answer(sock)


def main():
    port, source, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    size = os.path.getsize(source)
    name = "/" + os.path.basename(target)
    version = "Upload-Draft-Interop-Version: 10\r\n"
    status, headers = request(port, f"POST {name} HTTP/1.1\r\nHost: 127.0.0.1\r\n{version}"
                                    f"Upload-Complete: ?0\r\nUpload-Length: {size}\r\n"
                                    "Content-Length: 0\r\n\r\n")
    where = headers["location"]
    # One append of the whole file, cut when half of it has left.
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(f"PATCH {where} HTTP/1.1\r\nHost: 127.0.0.1\r\n{version}Upload-Complete: ?1\r\n"
                 f"Upload-Offset: 0\r\nContent-Type: application/partial-upload\r\n"
                 f"Content-Length: {size}\r\n\r\n".encode())
    sent = 0
    with open(source, "rb") as f:
        while sent < size // 2:
            chunk = f.read(min(1 << 20, size // 2 - sent))
            sock.sendall(chunk)
            sent += len(chunk)
    sock.shutdown(socket.SHUT_RDWR)
    sock.close()
    # As the page does: ask for the offset after its first pause (250 ms), then send the rest.
    # An offset asked for at once ends the cut request before the server has read what the
    # kernel still holds for it, and those bytes are sent again.
    time.sleep(0.25)
    status, headers = request(port, f"HEAD {where} HTTP/1.1\r\nHost: 127.0.0.1\r\n{version}\r\n")
    offset = int(headers["upload-offset"])
    status, headers = request(port, f"PATCH {where} HTTP/1.1\r\nHost: 127.0.0.1\r\n{version}"
                                    f"Upload-Complete: ?1\r\nUpload-Offset: {offset}\r\n"
                                    "Content-Type: application/partial-upload\r\n"
                                    f"Content-Length: {size - offset}\r\n\r\n",
                              (source, offset))
    if status not in (201, 204):
        raise SystemExit(f"the resumed append was answered {status}")
    with open(source, "rb") as a, open(target, "rb") as b:
        while True:
            x, y = a.read(1 << 20), b.read(1 << 20)
            if x != y:
                raise SystemExit("the resumed upload differs from the source")
            if not x:
                break
    if len(sys.argv) > 4:
        with open(sys.argv[4], "w") as f:
            print(sent, file=f)
    print(sent - offset)


if __name__ == "__main__":
    main()
