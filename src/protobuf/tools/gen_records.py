#!/usr/bin/env python3
"""Writes torvan_go.proto, torvan_go.h and torvan_go_records.cpp from schema.py.

Run from anywhere: python3 src/protobuf/tools/gen_records.py
The outputs are committed; run it again after changing schema.py.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from schema import ENUMS, MESSAGES, SERVICE  # noqa: E402

OUT = os.path.normpath(os.path.join(os.path.dirname(__file__), ".."))
ENUM_NAMES = {e[0] for e in ENUMS}
MSG_NAMES = [m[0] for m in MESSAGES]

SCALAR_CPP = {
    "string": "std::string", "bytes": "::torvan::protobuf::Bytes", "bool": "bool",
    "int32": "int32_t", "int64": "int64_t", "uint32": "uint32_t", "uint64": "uint64_t",
}
KIND = {
    "string": "kString", "bytes": "kBytes", "bool": "kBool", "int32": "kInt32",
    "int64": "kInt64", "uint32": "kUint32", "uint64": "kUint64",
}
NS = "::torvan::protobuf::"


def parse(t):
    """Returns (kind, cpp type, proto type, sub record or enum name)."""
    if t in SCALAR_CPP:
        return KIND[t], SCALAR_CPP[t], t, None
    if t.startswith("enum:"):
        e = t[5:]
        proto = e.replace("_", ".", 1) if "_" in e and e.split("_")[0] in MSG_NAMES else e
        return "kEnum", NS + e, proto, e
    if t.startswith("msg:"):
        m = t[4:]
        return "kMessage", f"std::optional<{NS}{m}>", m, m
    if t.startswith("rep msg:"):
        m = t[8:]
        return "kRepMessage", f"{NS}List<{NS}{m}>", "repeated " + m, m
    if t == "rep string":
        return "kRepString", f"{NS}List<std::string>", "repeated string", None
    if t == "rep int64":
        return "kRepInt64", f"{NS}List<int64_t>", "repeated int64", None
    if t == "map string string":
        return "kMapSS", f"{NS}Map<std::string, std::string>", "map<string, string>", None
    if t.startswith("map string msg:"):
        m = t[15:]
        return "kMapSM", f"{NS}Map<std::string, std::optional<{NS}{m}>>", f"map<string, {m}>", m
    if t.startswith("map int32 msg:"):
        m = t[14:]
        return "kMapIM", f"{NS}Map<int32_t, std::optional<{NS}{m}>>", f"map<int32, {m}>", m
    raise ValueError(t)


def wire_type(kind):
    return 0 if kind in ("kBool", "kInt32", "kEnum", "kInt64", "kUint32", "kUint64") else 2


def varint(v):
    out = []
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return out


def topo_order():
    deps = {}
    for name, fields in MESSAGES:
        deps[name] = {parse(t)[3] for _, _, t in fields if parse(t)[0] in
                      ("kMessage", "kRepMessage", "kMapSM", "kMapIM")}
    done, order = set(), []

    def visit(n):
        if n in done:
            return
        for d in sorted(deps[n]):
            visit(d)
        done.add(n)
        order.append(n)
    for n in MSG_NAMES:
        visit(n)
    return order


def gen_proto():
    nested = {}
    for name, parent, values in ENUMS:
        if parent:
            nested.setdefault(parent, []).append((name[len(parent) + 1:], values))
    lines = ['syntax = "proto3";', "", "package torvan;", ""]
    for name, parent, values in ENUMS:
        if parent:
            continue
        lines.append(f"enum {name} {{")
        lines += [f"  {v} = {i};" for i, v in enumerate(values)]
        lines += ["}", ""]
    for name, fields in MESSAGES:
        lines.append(f"message {name} {{")
        for ename, values in nested.get(name, []):
            lines.append(f"  enum {ename} {{")
            lines += [f"    {v} = {i};" for i, v in enumerate(values)]
            lines.append("  }")
        for num, fname, t in fields:
            lines.append(f"  {parse(t)[2]} {fname} = {num};")
        lines += ["}", ""]
    lines.append("service torvan {")
    for meth, req, resp, cs, ss in SERVICE:
        lines.append(f"  rpc {meth} ({'stream ' if cs else ''}{req}) returns "
                     f"({'stream ' if ss else ''}{resp}) {{}}")
    lines.append("}")
    return "\n".join(lines) + "\n"


def getter(fname, kind, cpp):
    if kind == "kMessage":
        inner = cpp[len("std::optional<"):-1]
        return (f"  const {inner}* Get{fname}() const {{ return {fname} ? &*{fname} : nullptr; }}")
    if kind in ("kString", "kBytes", "kRepMessage", "kRepString", "kRepInt64", "kMapSS",
                "kMapSM", "kMapIM"):
        return f"  const {cpp}& Get{fname}() const {{ return {fname}; }}"
    return f"  {cpp} Get{fname}() const {{ return {fname}; }}"


def default_init(kind):
    if kind == "kBool":
        return " = false"
    if kind in ("kInt32", "kInt64", "kUint32", "kUint64"):
        return " = 0"
    if kind == "kEnum":
        return "{}"
    return ""


HEADER_TOP = """\
// The records of the wire schema torvan_go.proto (package "torvan"), written by
// tools/gen_records.py from tools/schema.py: do not edit by hand.
//
// Every record is plain data with the operations of TORVAN_RECORD_OPS
// (wire.h): Size, Marshal, MarshalTo, Unmarshal (merging), Reset, Merge,
// DiscardUnknown, the text forms String and LiteralString, Equal, and the JSON
// form. One getter per field, Get<Field>(); a nested record's getter returns
// nullptr when the record is absent.
//
// In memory: string -> std::string; bytes -> Bytes; nested record ->
// std::optional<T>; repeated -> List<T> (records by value); map -> Map<K, V>
// with std::optional<T> for record values; enums -> enum class : int32_t,
// which keeps numbers outside its list.
//
// The serialized FileDescriptorProto of torvan_go.proto (uncompressed, built by
// protoc at build time, --include_imports) lives in the library target
// protobuf_descriptor, declared in protobuf/descriptor.h:
//   std::string_view torvan::protobuf::TorvanGoDescriptor();
//   extern const unsigned char torvan::protobuf::kTorvanGoDescriptorData[];
//   extern const size_t torvan::protobuf::kTorvanGoDescriptorSize;
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "protobuf/wire.h"

namespace torvan::protobuf {

"""


def gen_header():
    out = [HEADER_TOP]
    for name, parent, values in ENUMS:
        out.append(f"enum class {name} : int32_t {{")
        out += [f"  {v} = {i}," for i, v in enumerate(values)]
        out.append("};")
        out.append(f"extern const EnumInfo k{name}Info;")
        out.append(f"inline std::string String({name} v) {{ "
                   f"return EnumString(k{name}Info, static_cast<int32_t>(v)); }}")
        out.append("")
    msgs = dict(MESSAGES)
    index = {n: i for i, n in enumerate(MSG_NAMES)}
    for name in topo_order():
        fields = msgs[name]
        out.append(f"struct {name} {{")
        for num, fname, t in fields:
            kind, cpp, _, _ = parse(t)
            out.append(f"  {cpp} {fname}{default_init(kind)};")
        out.append(f"  {NS}Bytes XXX_unrecognized;")
        out.append("  int32_t XXX_sizecache = 0;")
        out.append("")
        out.append(f'  static constexpr std::string_view kName = "{name}";')
        out.append(f'  static constexpr std::string_view kFullName = "torvan.{name}";')
        out.append(f"  static constexpr int kIndex = {index[name]};  // place in the schema file")
        out.append("")
        for num, fname, t in fields:
            kind, cpp, _, _ = parse(t)
            out.append(getter(fname, kind, cpp))
        if fields:
            out.append("")
        out.append(f"  TORVAN_RECORD_OPS({name})")
        out.append("};")
        out.append("")
    out.append("// The 39 records in schema order.")
    out.append("std::span<const MessageInfo* const> AllMessages();")
    out.append("")
    out.append("}  // namespace torvan::protobuf")
    return "\n".join(out) + "\n"


def gen_cpp():
    out = ["// Field tables of the wire records, written by tools/gen_records.py: do not edit.",
           '#include "protobuf/codec_table.h"', "",
           '#pragma GCC diagnostic ignored "-Winvalid-offsetof"', "",
           "namespace torvan::protobuf {", ""]
    for name, parent, values in ENUMS:
        vals = ", ".join(f'"{v}"' for v in values)
        out.append(f"static constexpr std::string_view k{name}Names[] = {{{vals}}};")
    paths = {}
    top = 0
    nested_count = {}
    index = {n: i for i, n in enumerate(MSG_NAMES)}
    for name, parent, values in ENUMS:
        if parent:
            k = nested_count.get(parent, 0)
            nested_count[parent] = k + 1
            paths[name] = [index[parent], k]
        else:
            paths[name] = [top]
            top += 1
    for name, parent, values in ENUMS:
        p = ", ".join(str(x) for x in paths[name])
        out.append(f"static constexpr int k{name}Path[] = {{{p}}};")
        out.append(f'constinit const EnumInfo k{name}Info = {{"{name}", "torvan.{name}", '
                   f"k{name}Names, k{name}Path}};")
    out.append("constinit static const EnumInfo* const kEnumList[] = {" +
               ", ".join(f"&k{e[0]}Info" for e in ENUMS) + "};")
    out.append("std::span<const EnumInfo* const> AllEnums() { return kEnumList; }")
    out.append("")
    for name in MSG_NAMES:
        out.append(f"extern const MessageInfo kInfo_{name};")
    out.append("")
    for name, fields in MESSAGES:
        by_num = [-1] * 17
        rows = []
        for i, (num, fname, t) in enumerate(fields):
            kind, cpp, _, sub = parse(t)
            wt = wire_type(kind)
            tag = varint((num << 3) | wt)
            tag_bytes = ", ".join(hex(b) for b in tag + [0] * (2 - len(tag)))
            sub_ptr = f"&kInfo_{sub}" if kind in ("kMessage", "kRepMessage", "kMapSM", "kMapIM") else "nullptr"
            enum_ptr = f"&k{sub}Info" if kind == "kEnum" else "nullptr"
            rows.append(f'    {{"{fname}", {num}, Kind::{kind}, {wt}, {len(tag)}, {{{tag_bytes}}}, '
                        f"offsetof({name}, {fname}), {sub_ptr}, {enum_ptr}}},")
            by_num[num] = i
        if rows:
            out.append(f"constinit static const FieldInfo kFields_{name}[] = {{")
            out += rows
            out.append("};")
            fspan = f"kFields_{name}"
        else:
            fspan = "{}"
        bn = ", ".join(str(x) for x in by_num)
        out.append(f'constinit const MessageInfo kInfo_{name} = {{"{name}", {fspan}, '
                   f"offsetof({name}, XXX_unrecognized), kOps<{name}>, {{{bn}}}}};")
        out.append(f"TORVAN_RECORD_IMPL({name})")
        out.append("")
    out.append("constinit static const MessageInfo* const kMessageList[] = {")
    out += [f"    &kInfo_{n}," for n in MSG_NAMES]
    out.append("};")
    out.append("std::span<const MessageInfo* const> AllMessages() { return kMessageList; }")
    out.append("")
    out.append("}  // namespace torvan::protobuf")
    return "\n".join(out) + "\n"


def main():
    for fname, text in (("torvan_go.proto", gen_proto()), ("torvan_go.h", gen_header()),
                        ("torvan_go_records.cpp", gen_cpp())):
        with open(os.path.join(OUT, fname), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
