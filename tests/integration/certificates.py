"""A throw-away certificate authority for the HTTPS tests, made with the openssl command in a
folder of the caller's (keys are P-256, so making them takes milliseconds):

    ca = TestCA(folder)
    cert, key = ca.issue("server", serial=0x1001)  # for localhost, 127.0.0.1 and ::1
    context = ca.client_context()                   # trusts this CA alone, checks the name

Run as a program, `python3 certificates.py FOLDER` makes a CA and one server certificate in
FOLDER and prints their paths and the certificate's SPKI hash as JSON (for the page tests).
"""

import base64
import hashlib
import json
import ssl
import subprocess
import sys
from pathlib import Path

NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"


def openssl(*args, data=None):
    result = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {result.stderr.decode(errors='replace')}")
    return result.stdout


class TestCA:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.cert = self.folder / "ca.pem"
        self.key = self.folder / "ca.key"
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(self.key), "-out", str(self.cert), "-days", "2",
                "-subj", "/CN=tarnu test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def issue(self, name, serial, names=NAMES):
        """A server certificate signed by this CA with the given serial number: returns the
        paths (certificate, key), PEM, written as NAME.pem and NAME.key."""
        cert, key = self.folder / f"{name}.pem", self.folder / f"{name}.key"
        csr, ext = self.folder / f"{name}.csr", self.folder / f"{name}.ext"
        ext.write_text(f"subjectAltName={names}\nbasicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", str(key), "-out", str(csr), "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", str(csr), "-CA", str(self.cert), "-CAkey", str(self.key),
                "-set_serial", str(serial), "-days", "2", "-extfile", str(ext), "-out", str(cert))
        return cert, key

    def client_context(self, **versions):
        """A client context that trusts this CA alone and checks the host name; `versions`
        (minimum_version, maximum_version) pins the TLS versions it offers."""
        context = ssl.create_default_context(cafile=str(self.cert))
        for name, value in versions.items():
            setattr(context, name, value)
        return context


def serial_of(der):
    """The serial number of a DER certificate (as the server sent it), read by openssl."""
    out = openssl("x509", "-inform", "DER", "-noout", "-serial", data=der).decode()
    return int(out.strip().split("=", 1)[1], 16)


def spki_hash(cert):
    """The base64 SHA-256 of a certificate's public key (what chromium's
    --ignore-certificate-errors-spki-list takes)."""
    pem = openssl("x509", "-in", str(cert), "-pubkey", "-noout")
    der = openssl("pkey", "-pubin", "-outform", "DER", data=pem)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


if __name__ == "__main__":
    ca = TestCA(sys.argv[1])
    cert, key = ca.issue("server", serial=0x1001)
    print(json.dumps({"ca": str(ca.cert), "cert": str(cert), "key": str(key),
                      "spki": spki_hash(cert)}))
