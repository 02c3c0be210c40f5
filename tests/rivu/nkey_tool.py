#!/usr/bin/env python3
"""Mints a user NKey seed and checks signatures, independently of the C++ code.

  nkey_tool.py mint SEEDFILE        writes the seed, prints the public key
  nkey_tool.py verify PUB NONCE SIG  SIG is base64 (URL-safe, unpadded); exit 0 when valid
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization

PREFIX_SEED = 18 << 3
PREFIX_USER = 20 << 3


def crc16(data: bytes) -> int:
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def encode(raw: bytes) -> str:
    c = crc16(raw)
    return base64.b32encode(raw + bytes([c & 0xFF, c >> 8])).decode().rstrip("=")


def decode(text: str) -> bytes:
    pad = "=" * (-len(text) % 8)
    raw = base64.b32decode(text + pad)
    body, c = raw[:-2], raw[-2] | (raw[-1] << 8)
    if crc16(body) != c:
        raise ValueError("bad checksum")
    return body


def main() -> int:
    if sys.argv[1] == "mint":
        seed = os.urandom(32)
        b1 = PREFIX_SEED | (PREFIX_USER >> 5)
        b2 = (PREFIX_USER & 31) << 3
        pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        with open(sys.argv[2], "w") as f:
            f.write(encode(bytes([b1, b2]) + seed) + "\n")
        print(encode(bytes([PREFIX_USER]) + pub))
        return 0
    if sys.argv[1] == "verify":
        pub = decode(sys.argv[2])
        if pub[0] != PREFIX_USER:
            return 2
        sig = base64.urlsafe_b64decode(sys.argv[4] + "=" * (-len(sys.argv[4]) % 4))
        try:
            Ed25519PublicKey.from_public_bytes(pub[1:]).verify(sig, sys.argv[3].encode())
        except Exception:
            return 1
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
