"""Compares our parse of a metrics text with the reference client's parser.

Usage: oracle.py TEXT_FILE OURS_JSON_FILE. OURS is a list of families
[{"name", "type", "help", "samples": [[name, {labels}, value_text, ts_ms|null]]}].
Exits 0 when both agree, else prints the differences and exits 1.
"""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def norm_value(v):
    f = float(v)
    return "nan" if math.isnan(f) else repr(f)


def norm_labels(labels):
    out = []
    for k, v in sorted(labels.items()):
        if k in ("le", "quantile"):
            v = norm_value(v)
        out.append((k, v))
    return tuple(out)


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    ours = json.load(open(sys.argv[2], encoding="utf-8"))
    theirs_samples, theirs_fams = [], {}
    for mf in text_string_to_metric_families(text):
        theirs_fams[mf.name] = (mf.type, mf.documentation)
        for s in mf.samples:
            ts = None if s.timestamp is None else round(float(s.timestamp) * 1000)
            theirs_samples.append((s.name, norm_labels(s.labels), norm_value(s.value), ts))
    ours_samples, ours_fams = [], {}
    for f in ours:
        name = f["name"]
        if f["type"] == "counter" and name.endswith("_total"):
            name = name[: -len("_total")]
        ours_fams[name] = ("unknown" if f["type"] == "untyped" else f["type"], f["help"])
        for s in f["samples"]:
            ours_samples.append((s[0], norm_labels(s[1]), norm_value(s[2]), s[3]))
    ok = True
    if sorted(theirs_samples) != sorted(ours_samples):
        ok = False
        a, b = set(theirs_samples), set(ours_samples)
        for x in sorted(a - b):
            print("only reference:", x)
        for x in sorted(b - a):
            print("only ours:", x)
        if a == b:
            print("same samples, different multiplicity")
    if theirs_fams != ours_fams:
        ok = False
        print("families differ:", theirs_fams, ours_fams)
    sys.exit(0 if ok else 1)


main()
