"""What the package ships beside the binary, checked against the binary and the service
manager's own tools: the manual page documents every option the program lists; the unit's
sandbox rates an exposure of 2.0 or lower; the service's command line, expanded from the example
config file as the service manager expands it, starts a server on the instance's folder."""

import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import BIN, DEADLINE, free_port, run_binary, wait_until

REPO = Path(__file__).resolve().parents[2]
UNIT = REPO / "debian" / "tarnu@.service"
MANUAL = REPO / "doc" / "tarnu.1.in"
EXAMPLE = REPO / "doc" / "example.conf"
# Documented before the program has it: the clean-shutdown deadline lands on its own.
NOT_YET_LISTED = {"shutdown-timeout"}


def unit_settings(text):
    """[(key, value)] of a unit file's lines, in order, comments left out."""
    pairs = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")):
            key, _, value = line.partition("=")
            pairs.append((key, value))
    return pairs


def environment_file(text):
    """The variables of an environment file: KEY=value lines, comments left out."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            env[key] = value
    return env


def expand(command, env):
    """A unit's command line as the service manager expands it: "$NAME" alone as a word gives
    the value split at white space (no word when empty), "${NAME}" exactly one word."""
    words = []
    for word in command.split():
        if re.fullmatch(r"\$\{\w+\}", word):
            words.append(env.get(word[2:-1], ""))
        elif re.fullmatch(r"\$\w+", word):
            words.extend(env.get(word[1:], "").split())
        else:
            words.append(word)
    return words


class ManualTest(unittest.TestCase):
    def test_documents_every_option_the_program_lists_and_no_other(self):
        listed = set(re.findall(r"^  -([\w-]+)", run_binary(["-help"]).stderr.decode(), re.M))
        self.assertIn("auth", listed)  # the listing was read
        documented = set(re.findall(r'^\.(?:B|BI) \\-([\w\\-]+)', MANUAL.read_text(), re.M))
        documented = {name.replace("\\-", "-") for name in documented}
        self.assertEqual(listed - documented, set(), "options missing from the manual page")
        self.assertEqual(documented - listed - {"help", "version"} - NOT_YET_LISTED, set(),
                         "options the program does not list")

    def test_formats_without_warnings(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            page = Path(tmp) / "tarnu.1"
            page.write_text(MANUAL.read_text().replace("@PROJECT_VERSION@", "0.0.0"))
            r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                               capture_output=True, env={"MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), "")
        self.assertIn("-shutdown-timeout", r.stdout.decode())


class UnitTest(unittest.TestCase):
    def test_sandbox_exposure_is_at_most_two(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (Debian's systemd package)")
        with tempfile.TemporaryDirectory() as tmp:
            instance = Path(tmp) / "tarnu@music.service"
            instance.write_text(UNIT.read_text())
            r = subprocess.run(["systemd-analyze", "security", "--offline=yes", str(instance)],
                               capture_output=True, timeout=60)
        out = r.stdout.decode()
        print(out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        level = re.search(r"Overall exposure level for tarnu@music\.service: ([0-9.]+) (\w+)", out)
        self.assertIsNotNone(level, out)
        self.assertLessEqual(float(level.group(1)), 2.0)
        self.assertEqual(level.group(2), "OK")
        # The settings asked of the unit, each rated as passed.
        for setting in ("ProtectSystem=", "ProtectHome=", "PrivateTmp=", "NoNewPrivileges=",
                        "SystemCallFilter=~@privileged", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
                        "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)",
                        "RestrictAddressFamilies=~AF_UNIX", "RestrictAddressFamilies=~AF_PACKET",
                        "User=/DynamicUser="):
            with self.subTest(setting=setting):
                self.assertRegex(out, r"✓ " + re.escape(setting) + r"\s")

    def test_writable_path_is_the_default_folder_alone(self):
        settings = unit_settings(UNIT.read_text())
        env = dict(v.split("=", 1) for k, v in settings if k == "Environment")
        writable = [v for k, v in settings if k in ("ReadWritePaths", "StateDirectory",
                                                    "CacheDirectory", "LogsDirectory")]
        self.assertEqual(writable, [env["TARNU_FOLDER"]])
        self.assertIn(("ProtectSystem", "strict"), settings)
        self.assertIn(("CapabilityBoundingSet", ""), settings)

    def test_runs_as_the_user_the_package_creates(self):
        sysusers = (REPO / "debian" / "tarnu.sysusers").read_text()
        users = [line.split()[1] for line in sysusers.splitlines()
                 if line.strip() and not line.startswith("#") and line.split()[0] == "u"]
        settings = dict(unit_settings(UNIT.read_text()))
        self.assertEqual(users, [settings["User"]])

    def test_command_line_from_the_example_config_serves_the_folder(self):
        settings = unit_settings(UNIT.read_text())
        exec_start = dict(settings)["ExecStart"]
        env = {}
        for key, value in settings:
            if key == "Environment":
                name, _, val = value.partition("=")
                env[name] = val.replace("%i", "music")
        env.update(environment_file(EXAMPLE.read_text()))
        with tempfile.TemporaryDirectory() as tmp:
            # The example's folder and port, moved to a temporary folder and a free port; a
            # folder whose name starts with "-" shows that "--" keeps it a folder.
            folder = Path(tmp) / "-music"
            folder.mkdir()
            (folder / "song.txt").write_text("la")
            port = free_port()
            env["TARNU_FOLDER"] = str(folder)
            self.assertIn("-p 8001", env["TARNU_OPTIONS"])
            env["TARNU_OPTIONS"] = env["TARNU_OPTIONS"].replace("-p 8001", f"-p {port}")
            argv = expand(exec_start, env)
            self.assertEqual(argv[0], "/usr/bin/tarnu")
            proc = subprocess.Popen([BIN] + argv[1:], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            try:
                banner = proc.stdout.readline().decode() + proc.stdout.readline().decode()
                self.assertEqual(banner, f"Tarnu starting on directory {folder}\n"
                                         f"Listening on http://127.0.0.1:{port}/\n")

                def fetched():
                    try:
                        with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
                            s.sendall(b"GET /song.txt HTTP/1.0\r\nHost: localhost\r\n\r\n")
                            return b"".join(iter(lambda: s.recv(65536), b""))
                    except ConnectionRefusedError:
                        return None

                reply = wait_until(fetched, "the service's server to answer")
                self.assertTrue(reply.startswith(b"HTTP/1.0 200") or
                                reply.startswith(b"HTTP/1.1 200"), reply[:100])
                self.assertTrue(reply.endswith(b"\r\n\r\nla"), reply[-100:])
            finally:
                proc.terminate()
                proc.wait(DEADLINE)
                proc.stdout.close()
                proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
