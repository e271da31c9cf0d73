"""Who may change the share, one table: read-only mode, a read-only account, an account that
may write and no accounts at all, against the calls, the upload, "OPTIONS *", OPTIONS of each
route and the page's read-only flag. Whatever is refused changes nothing on disk."""

import json
import os
import re
import unittest

from auth_test import ALICE, READER, accounts_file, basic
from harness import Server

BOUNDARY = "----tarnuReadOnly"
READS = "GET, HEAD, OPTIONS"
CHANGES = "POST, OPTIONS"
# Addresses of the share also speak WebDAV: what each may do, read-only and not.
DAV_READS = "OPTIONS, GET, HEAD, PROPFIND"
DAV_FOLDER = DAV_READS + ", PROPPATCH, DELETE, COPY, MOVE, LOCK, UNLOCK"
DAV_FILE = DAV_READS + ", PUT, PROPPATCH, DELETE, COPY, MOVE, LOCK, UNLOCK"


def upload_body(name):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\n\r\ncontent\r\n--{BOUNDARY}--\r\n").encode()


def page_read_only(body):
    m = re.search(rb"window\.ro = (true|false);", body)
    if not m:
        raise AssertionError("the page sets no window.ro")
    return m.group(1) == b"true"


class ReadOnlyPolicy(unittest.TestCase):
    def test_modes_by_requests(self):
        # mode: (server arguments, Authorization, may change, the answers of a refused change)
        modes = {
            "no accounts": ([], None, True, None),
            "read-write account": (["-auth"], basic(*ALICE), True, None),
            "read-only mode": (["-ro"], None, False, (405, {"allow": [READS]})),
            "read-only account": (["-auth"], basic(*READER), False, (403, {})),
        }
        for mode, (args, authorization, may_change, refusal) in modes.items():
            if args == ["-auth"]:
                args = ["-auth", str(accounts_file(self))]
            with self.subTest(mode=mode), Server(files={"a.txt": "A", "sub/b.txt": "B"},
                                                 args=args) as s:
                headers = {"Authorization": authorization} if authorization else {}

                def ask(method, path, extra=None, body=None):
                    return s.request(method, path, headers=dict(headers, **(extra or {})),
                                     body=body)

                # The calls and the upload: done, or refused with nothing changed.
                status, hdrs, _ = ask("POST", "/rpc", {"Content-Type": "application/json"},
                                      json.dumps({"call": "mkdirp", "args": ["/made"]}).encode())
                status2, hdrs2, _ = ask("POST", "/post", {
                    "Content-Type": f"multipart/form-data; boundary={BOUNDARY}",
                    "tarnu-path": "/up.txt"}, upload_body("up.txt"))
                if may_change:
                    self.assertEqual((status, status2), (200, 200))
                    self.assertTrue((s.root / "made").is_dir())
                    self.assertTrue((s.root / "up.txt").is_file())
                else:
                    for got, got_headers in ((status, hdrs), (status2, hdrs2)):
                        self.assertEqual(got, refusal[0])
                        for name, value in refusal[1].items():
                            self.assertEqual(got_headers.get(name), value, name)
                    self.assertEqual(sorted(os.listdir(s.root)), ["a.txt", "sub"])

                # OPTIONS of the server and of each route.
                status, hdrs, _ = ask("OPTIONS", "*")
                self.assertEqual((status, hdrs["allow"]),
                                 (204, ["GET, HEAD, POST, OPTIONS" if may_change else READS]))
                status, hdrs, _ = ask("OPTIONS", "/zip")
                self.assertEqual((status, hdrs["allow"]), (204, [READS]))
                for path, allowed in (("/sub/", DAV_FOLDER), ("/a.txt", DAV_FILE)):
                    status, hdrs, _ = ask("OPTIONS", path)
                    self.assertEqual((path, status, hdrs["allow"]),
                                     (path, 200, [allowed if may_change else DAV_READS]))
                for path in ("/rpc", "/post"):
                    status, hdrs, _ = ask("OPTIONS", path)
                    if may_change:
                        self.assertEqual((path, status, hdrs["allow"]), (path, 204, [CHANGES]))
                    elif mode == "read-only mode":
                        # no such route: an address of the share like any other
                        self.assertEqual((path, status, hdrs["allow"]), (path, 200, [DAV_READS]))
                    else:
                        # the route is there, and refused to this account whatever the method
                        self.assertEqual((path, status), (path, 403))

                # The page's read-only flag.
                status, _, body = ask("GET", "/")
                self.assertEqual(status, 200)
                self.assertIs(page_read_only(body), not may_change)


if __name__ == "__main__":
    unittest.main()
