"""The README's first command, run as a user would: scripts/run.sh (set-up, release build, start)
with a free port and a temporary folder. Fetches a file and the listing, then stops the server.

    python3 tests/first_command.py

scripts/test.sh runs it after the suites, so a first command that cannot build or serve fails
the test command. The build inside may take minutes; everything after it has a short deadline.
"""

import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BUILD_DEADLINE = 1800  # set-up and a cold release build on a slow machine
DEADLINE = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fail(message, log_path=None):
    if log_path and log_path.exists():
        sys.stderr.write(log_path.read_text(errors="replace")[-6000:])
    sys.exit(f"first command: {message}")


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type") or "", resp.read()
    finally:
        conn.close()


def main():
    with tempfile.TemporaryDirectory(prefix="tarnu-first-") as tmp:
        tmp = Path(tmp)
        share = tmp / "share"
        (share / "docs").mkdir(parents=True)
        content = os.urandom(3000) + "café ✓\n".encode()
        (share / "hello.txt").write_bytes(content)
        log_path = tmp / "run.log"
        port = free_port()
        cmd = ["bash", str(REPO / "scripts" / "run.sh"), "-p", str(port), str(share)]
        print("$ " + " ".join(cmd), flush=True)
        with open(log_path, "wb") as log:
            # Its own process group, so that a failure before the server starts also ends the
            # build it runs.
            proc = subprocess.Popen(cmd, cwd=tmp, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        try:
            started = time.monotonic()
            while True:
                if proc.poll() is not None:
                    fail(f"scripts/run.sh exited with {proc.returncode} before serving", log_path)
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    pass
                if time.monotonic() - started > BUILD_DEADLINE:
                    fail(f"nothing listens on port {port} after {BUILD_DEADLINE} s", log_path)
                time.sleep(0.1)
            print(f"serving after {time.monotonic() - started:.0f} s", flush=True)

            status, _, body = get(port, "/hello.txt")
            if status != 200 or body != content:
                fail(f"GET /hello.txt answered {status} with {len(body)} bytes, "
                     f"not the file's {len(content)}", log_path)
            status, ctype, body = get(port, "/")
            if status != 200 or not ctype.startswith("text/html") or b"hello.txt" not in body \
                    or b"docs" not in body:
                fail(f"GET / answered {status} ({ctype}) without the folder's entries", log_path)
            print("fetched a file and the listing", flush=True)

            # scripts/run.sh ends by exec'ing the server, so its process is the server's.
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(DEADLINE)
            except subprocess.TimeoutExpired:
                fail(f"the server did not stop within {DEADLINE} s of SIGTERM", log_path)
            print("stopped", flush=True)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


if __name__ == "__main__":
    main()
