// Payload encoders: objects that turn an application value into message
// payload bytes and back, and the process-wide registry that names them.
//
//   auto enc = LookupEncoder("json");
//   auto data = enc->Encode("subj", Value(myRecord));      // Result<std::string>
//   MyRecord r;  base::Error e = enc->Decode("subj", *data, Target(&r));
//
// "Any value" in C++: `Value` is a read-only, type-erased reference to a value
// of any type, built implicitly from `const T&`; `Target` a type-erased
// pointer to the caller's variable, built from `T*`. Both remember, from the
// static type at the call site, the conversions the built-in encoders need
// (a fmt printer, JSON and msgpack conversions) when the type has them; an
// encoder asked to use a conversion the type lacks fails with an error,
// never at compile time. Neither owns what it refers to: the referent must
// outlive the call.
//
// Three encoders are registered before main runs: "json" (JSON through
// nlohmann-json), "typed" (a self-describing msgpack stream) and "default"
// (plain text of simple values). The built-in encoders hold no state and are
// safe for concurrent use; the registry is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace torvan::broker::client::rivu::encoders::builtin {

namespace base = torvan::base;

// Byte lists are vectors of bytes; text is std::string.
using Bytes = std::vector<uint8_t>;

// The readable name of a type ("int", "std::vector<unsigned char>", "ns::Rec").
std::string TypeName(const std::type_info& t);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// Types the typed encoder can write and read: numbers, booleans, text,
// records with msgpack fields (MSGPACK_DEFINE) and vectors and maps of these.
template <class T>
constexpr bool Packable() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (IsVector<T>::value) {
    return Packable<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return Packable<typename T::key_type>() && Packable<typename T::mapped_type>();
  } else {
    return requires(T& v, msgpack::packer<msgpack::sbuffer>& pk, const msgpack::object& o) {
      v.msgpack_pack(pk);
      v.msgpack_unpack(o);
    };
  }
}

// The type's description written ahead of its value in a typed payload.
template <class T>
std::string TypedTag() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int";
  else if constexpr (std::is_integral_v<T>) return "uint";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else if constexpr (IsVector<T>::value) return "[]" + TypedTag<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[" + TypedTag<typename T::key_type>() + "]" + TypedTag<typename T::mapped_type>();
  else return TypeName(typeid(T));
}

}  // namespace detail

// A read-only reference to a value of any type (or to no value).
class Value {
 public:
  Value() = default;  // no value
  Value(std::nullptr_t) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Value>)
  Value(const T& v) : p_(&v), t_(&typeid(T)) {
    if constexpr (fmt::is_formattable<T>::value) {
      text_ = [](const void* p) { return fmt::format("{}", *static_cast<const T*>(p)); };
    }
    if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
      json_ = [](const void* p) -> base::Result<nlohmann::json> {
        try {
          return nlohmann::json(*static_cast<const T*>(p));
        } catch (const std::exception& e) {
          return base::Unexpected(base::Error::New(e.what()));
        }
      };
    }
    if constexpr (detail::Packable<T>()) {
      pack_ = [](const void* p, msgpack::packer<msgpack::sbuffer>& pk) {
        pk.pack(*static_cast<const T*>(p));
      };
      tag_ = [] { return detail::TypedTag<T>(); };
    }
  }

  bool Empty() const { return p_ == nullptr; }
  const std::type_info& Type() const { return *t_; }
  template <class T>
  const T* As() const {
    return *t_ == typeid(T) ? static_cast<const T*>(p_) : nullptr;
  }

  // The conversions remembered at construction; absent when the type lacks one.
  using TextFn = std::string (*)(const void*);
  using JsonFn = base::Result<nlohmann::json> (*)(const void*);
  using PackFn = void (*)(const void*, msgpack::packer<msgpack::sbuffer>&);
  using TagFn = std::string (*)();
  TextFn Text() const { return text_; }
  JsonFn Json() const { return json_; }
  PackFn Pack() const { return pack_; }
  TagFn Tag() const { return tag_; }
  const void* Ptr() const { return p_; }

 private:
  const void* p_ = nullptr;
  const std::type_info* t_ = &typeid(void);
  TextFn text_ = nullptr;
  JsonFn json_ = nullptr;
  PackFn pack_ = nullptr;
  TagFn tag_ = nullptr;
};

// A pointer to the caller's variable that a decoder fills (or no target).
class Target {
 public:
  Target() = default;  // no target
  Target(std::nullptr_t) {}
  template <class T>
  Target(T* p) : p_(p), t_(&typeid(T)) {
    if constexpr (requires(const nlohmann::json& j) { j.get<T>(); }) {
      from_json_ = [](const nlohmann::json& j, void* p) -> base::Error {
        try {
          j.get_to(*static_cast<T*>(p));
          return {};
        } catch (const std::exception& e) {
          return base::Error::New(e.what());
        }
      };
    }
    if constexpr (detail::Packable<T>()) {
      unpack_ = [](const msgpack::object& o, void* p) { o.convert(*static_cast<T*>(p)); };
      tag_ = [] { return detail::TypedTag<T>(); };
    }
  }

  bool Empty() const { return p_ == nullptr; }
  const std::type_info& Type() const { return *t_; }
  template <class T>
  T* As() const {
    return *t_ == typeid(T) ? static_cast<T*>(p_) : nullptr;
  }

  using FromJsonFn = base::Error (*)(const nlohmann::json&, void*);
  using UnpackFn = void (*)(const msgpack::object&, void*);  // throws msgpack errors
  using TagFn = std::string (*)();
  FromJsonFn FromJson() const { return from_json_; }
  UnpackFn Unpack() const { return unpack_; }
  TagFn Tag() const { return tag_; }
  void* Ptr() const { return p_; }

 private:
  void* p_ = nullptr;
  const std::type_info* t_ = &typeid(void);
  FromJsonFn from_json_ = nullptr;
  UnpackFn unpack_ = nullptr;
  TagFn tag_ = nullptr;
};

// Turns values into payloads and back. The subject is passed for encoders that
// care; the built-in ones ignore it.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Error Decode(std::string_view subject, std::string_view data, Target target) = 0;
  virtual base::Result<std::string> Encode(std::string_view subject, Value v) = 0;
};
using EncoderPtr = std::shared_ptr<Encoder>;

// Plain text of simple values: text and byte lists as they are, booleans as
// "true"/"false", no value as an empty payload, anything else in its fmt form
// (or its type name in braces when it has none). Decodes into text, byte
// lists, 32- and 64-bit integers and floats, and booleans.
class DefaultEncoder final : public Encoder {
 public:
  base::Error Decode(std::string_view subject, std::string_view data, Target target) override;
  base::Result<std::string> Encode(std::string_view subject, Value v) override;
};

// JSON. A text target takes the payload between a surrounding pair of double
// quotes as it is (escapes untouched), else the whole payload; a byte-list
// target takes the payload; any other target is decoded from JSON.
class JsonEncoder final : public Encoder {
 public:
  base::Error Decode(std::string_view subject, std::string_view data, Target target) override;
  base::Result<std::string> Encode(std::string_view subject, Value v) override;
};

// A self-describing typed stream: each payload is one msgpack array of the
// value's type description (text) and the value. Decoding checks that the
// description matches the target's type before reading the value.
class TypedEncoder final : public Encoder {
 public:
  base::Error Decode(std::string_view subject, std::string_view data, Target target) override;
  base::Result<std::string> Encode(std::string_view subject, Value v) override;
};

// Registration names of the built-in encoders.
inline constexpr std::string_view kJsonEncoder = "json";
inline constexpr std::string_view kTypedEncoder = "typed";
inline constexpr std::string_view kDefaultEncoder = "default";

// Stores `enc` under `name`, replacing an earlier one. Safe from any task.
void RegisterEncoder(std::string_view name, EncoderPtr enc);
// The encoder registered under `name`, or null.
EncoderPtr LookupEncoder(std::string_view name);

// Patterns prepared at start-up: bucket names (letters, digits, "_", "-"),
// key-value keys (letters, digits, "-", "/", "_", "=", ".") and server
// versions ("v1.2.3": major, minor and patch captured).
const re2::RE2& ValidBucketRe();
const re2::RE2& ValidKeyRe();
const re2::RE2& SemVerRe();

}  // namespace torvan::broker::client::rivu::encoders::builtin
