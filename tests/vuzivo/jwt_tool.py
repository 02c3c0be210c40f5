#!/usr/bin/env python3
"""Mints NKeys and signs JWTs and nonces, independently of the C++ code.

Reads one JSON request on stdin and writes one JSON answer on stdout:

  {"keys": {"op": "operator", "acc": "account", "u": "user"},
   "jwts": {"acct": {"signer": "op", "claims": {...}, "header": {...}}},
   "sigs": {"n1": {"signer": "u", "data": "nonce text"}}}
  (a signature may name a "seed" text instead of a key of the same request)

  -> {"keys": {"op": {"pub": "O...", "seed": "SO..."}, ...},
      "jwts": {"acct": "eyJ..."}, "sigs": {"n1": "base64url"}}

Within claims, any string "@name" is replaced by the public key of key
"name". "header" replaces the default header {"typ": "JWT", "alg":
"ed25519-nkey"}; "header_raw" gives the header text itself; "sig" set to
"bad" flips a byte of the signature.
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

# NKey texts (base32 with a CRC-16) as the NKey test tool writes them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rivu"))
from nkey_tool import crc16, encode as b32  # noqa: E402

PREFIX = {"seed": 18 << 3, "operator": 14 << 3, "account": 0, "user": 20 << 3, "server": 13 << 3}
HEADER = {"typ": "JWT", "alg": "ed25519-nkey"}


def b64url(raw: bytes) -> str:
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def mint(kind: str):
    seed = os.urandom(32)
    key = Ed25519PrivateKey.from_private_bytes(seed)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    p = PREFIX[kind]
    b1 = PREFIX["seed"] | (p >> 5)
    b2 = (p & 31) << 3
    return key, b32(bytes([p]) + pub), b32(bytes([b1, b2]) + seed)


def from_seed(text: str):
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    body, c = raw[:-2], raw[-2] | (raw[-1] << 8)
    if crc16(body) != c:
        raise ValueError("bad checksum")
    return Ed25519PrivateKey.from_private_bytes(body[2:34])


def substitute(v, pubs):
    if isinstance(v, str) and v.startswith("@") and v[1:] in pubs:
        return pubs[v[1:]]
    if isinstance(v, list):
        return [substitute(e, pubs) for e in v]
    if isinstance(v, dict):
        return {substitute(k, pubs): substitute(e, pubs) for k, e in v.items()}
    return v


def main() -> int:
    req = json.load(sys.stdin)
    keys, out = {}, {"keys": {}, "jwts": {}, "sigs": {}}
    for name, kind in req.get("keys", {}).items():
        key, pub, seed = mint(kind)
        keys[name] = key
        out["keys"][name] = {"pub": pub, "seed": seed}
    pubs = {n: k["pub"] for n, k in out["keys"].items()}
    for name, spec in req.get("jwts", {}).items():
        claims = substitute(spec["claims"], pubs)
        header = spec.get("header_raw")
        if header is None:
            header = json.dumps(spec.get("header", HEADER), separators=(",", ":"))
        signing = b64url(header.encode()) + "." + b64url(json.dumps(claims, separators=(",", ":")).encode())
        sig = bytearray(keys[spec["signer"]].sign(signing.encode()))
        if spec.get("sig") == "bad":
            sig[0] ^= 1
        out["jwts"][name] = signing + "." + b64url(bytes(sig))
        # Later claims may name earlier tokens ("@@name").
        pubs["@" + name] = out["jwts"][name]
    for name, spec in req.get("sigs", {}).items():
        key = keys[spec["signer"]] if "signer" in spec else from_seed(spec["seed"])
        out["sigs"][name] = b64url(key.sign(spec["data"].encode()))
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
