// Building blocks of the wire records (torvan_go.h): byte strings, lists and
// maps that tell "absent" (never set) from "present but empty", the two fixed
// decoder errors, enum descriptions, and the nil-safe helpers shared by every
// record.
//
// Presence rules: a non-empty value is always present. An empty one is absent
// unless it was marked present: by the decoder (a bytes field that arrived with
// zero length), by assigning a value to a Bytes, or by MarkPresent(). The codec
// writes neither absent nor empty values; only the literal text form shows the
// difference.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protobuf/varint.h"

namespace torvan::protobuf {

// The two fixed decoder errors, ErrNegativeLength and ErrIntegerOverflow, are
// declared in protobuf/varint.h with the varint and skip helpers.

// A byte string (a bytes field or the unknown-field bytes of a record).
class Bytes : public std::string {
 public:
  Bytes() = default;
  Bytes(const char* s) : std::string(s), present_(true) {}
  Bytes(const char* s, size_t n) : std::string(s, n), present_(true) {}
  Bytes(std::string s) : std::string(std::move(s)), present_(true) {}
  Bytes(std::string_view s) : std::string(s), present_(true) {}
  Bytes(std::initializer_list<char> il) : std::string(il), present_(true) {}

  Bytes& operator=(const char* s) { return Set(std::string_view(s)); }
  Bytes& operator=(std::string_view s) { return Set(s); }
  Bytes& operator=(const std::string& s) { return Set(s); }
  Bytes& operator=(std::string&& s) {
    std::string::operator=(std::move(s));
    present_ = true;
    return *this;
  }

  bool IsNil() const { return empty() && !present_; }
  void SetNil() {
    clear();
    present_ = false;
  }
  void MarkPresent() { present_ = true; }
  const std::string& str() const { return *this; }
  std::string& str() { return *this; }

 private:
  Bytes& Set(std::string_view s) {
    std::string::assign(s.data(), s.size());
    present_ = true;
    return *this;
  }
  bool present_ = false;
};

// A repeated field. Elements are held by value: a list holds no absent element.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(std::initializer_list<T> il) : std::vector<T>(il), present_(true) {}
  List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}
  bool IsNil() const { return this->empty() && !present_; }
  void SetNil() {
    this->clear();
    present_ = false;
  }
  void MarkPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// A map field. Record values are std::optional: a key may map to no record.
template <class K, class V>
class Map : public std::unordered_map<K, V> {
 public:
  using std::unordered_map<K, V>::unordered_map;
  Map(std::initializer_list<typename std::unordered_map<K, V>::value_type> il)
      : std::unordered_map<K, V>(il), present_(true) {}
  bool IsNil() const { return this->empty() && !present_; }
  void SetNil() {
    this->clear();
    present_ = false;
  }
  void MarkPresent() { present_ = true; }

 private:
  bool present_ = false;
};

// Description of one enum of the schema, for its text form and for the
// message registry.
struct EnumInfo {
  std::string_view name;       // in-program name, "Subscribe_SubscribeType"
  std::string_view full_name;  // registered name, "torvan.Subscribe_SubscribeType"
  std::span<const std::string_view> names;  // value i has name names[i]
  std::span<const int> path;                // place in the descriptor: [5, 1]
};

// The name of `value` in `e`, or the value in decimal.
std::string EnumString(const EnumInfo& e, int32_t value);

// The 11 enums in registration order.
std::span<const EnumInfo* const> AllEnums();

// Field tables of the codec (codec_table.h); opaque here.
struct MessageInfo;

// Nil-safe forms: an absent record ("nil") renders as "nil" and equals only
// another absent one.
template <class T>
std::string String(const T* m) {
  return m ? m->String() : std::string("nil");
}
template <class T>
std::string LiteralString(const T* m) {
  return m ? m->LiteralString() : std::string("nil");
}
template <class T>
bool Equal(const T* a, const T* b) {
  if (!a || !b) return a == b;
  return a->Equal(*b);
}

}  // namespace torvan::protobuf

// Operations that every record declares; defined in torvan_go_records.cpp.
#define TORVAN_RECORD_OPS(T)                                                           \
  static const ::torvan::protobuf::MessageInfo& Schema();                              \
  /* exact length of the encoding */                                                   \
  size_t Size() const;                                                                 \
  /* the encoding, in one buffer of exactly Size() bytes */                            \
  std::string Marshal() const;                                                         \
  /* writes the encoding at the start of buf; fails when buf is shorter than Size() */ \
  ::torvan::base::Result<size_t> MarshalTo(std::span<char> buf) const;                 \
  /* writes the encoding at dst, which must hold Size() bytes; returns the end */      \
  char* MarshalToUnchecked(char* dst) const;                                           \
  /* decodes data, merging into what the record holds */                               \
  ::torvan::base::Error Unmarshal(std::string_view data);                              \
  void Reset();                                                                        \
  /* generic merge: set scalars, strings and bytes overwrite, lists append, */         \
  /* map entries replace, nested records merge, unknown bytes append */                \
  void Merge(const T& src);                                                            \
  /* drops the unknown-field bytes of this record and of every nested one */           \
  void DiscardUnknown();                                                               \
  /* compact text form "&T{Field:value,...}" */                                        \
  std::string String() const;                                                          \
  /* literal text form "&torvan.T{Field: literal,\n...}" */                            \
  std::string LiteralString() const;                                                   \
  /* field-by-field equality */                                                        \
  bool Equal(const T& other) const;                                                    \
  bool Equal(const T* other) const { return other && Equal(*other); }                  \
  bool Equal(std::nullptr_t) const { return false; }                                   \
  template <class U>                                                                   \
    requires(!std::is_same_v<std::remove_cvref_t<std::remove_pointer_t<U>>, T>)        \
  bool Equal(const U&) const {                                                         \
    return false;                                                                      \
  }                                                                                    \
  friend bool operator==(const T& a, const T& b) { return a.Equal(b); }                \
  /* JSON form: schema field names as keys, zero values left out */                   \
  std::string MarshalJSON() const;                                                     \
  ::torvan::base::Error UnmarshalJSON(std::string_view text);                          \
  void ToJSON(nlohmann::ordered_json& out) const;                                              \
  ::torvan::base::Error FromJSON(const nlohmann::ordered_json& in);

// Formatting a record or an enum as a general value ("{}") gives its compact
// text form, as logging a record does.
template <class T>
  requires requires(const T& m) {
    { T::kFullName } -> std::convertible_to<std::string_view>;
    { m.String() } -> std::convertible_to<std::string>;
  }
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.String(), ctx);
  }
};
template <class E>
  requires(std::is_enum_v<E> && requires(E v) {
    { String(v) } -> std::convertible_to<std::string>;  // found by argument lookup
  })
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(String(v), ctx);
  }
};
