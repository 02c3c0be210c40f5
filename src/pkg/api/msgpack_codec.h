// Helpers of the binary form: a format byte, then one msgpack array per
// record. Writers append to a string; readers check every type and size and
// turn any fault of the input into an error value, so that a damaged or
// foreign value never yields a partial record.
#pragma once

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace torvan::pkg::api::bin {

// Version of the layout; a reader refuses any other.
inline constexpr char kFormat = 1;

// The packer writes a few bytes at a time: the text grows in large steps
// and each write is a bounds check and a copy.
struct Buf {
  std::string s;
  size_t n = 0;  // bytes written; s beyond them is room
  void write(const char* p, size_t len) {
    if (len > s.size() - n) [[unlikely]]
      grow(len);
    std::memcpy(s.data() + n, p, len);
    n += len;
  }
  // The room is written before it is read: it is not zeroed first.
  [[gnu::noinline]] void grow(size_t len) { reserveRoom(std::max(s.size() * 2, n + len + 4096)); }
  void reserveRoom(size_t size) {
    s.resize_and_overwrite(size, [](char*, size_t k) { return k; });
  }
  std::string take() {
    s.resize(n);
    return std::move(s);
  }
};
using Packer = msgpack::packer<Buf>;

struct Malformed {
  std::string what;
};
[[noreturn]] inline void Fail(std::string what) { throw Malformed{std::move(what)}; }

inline int64_t Int(const msgpack::object& o) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<uint64_t>(INT64_MAX)) Fail("integer out of range");
    return static_cast<int64_t>(o.via.u64);
  }
  Fail("want an integer");
}
inline double Float(const msgpack::object& o) {
  if (o.type == msgpack::type::FLOAT64 || o.type == msgpack::type::FLOAT32) return o.via.f64;
  return static_cast<double>(Int(o));
}
inline std::string Str(const msgpack::object& o) {
  if (o.type != msgpack::type::STR) Fail("want a string");
  return std::string(o.via.str.ptr, o.via.str.size);
}
// The array's elements; at least `n` of them (later fields may follow).
inline const msgpack::object* Array(const msgpack::object& o, uint32_t n) {
  if (o.type != msgpack::type::ARRAY) Fail("want an array");
  if (o.via.array.size < n) Fail("array too short");
  return o.via.array.ptr;
}
inline const msgpack::object_array& List(const msgpack::object& o) {
  if (o.type != msgpack::type::ARRAY) Fail("want an array");
  return o.via.array;
}
inline const msgpack::object_map& Map(const msgpack::object& o) {
  if (o.type != msgpack::type::MAP) Fail("want a map");
  return o.via.map;
}

// Packs with `fn(Packer&)` behind the format byte; `sizeHint`: room to
// make at once (the size of an earlier encoding of the value, say).
template <typename F>
std::string Encode(F fn, size_t sizeHint = 0) {
  Buf b;
  b.reserveRoom(std::max<size_t>(sizeHint + sizeHint / 8, 64));
  b.write(&kFormat, 1);
  Packer p(b);
  fn(p);
  return b.take();
}

// Unpacks the bytes and hands the root object to `fn`; fn's result, or the
// error of a malformed input (short, trailing bytes, wrong types, sizes that
// the input cannot hold).
template <typename T, typename F>
base::Result<T> Decode(std::string_view data, F fn) {
  if (data.empty()) return base::Unexpected(base::Error::New("binary: empty value"));
  if (data[0] != kFormat)
    return base::Unexpected(base::Errorf("binary: unknown format {}", static_cast<int>(data[0])));
  data.remove_prefix(1);
  // No container or text can hold more elements than there are bytes.
  size_t n = data.size();
  msgpack::unpack_limit limit(n, n, n, n, n, 64);
  try {
    size_t off = 0;
    msgpack::object_handle h = msgpack::unpack(data.data(), data.size(), off, nullptr, nullptr, limit);
    if (off != data.size()) return base::Unexpected(base::Error::New("binary: trailing bytes"));
    return fn(h.get());
  } catch (const Malformed& e) {
    return base::Unexpected(base::Error::New("binary: " + e.what));
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error::New(fmt::format("binary: {}", e.what())));
  }
}

}  // namespace torvan::pkg::api::bin
