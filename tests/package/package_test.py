"""The Debian package as scripts/package.sh builds it from the tracked files: what the .deb
holds, its version against CMake's, the program inside it, lintian's verdict and the exposure of
the installed unit. Skipped, with the reason, where the packaging tools are missing.

    python3 -m unittest -v package_test        (in tests/package; builds for minutes)
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
VERSION = re.search(r"^project\(tarnu VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text(),
                    re.M).group(1)
BUILD_DEADLINE = 3600  # a cold build on a loaded two-core machine


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("dpkg-buildpackage", "dh", "dpkg-checkbuilddeps", "git")
                   if not shutil.which(t)]
        if missing:
            raise unittest.SkipTest(f"not installed: {', '.join(missing)} (Debian's dpkg-dev, "
                                    f"debhelper, git): the package is not built")
        deps = subprocess.run(["dpkg-checkbuilddeps"], cwd=REPO, capture_output=True)
        if deps.returncode != 0:
            raise unittest.SkipTest("build dependencies missing: " + deps.stderr.decode().strip())
        cls.tmp = tempfile.TemporaryDirectory(prefix="tarnu-package-test-")
        out = Path(cls.tmp.name)
        r = subprocess.run(["bash", str(REPO / "scripts" / "package.sh"), "-o", str(out)],
                           capture_output=True, timeout=BUILD_DEADLINE,
                           env={**os.environ, "TARNU_PACKAGE_LINT": "0"})
        cls.build_output = (r.stdout + r.stderr).decode("utf-8", "replace")
        if r.returncode != 0:
            cls.tmp.cleanup()
            raise AssertionError("scripts/package.sh failed:\n" + cls.build_output[-6000:])
        cls.debs = sorted(out.glob("tarnu_*.deb"))
        cls.changes = sorted(out.glob("tarnu_*.changes"))
        cls.tree = out / "tree"
        if len(cls.debs) == 1:
            subprocess.run(["dpkg-deb", "-x", str(cls.debs[0]), str(cls.tree)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def deb(self):
        self.assertEqual(len(self.debs), 1, self.debs)
        return str(self.debs[0])

    def test_holds_the_program_manual_units_and_user_and_nothing_outside_its_places(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb()], capture_output=True, check=True)
        paths = {line.split()[5] for line in listing.stdout.decode().splitlines()}
        for wanted in ("./usr/bin/tarnu", "./usr/share/man/man1/tarnu.1.gz",
                       "./lib/systemd/system/tarnu@.service", "./lib/systemd/system/tarnu@.socket",
                       "./usr/lib/sysusers.d/tarnu.conf", "./etc/tarnu/",
                       "./usr/share/doc/tarnu/examples/example.conf",
                       "./usr/share/doc/tarnu/copyright", "./usr/share/doc/tarnu/changelog.gz"):
            with self.subTest(wanted):
                self.assertIn(wanted, paths)
        folders = {"./", "./etc/", "./lib/", "./lib/systemd/", "./usr/", "./usr/lib/"}
        places = ("./usr/bin/", "./usr/share/", "./lib/systemd/system/", "./usr/lib/sysusers.d/",
                  "./etc/tarnu/")
        self.assertEqual([p for p in paths if p not in folders and not p.startswith(places)], [])
        self.assertFalse([p for p in paths if p.startswith(("./srv", "./usr/local", "./home"))])

    def test_carries_cmakes_version_and_its_dependencies(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.deb(), "Package", "Version", "Depends"],
                                capture_output=True, check=True).stdout.decode()
        self.assertIn("Package: tarnu\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for needed in ("libc6", "libssl3", "libcrypt1", "zlib1g", "procps"):
            with self.subTest(needed):
                self.assertRegex(depends, rf"(^|, ){needed}\b")

    def test_program_prints_its_version(self):
        r = subprocess.run([str(self.tree / "usr" / "bin" / "tarnu"), "--version"],
                           capture_output=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout.decode()), (0, f"tarnu {VERSION}\n"))

    def test_manual_page_names_the_version(self):
        r = subprocess.run(["zcat", str(self.tree / "usr/share/man/man1/tarnu.1.gz")],
                           capture_output=True, check=True)
        self.assertIsNotNone(re.search(rf'^\.TH TARNU 1 \S+ "tarnu {re.escape(VERSION)}"',
                                       r.stdout.decode(), re.M), r.stdout.decode()[:300])

    def test_lintian_reports_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        self.assertEqual(len(self.changes), 1, self.changes)
        r = subprocess.run(["lintian", "--display-info", str(self.changes[0])],
                           capture_output=True, timeout=600)
        out = r.stdout.decode() + r.stderr.decode()
        print(out or "lintian: no tags")
        self.assertEqual([l for l in out.splitlines() if re.match(r"^[EW]: ", l)], [])
        self.assertEqual(r.returncode, 0, out)

    def test_installed_unit_rates_an_exposure_of_two_or_lower(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian's systemd package)")
        with tempfile.TemporaryDirectory() as tmp:
            instance = Path(tmp) / "tarnu@music.service"
            shutil.copy(self.tree / "lib/systemd/system/tarnu@.service", instance)
            r = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(instance)],
                               capture_output=True, timeout=60)
        level = re.search(r"Overall exposure level for tarnu@music\.service: ([0-9.]+) OK",
                          r.stdout.decode())
        self.assertIsNotNone(level, r.stdout.decode() + r.stderr.decode())
        self.assertLessEqual(float(level.group(1)), 2.0)


if __name__ == "__main__":
    unittest.main()
