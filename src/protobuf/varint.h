// Wire-format primitives shared by every proto3 codec in the tree: the torvan
// records of this package and the streaming records (broker/client/divo/pb,
// broker/server/divo/spb). Varint reading and sizing, field skipping, and the
// two fixed decoder errors. Header-only and stateless; safe from any task.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"

namespace torvan::protobuf {

// The decoders return these very values, so callers can test them with Is().
inline const base::Error ErrNegativeLength =
    base::Error::New("proto: negative length found during unmarshaling");
inline const base::Error ErrIntegerOverflow = base::Error::New("proto: integer overflow");
// Running out of input is base::ErrUnexpectedEOF ("unexpected EOF").

namespace wire {

// Length of v's varint form: 1 to 10 bytes.
inline size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

enum class VarintStatus { kOk, kEOF, kOverflow };

// Reads a base-128 varint from [p, end) and advances p past it. Ten bytes at
// most (an eleventh continuation is an overflow, whether or not it exists);
// bits beyond the 64th are dropped.
inline VarintStatus GetVarint(const char*& p, const char* end, uint64_t* out) {
  if (p < end && static_cast<uint8_t>(*p) < 0x80) {
    *out = static_cast<uint8_t>(*p++);
    return VarintStatus::kOk;
  }
  uint64_t r = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return VarintStatus::kOverflow;
    if (p >= end) return VarintStatus::kEOF;
    uint8_t b = static_cast<uint8_t>(*p++);
    r |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  *out = r;
  return VarintStatus::kOk;
}

inline base::Error VarintError(VarintStatus s) {
  return s == VarintStatus::kEOF ? base::ErrUnexpectedEOF : ErrIntegerOverflow;
}

// Measures the field that starts at p (its key included) without recursion:
// groups nest to any depth the input holds, counted. Wire types 1, 2 and 5 are
// not checked against the end of the outermost field; the caller compares the
// length with what is left (and gets "unexpected EOF" when it reaches past).
inline base::Error SkipField(const char* p, const char* end, uint64_t* out_len) {
  const char* const start = p;
  uint64_t depth = 0;
  uint64_t extra = 0;  // bytes skipped past p by wire types 1, 2 and 5
  for (;;) {
    // Once fixed-width or length-delimited payloads have moved the position
    // past the end, the next key read runs out of input.
    if (extra > static_cast<uint64_t>(end - p)) return base::ErrUnexpectedEOF;
    p += extra;
    extra = 0;
    uint64_t key;
    if (VarintStatus s = GetVarint(p, end, &key); s != VarintStatus::kOk) return VarintError(s);
    int wt = static_cast<int>(key & 7);
    switch (wt) {
      case 0: {
        uint64_t v;
        if (VarintStatus s = GetVarint(p, end, &v); s != VarintStatus::kOk) return VarintError(s);
        break;
      }
      case 1:
        extra = 8;
        break;
      case 5:
        extra = 4;
        break;
      case 2: {
        uint64_t v;
        if (VarintStatus s = GetVarint(p, end, &v); s != VarintStatus::kOk) return VarintError(s);
        int64_t l = static_cast<int64_t>(v);
        int64_t idx = p - start;
        if (l < 0 || l > std::numeric_limits<int64_t>::max() - idx) return ErrNegativeLength;
        extra = static_cast<uint64_t>(l);
        break;
      }
      case 3:
        depth++;
        break;
      case 4:
        if (depth > 0) depth--;
        break;
      default:
        return base::Error::New(fmt::format("proto: illegal wireType {}", wt));
    }
    if (depth == 0) {
      uint64_t len = static_cast<uint64_t>(p - start);
      if (extra > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - len) return ErrNegativeLength;
      *out_len = len + extra;
      return {};
    }
  }
}

}  // namespace wire
}  // namespace torvan::protobuf
