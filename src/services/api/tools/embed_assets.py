#!/usr/bin/env python3
"""Writes the dashboard files below an assets folder as C++ source.

    embed_assets.py ASSETS_DIR OUT.cpp

Every file below ASSETS_DIR becomes one entry of kEmbeddedFiles under its
path relative to the folder. Names starting with "." are skipped, except that
ASSETS_DIR/.shell-copies lists, one per line, further paths that carry the
bytes of the page shell "index.html", so the shell is kept once.
"""
import os
import sys


def c_bytes(data):
    out = []
    for i in range(0, len(data), 24):
        out.append(",".join(str(b) for b in data[i:i + 24]))
    return ",\n".join(out) if out else "0"


def main():
    root, out_path = sys.argv[1], sys.argv[2]
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.startswith("."):
                continue
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                files[rel] = f.read()
    copies = os.path.join(root, ".shell-copies")
    if os.path.exists(copies):
        with open(copies) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    files[line] = files["index.html"]
    blobs = {}
    lines = ['#include "services/api/assets.h"', "", "namespace torvan::services::api {", "", "namespace {", ""]
    for rel in sorted(files):
        data = files[rel]
        if data not in blobs:
            name = "kBlob%d" % len(blobs)
            blobs[data] = name
            lines.append("const unsigned char %s[] = {%s};" % (name, c_bytes(data)))
    lines += ["", "}  // namespace", "", "const EmbeddedFile kEmbeddedFiles[] = {"]
    for rel in sorted(files):
        lines.append('    {"%s", %s, %d},' % (rel, blobs[files[rel]], len(files[rel])))
    lines += ["};", "const size_t kEmbeddedFileCount = %d;" % len(files), "", "}  // namespace torvan::services::api", ""]
    text = "\n".join(lines)
    if os.path.exists(out_path):
        with open(out_path) as f:
            if f.read() == text:
                return
    with open(out_path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
