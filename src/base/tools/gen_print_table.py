#!/usr/bin/env python3
"""Writes unicode_print.inc: the ranges of printable code points (general
categories L, M, N, P and S of Unicode 15.0, plus U+0020) used by base's
quoting of text. Reads the categories from the system's ICU 72 (Unicode 15.0)."""
import ctypes
import os

icu = ctypes.CDLL("libicuuc.so.72")
char_type = icu.u_charType_72
char_type.restype = ctypes.c_int8
PRINT = set(range(1, 12)) | set(range(19, 30))

ranges = []
start = None
for cp in range(0x110000):
    ok = cp == 0x20 or char_type(cp) in PRINT
    if ok and start is None:
        start = cp
    elif not ok and start is not None:
        ranges.append((start, cp - 1))
        start = None
if start is not None:
    ranges.append((start, 0x10FFFF))

out = os.path.join(os.path.dirname(__file__), "..", "unicode_print.inc")
with open(out, "w") as f:
    f.write("// Printable code point ranges (Unicode 15.0 categories L, M, N, P, S and U+0020),\n")
    f.write("// written by tools/gen_print_table.py: do not edit.\n")
    for a, b in ranges:
        f.write(f"{{0x{a:X}, 0x{b:X}}},\n")
print(len(ranges), "ranges")
