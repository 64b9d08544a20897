#!/usr/bin/env python3
"""Writes a .reg file that adds a CA certificate (PEM) to LocalMachine\\Root, in the form
crypt32 keeps it there: under its SHA-1 thumbprint, a "Blob" of serialized properties (the
thumbprint, property 3, then the certificate itself, property 32). `reg import` of the file
inside a Wine prefix makes Schannel's chain validation there trust the CA."""

import base64
import hashlib
import struct
import sys


def der_from_pem(text):
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END CERTIFICATE-----", 1)[0]
    return base64.b64decode("".join(body.split()))


def prop(number, data):
    return struct.pack("<III", number, 1, len(data)) + data


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: wine-trust-ca.py CA.pem OUT.reg")
    with open(sys.argv[1]) as f:
        der = der_from_pem(f.read())
    thumb = hashlib.sha1(der).digest()
    blob = prop(3, thumb) + prop(32, der)
    key = "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumb.hex().upper()
    with open(sys.argv[2], "w", newline="\r\n") as f:
        f.write("REGEDIT4\n\n[%s]\n\"Blob\"=hex:%s\n" % (key, ",".join("%02x" % b for b in blob)))


if __name__ == "__main__":
    main()
