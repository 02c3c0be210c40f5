// The proto3 codec of the streaming records, driven at compile time by a field
// table per record: each record's Size, encoders, decoder and text form are
// instantiated for its own fields, with no run-time reflection. Included only
// by the .cpp files that define records (this package and
// broker/server/divo/spb).
//
// A record's table:
//
//   template <> struct proto3::Schema<Ack> {
//     static constexpr std::string_view kName = "Ack";
//     using Fields = std::tuple<proto3::Field<&Ack::Subject, 1, "Subject", "subject">,
//                               proto3::Field<&Ack::Sequence, 2, "Sequence", "sequence">>;
//   };
//   TORVAN_PROTO3_DEFINE(Ack)
//
// Fields are listed in ascending number. The member's C++ type gives the kind:
//   std::string                  text or bytes, wire type 2
//   bool, int32_t, int64_t,
//   uint32_t, uint64_t           varint, wire type 0; int32 sign-extended to 64 bits
//                                (a negative value takes 10 bytes), no zigzag
//   enum E : int32_t             as int32; any 32-bit value decodes
//   std::optional<R>             sub-record, written when present even if empty
//   std::vector<R>               repeated sub-record, one occurrence per element
//   std::vector<uint64_t>        packed list; decoding accepts a run (2) or single values (0)
// The first name is the member's (decoder errors), the second the schema's
// (text form).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "protobuf/varint.h"

namespace torvan::broker::client::divo::pb::proto3 {

using ::torvan::protobuf::ErrIntegerOverflow;
using ::torvan::protobuf::ErrNegativeLength;
using ::torvan::protobuf::wire::GetVarint;
using ::torvan::protobuf::wire::SkipField;
using ::torvan::protobuf::wire::VarintError;
using ::torvan::protobuf::wire::VarintSize;
using ::torvan::protobuf::wire::VarintStatus;

// A string usable as a template argument.
template <size_t N>
struct Name {
  char s[N]{};
  constexpr Name(const char (&a)[N]) { std::copy_n(a, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <class T>
struct Schema;  // specialised per record

// ---- primitives -------------------------------------------------------------------

// Writes v's varint so that it ends at `end`; returns its start.
inline char* PutVarintBack(char* end, uint64_t v) {
  char* p = end - VarintSize(v);
  char* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<char>(v);
  return p;
}

constexpr size_t ConstVarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

// Reads a length prefix at p and checks the span it announces. `begin` is the
// start of the record's input (positions count from it), `end` its end.
inline base::Error GetLength(const char*& p, const char* begin, const char* end, size_t* len) {
  uint64_t v;
  if (VarintStatus s = GetVarint(p, end, &v); s != VarintStatus::kOk) return VarintError(s);
  int64_t l = static_cast<int64_t>(v);
  int64_t idx = p - begin;
  if (l < 0 || l > std::numeric_limits<int64_t>::max() - idx) return ErrNegativeLength;
  if (static_cast<uint64_t>(l) > static_cast<uint64_t>(end - p)) return base::ErrUnexpectedEOF;
  *len = static_cast<size_t>(l);
  return {};
}

inline base::Error WrongWireType(int wt, std::string_view member) {
  return base::Error::New(fmt::format("proto: wrong wireType = {} for field {}", wt, member));
}

// Appends s in double quotes: \n \r \t \" \\ escaped, other bytes outside
// 0x20..0x7E as a backslash and three octal digits.
inline void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20 || b > 0x7E) {
          out += '\\';
          out += static_cast<char>('0' + (b >> 6));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// ---- kinds --------------------------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class M>
struct MemberPointer;
template <class C, class V>
struct MemberPointer<V C::*> {
  using Class = C;
  using Type = V;
};

template <class V>
constexpr int WireTypeOf() {
  if constexpr (std::is_same_v<V, std::string> || IsOptional<V>::value || IsVector<V>::value)
    return 2;
  else
    return 0;
}

// Widens a scalar member to the 64-bit pattern that goes on the wire.
template <class V>
inline uint64_t Wide(V v) {
  if constexpr (std::is_enum_v<V>)
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::underlying_type_t<V>>(v)));
  else if constexpr (std::is_same_v<V, bool>)
    return v ? 1 : 0;
  else if constexpr (std::is_signed_v<V>)
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  else
    return static_cast<uint64_t>(v);
}

// Narrows a decoded varint to the member: 32-bit kinds keep the low 32 bits.
template <class V>
inline V Narrow(uint64_t v) {
  if constexpr (std::is_enum_v<V>)
    return static_cast<V>(static_cast<std::underlying_type_t<V>>(static_cast<uint32_t>(v)));
  else if constexpr (std::is_same_v<V, bool>)
    return v != 0;
  else if constexpr (sizeof(V) == 4)
    return static_cast<V>(static_cast<uint32_t>(v));
  else
    return static_cast<V>(v);
}

// ---- one field ------------------------------------------------------------------

template <auto MP, uint32_t Num, Name Member, Name Proto>
struct Field {
  using Rec = typename MemberPointer<decltype(MP)>::Class;
  using V = typename MemberPointer<decltype(MP)>::Type;
  static_assert(Num > 0 && Num < (1u << 29));
  static constexpr uint32_t kNum = Num;
  static constexpr int kWire = WireTypeOf<V>();
  static constexpr uint64_t kKey = (static_cast<uint64_t>(Num) << 3) | static_cast<uint64_t>(kWire);
  static constexpr size_t kKeyLen = ConstVarintSize(kKey);
  static constexpr std::array<char, 5> kKeyBytes = [] {
    std::array<char, 5> b{};
    uint64_t k = kKey;
    for (size_t i = 0; i < kKeyLen; i++, k >>= 7)
      b[i] = static_cast<char>((k & 0x7F) | (i + 1 < kKeyLen ? 0x80 : 0));
    return b;
  }();
  static constexpr bool kPacked = std::is_same_v<V, std::vector<uint64_t>>;

  static char* PutKeyBack(char* p) {
    p -= kKeyLen;
    std::memcpy(p, kKeyBytes.data(), kKeyLen);
    return p;
  }
  static size_t LenField(size_t n) { return kKeyLen + VarintSize(n) + n; }

  static size_t Size(const Rec& r) {
    const V& v = r.*MP;
    if constexpr (std::is_same_v<V, std::string>) {
      return v.empty() ? 0 : LenField(v.size());
    } else if constexpr (IsOptional<V>::value) {
      return v ? LenField(v->Size()) : 0;
    } else if constexpr (kPacked) {
      if (v.empty()) return 0;
      size_t n = 0;
      for (uint64_t x : v) n += VarintSize(x);
      return LenField(n);
    } else if constexpr (IsVector<V>::value) {
      size_t n = 0;
      for (const auto& e : v) n += LenField(e.Size());
      return n;
    } else if constexpr (std::is_same_v<V, bool>) {
      return v ? kKeyLen + 1 : 0;
    } else {
      uint64_t w = Wide(v);
      return w ? kKeyLen + VarintSize(w) : 0;
    }
  }

  // Writes the field so that it ends at p; returns its start.
  static char* EncodeBack(const Rec& r, char* p) {
    const V& v = r.*MP;
    if constexpr (std::is_same_v<V, std::string>) {
      if (v.empty()) return p;
      p -= v.size();
      std::memcpy(p, v.data(), v.size());
      return PutKeyBack(PutVarintBack(p, v.size()));
    } else if constexpr (IsOptional<V>::value) {
      if (!v) return p;
      char* start = v->EncodeBack(p);
      return PutKeyBack(PutVarintBack(start, static_cast<size_t>(p - start)));
    } else if constexpr (kPacked) {
      if (v.empty()) return p;
      char* run_end = p;
      for (size_t i = v.size(); i-- > 0;) p = PutVarintBack(p, v[i]);
      return PutKeyBack(PutVarintBack(p, static_cast<size_t>(run_end - p)));
    } else if constexpr (IsVector<V>::value) {
      for (size_t i = v.size(); i-- > 0;) {
        char* start = v[i].EncodeBack(p);
        p = PutKeyBack(PutVarintBack(start, static_cast<size_t>(p - start)));
      }
      return p;
    } else {
      uint64_t w = Wide(v);
      if (!w) return p;
      return PutKeyBack(PutVarintBack(p, w));
    }
  }

  // Decodes one occurrence whose key (wire type wt) has been read; p stands
  // after the key.
  static base::Error Decode(Rec& r, int wt, const char*& p, const char* begin, const char* end) {
    V& v = r.*MP;
    if constexpr (kPacked) {
      if (wt == 0) {
        uint64_t x;
        if (VarintStatus s = GetVarint(p, end, &x); s != VarintStatus::kOk) return VarintError(s);
        v.push_back(x);
        return {};
      }
    }
    if (wt != kWire) return WrongWireType(wt, Member.view());
    if constexpr (kWire == 0) {
      uint64_t x;
      if (VarintStatus s = GetVarint(p, end, &x); s != VarintStatus::kOk) return VarintError(s);
      v = Narrow<V>(x);
      return {};
    } else {
      size_t len = 0;
      if (base::Error err = GetLength(p, begin, end, &len)) return err;
      const char* field_end = p + len;
      if constexpr (std::is_same_v<V, std::string>) {
        v.assign(p, len);  // reuses the member's storage when it is large enough
        p = field_end;
        return {};
      } else if constexpr (IsOptional<V>::value) {
        if (!v) v.emplace();
        base::Error err = v->Unmarshal(std::string_view(p, len));
        p = field_end;
        return err;
      } else if constexpr (kPacked) {
        if (v.empty()) {
          size_t count = 0;
          for (const char* q = p; q < field_end; q++) count += static_cast<uint8_t>(*q) < 0x80;
          v.reserve(count);
        }
        // Each value is bounded by the end of the input, not of the run: a
        // varint that crosses the run's end is read whole and decoding goes on
        // after it.
        while (p < field_end) {
          uint64_t x;
          if (VarintStatus s = GetVarint(p, end, &x); s != VarintStatus::kOk) return VarintError(s);
          v.push_back(x);
        }
        return {};
      } else {
        base::Error err = v.emplace_back().Unmarshal(std::string_view(p, len));
        p = field_end;
        return err;
      }
    }
  }

  static void Text(const Rec& r, std::string& out) {
    const V& v = r.*MP;
    auto name = [&] {
      out += Proto.view();
      out += ':';
    };
    if constexpr (std::is_same_v<V, std::string>) {
      if (v.empty()) return;
      name();
      AppendQuoted(out, v);
      out += ' ';
    } else if constexpr (IsOptional<V>::value) {
      if (!v) return;
      name();
      out += '<';
      out += v->String();
      out += "> ";
    } else if constexpr (kPacked) {
      for (uint64_t x : v) {
        name();
        out += std::to_string(x);
        out += ' ';
      }
    } else if constexpr (IsVector<V>::value) {
      for (const auto& e : v) {
        name();
        out += '<';
        out += e.String();
        out += "> ";
      }
    } else if constexpr (std::is_same_v<V, bool>) {
      if (!v) return;
      name();
      out += "true ";
    } else if constexpr (std::is_enum_v<V>) {
      if (Wide(v) == 0) return;
      name();
      out += String(v);  // the enum's own text form, found by argument lookup
      out += ' ';
    } else {
      if (v == 0) return;
      name();
      out += std::to_string(v);
      out += ' ';
    }
  }
};

// ---- one record -------------------------------------------------------------------

template <class T>
struct Codec {
  using Fields = typename Schema<T>::Fields;
  static constexpr size_t kCount = std::tuple_size_v<Fields>;
  template <size_t I>
  using F = std::tuple_element_t<I, Fields>;

  static constexpr bool Ascending() {
    return []<size_t... I>(std::index_sequence<I...>) {
      uint32_t nums[] = {0, F<I>::kNum...};
      for (size_t i = 1; i < sizeof(nums) / sizeof(nums[0]); i++)
        if (nums[i] <= nums[i - 1]) return false;
      return true;
    }(std::make_index_sequence<kCount>{});
  }
  static_assert(Ascending(), "fields must be listed in ascending number");

  static size_t Size(const T& r) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return (size_t{0} + ... + F<I>::Size(r));
    }(std::make_index_sequence<kCount>{});
  }

  // Fields from the highest number to the lowest, each value before its key,
  // so that the finished bytes read in ascending order.
  static char* EncodeBack(const T& r, char* p) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((p = F<kCount - 1 - I>::EncodeBack(r, p)), ...);
    }(std::make_index_sequence<kCount>{});
    return p;
  }

  static base::Error Decode(T& r, std::string_view data) {
    const char* const begin = data.data();
    const char* const end = begin + data.size();
    const char* p = begin;
    while (p < end) {
      const char* const fstart = p;
      uint64_t key;
      if (VarintStatus s = GetVarint(p, end, &key); s != VarintStatus::kOk) return VarintError(s);
      int wt = static_cast<int>(key & 7);
      if (wt == 4)
        return base::Error::New(fmt::format("proto: {}: wiretype end group for non-group", Schema<T>::kName));
      int32_t num = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
      if (num <= 0)
        return base::Error::New(
            fmt::format("proto: {}: illegal tag {} (wire type {})", Schema<T>::kName, num, wt));
      base::Error err;
      bool known = [&]<size_t... I>(std::index_sequence<I...>) {
        return ((static_cast<uint32_t>(num) == F<I>::kNum ? (err = F<I>::Decode(r, wt, p, begin, end), true)
                                                           : false) ||
                ...);
      }(std::make_index_sequence<kCount>{});
      if (known) {
        if (err) return err;
        continue;
      }
      // A field the record does not define: measured from its key and dropped.
      uint64_t len = 0;
      if (base::Error e = SkipField(fstart, end, &len)) return e;
      if (len > static_cast<uint64_t>(end - fstart)) return base::ErrUnexpectedEOF;
      p = fstart + len;
    }
    return {};
  }

  static std::string Text(const T& r) {
    std::string out;
    [&]<size_t... I>(std::index_sequence<I...>) { (F<I>::Text(r, out), ...); }(std::make_index_sequence<kCount>{});
    return out;
  }
};

// Text form of an enum from its name table: the name, or the decimal value.
template <size_t N>
std::string EnumText(const std::array<std::string_view, N>& names, int32_t v) {
  if (v >= 0 && static_cast<size_t>(v) < N && !names[static_cast<size_t>(v)].empty())
    return std::string(names[static_cast<size_t>(v)]);
  return std::to_string(v);
}

}  // namespace torvan::broker::client::divo::pb::proto3

// Defines the operations that TORVAN_PROTO3_RECORD(T) declares, from the
// specialisation proto3::Schema<T> visible at this point.
#define TORVAN_PROTO3_DEFINE(T)                                                                   \
  size_t T::Size() const { return ::torvan::broker::client::divo::pb::proto3::Codec<T>::Size(*this); } \
  char* T::EncodeBack(char* end) const {                                                          \
    return ::torvan::broker::client::divo::pb::proto3::Codec<T>::EncodeBack(*this, end);           \
  }                                                                                               \
  std::string T::Marshal() const {                                                                \
    size_t n = Size();                                                                            \
    std::string out;                                                                              \
    out.resize_and_overwrite(n, [&](char* buf, size_t) {                                          \
      EncodeBack(buf + n);                                                                        \
      return n;                                                                                   \
    });                                                                                           \
    return out;                                                                                   \
  }                                                                                               \
  size_t T::MarshalTo(std::span<char> buf) const {                                                \
    size_t n = Size();                                                                            \
    EncodeBack(buf.data() + n);                                                                   \
    return n;                                                                                     \
  }                                                                                               \
  size_t T::MarshalToSizedBuffer(std::span<char> buf) const {                                     \
    char* end = buf.data() + buf.size();                                                          \
    return static_cast<size_t>(end - EncodeBack(end));                                            \
  }                                                                                               \
  ::torvan::base::Error T::Unmarshal(std::string_view data) {                                     \
    return ::torvan::broker::client::divo::pb::proto3::Codec<T>::Decode(*this, data);              \
  }                                                                                               \
  std::string T::String() const { return ::torvan::broker::client::divo::pb::proto3::Codec<T>::Text(*this); }
