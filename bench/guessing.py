"""Sends a burst of wrong passwords from one loopback address and, while it runs, times another
address's rm and archive and a fresh address's first sign-in. Prints one line of figures:

    burst=300 checked=N turned_away=N burst_s=S rm_ms=M archive_ms=M signin_ms=M

Usage: guessing.py PORT SHARE NAME PASSWORD [BURST]"""

import base64
import http.client
import json
import socket
import sys
import threading
import time

port, share, name, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
count = int(sys.argv[5]) if len(sys.argv) > 5 else 300


def basic(user, secret):
    return "Basic " + base64.b64encode(f"{user}:{secret}".encode()).decode()


def request(source, method, path, authorization, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300, source_address=(source, 0))
    try:
        start = time.perf_counter()
        headers = {"Authorization": authorization}
        if body is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        return r.status, data, time.perf_counter() - start
    finally:
        c.close()


def burst(statuses):
    socks = [socket.create_connection(("127.0.0.1", port), timeout=300,
                                      source_address=("127.0.20.1", 0)) for _ in range(count)]
    for i, s in enumerate(socks):
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  f"Authorization: {basic(name, f'guess {i}')}\r\n\r\n".encode())
    for s in socks:
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        s.close()
        statuses.append(int(data.split()[1]) if data else 0)


right = basic(name, password)
# The other user signed in before the burst, as a user at work would have.
assert request("127.0.20.2", "GET", "/", right)[0] == 200
statuses = []
started = time.perf_counter()
sender = threading.Thread(target=burst, args=(statuses,))
sender.start()
time.sleep(0.2)  # the burst is under way
status, body, rm = request("127.0.20.2", "POST", "/rpc", right,
                           json.dumps({"call": "rm", "args": ["/victim.txt"]}).encode())
assert (status, body) == (200, b"ok"), (status, body)
status, body, archive = request("127.0.20.2", "GET", "/zip?zipPath=/pack&zipName=p", right)
assert status == 200 and body.startswith(b"PK"), status
status, _, signin = request("127.0.20.3", "GET", "/", right)
assert status == 200, status
sender.join()
took = time.perf_counter() - started
print(f"burst={count} checked={statuses.count(401)} turned_away={statuses.count(429)} "
      f"burst_s={took:.1f} rm_ms={rm * 1e3:.0f} archive_ms={archive * 1e3:.0f} "
      f"signin_ms={signin * 1e3:.0f}")
