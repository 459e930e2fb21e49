#!/usr/bin/env python3
"""Checks the test signing of the driver images: the certificate is a
self-signed leaf that can sign code and nothing else (CA:FALSE, key usage
digitalSignature only, extended key usage codeSigning only) and is valid for
a short time; every image verifies against it; and the build tree holds no
private key and no CA certificate.

usage: check_signing.py OSSLSIGNCODE CERTIFICATE BUILD_DIR IMAGE...
"""
import datetime
import os
import re
import subprocess
import sys

MAX_VALIDITY_DAYS = 31
# Folders of the build tree that hold no output of the build: the Wine
# prefix of the tests (a Windows installation of its own).
SKIPPED_FOLDERS = {"wineprefix"}
PRIVATE_KEY_MARKERS = (b"PRIVATE KEY-----", b"-----BEGIN ENCRYPTED PRIVATE KEY")
KEY_FILE_SUFFIXES = (".key", ".pvk", ".pfx", ".p12")
CERTIFICATE_BLOCK = re.compile(
    rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", re.DOTALL)


def openssl_x509(pem, *options):
    return subprocess.run(["openssl", "x509", "-noout", *options], input=pem,
                          capture_output=True, check=True).stdout.decode()


def extension(text, name):
    """The value lines of one extension in `openssl x509 -ext` output."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith(name):
            values = []
            for value in lines[i + 1:]:
                if not value.startswith("    "):
                    break
                values.append(value.strip())
            return line.strip(), ", ".join(values)
    return None, ""


def when(text, field):
    value = re.search(field + r"=(.+)", text).group(1).strip()
    return datetime.datetime.strptime(value, "%b %d %H:%M:%S %Y %Z")


def scan_build_tree(build_dir):
    """Files of the build tree that hold a private key or a CA certificate."""
    found = []
    for folder, folders, files in os.walk(build_dir):
        folders[:] = [f for f in folders
                      if not (folder == build_dir and f in SKIPPED_FOLDERS)]
        for name in files:
            path = os.path.join(folder, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            if name.lower().endswith(KEY_FILE_SUFFIXES):
                found.append(f"{path}: a key file by its name")
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue  # gone while the tree was walked: a test's own file
            if any(marker in data for marker in PRIVATE_KEY_MARKERS):
                found.append(f"{path}: a private key")
            for block in CERTIFICATE_BLOCK.findall(data):
                text = openssl_x509(block + b"\n", "-ext", "basicConstraints")
                if "CA:TRUE" in text:
                    found.append(f"{path}: a CA certificate")
    return found


def main():
    osslsigncode, certificate, build_dir = sys.argv[1:4]
    images = sys.argv[4:]
    failures = []

    def check(condition, message):
        print(("ok   " if condition else "FAIL ") + message)
        if not condition:
            failures.append(message)

    with open(certificate, "rb") as f:
        pem = f.read()
    names = openssl_x509(pem, "-subject", "-issuer", "-nameopt", "RFC2253")
    subject = re.search(r"subject=(.*)", names).group(1)
    issuer = re.search(r"issuer=(.*)", names).group(1)
    check(subject == issuer, f"self-signed: subject {subject}, issuer {issuer}")
    extensions = openssl_x509(pem, "-ext", "basicConstraints,keyUsage,extendedKeyUsage")
    header, value = extension(extensions, "X509v3 Basic Constraints")
    check(header is not None and value == "CA:FALSE", f"basic constraints: {value or 'absent'} (want CA:FALSE)")
    header, value = extension(extensions, "X509v3 Key Usage")
    check(value == "Digital Signature", f"key usage: {value or 'absent'} (want Digital Signature only)")
    header, value = extension(extensions, "X509v3 Extended Key Usage")
    check(value == "Code Signing", f"extended key usage: {value or 'absent'} (want Code Signing only)")
    dates = openssl_x509(pem, "-startdate", "-enddate")
    days = (when(dates, "notAfter") - when(dates, "notBefore")).days
    check(days <= MAX_VALIDITY_DAYS, f"valid for {days} days (at most {MAX_VALIDITY_DAYS})")

    for image in images:
        verify = subprocess.run([osslsigncode, "verify", "-CAfile", certificate, "-in", image],
                                capture_output=True, text=True)
        check(verify.returncode == 0, f"{os.path.basename(image)} verifies against the certificate "
                                      f"(exit {verify.returncode})")

    found = scan_build_tree(build_dir)
    for line in found:
        print("     " + line)
    check(not found, "no private key and no CA certificate in the build tree")

    print(f"signing: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
