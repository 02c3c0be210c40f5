/*
 * Converts application values to payload bytes and back in three formats, and keeps the registry
 * through which encoders are found by name. Value and Target carry the conversions chosen at the
 * call site; each encoder tests for the exact types it treats specially, then falls back on such a
 * conversion or returns an error. Exceptions from the JSON and msgpack libraries are caught and
 * returned as base::Error. The registry is the only mutable shared state, and its mutex guards
 * each access to the map.
 */
#include "broker/client/rivu/encoders/builtin/encoders.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include <re2/re2.h>

#include "base/sync.h"

namespace torvan::broker::client::rivu::encoders::builtin {

// Falls back to the raw type name when demangling fails. The demangled buffer is allocated with
// malloc, hence the free, which accepts null as well.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : t.name();
  std::free(d);
  return out;
}

namespace {

base::Error SyntaxError(std::string_view fn, std::string_view s) {
  return base::Errorf("{}: parsing \"{}\": invalid syntax", fn, s);
}
base::Error RangeError(std::string_view fn, std::string_view s) {
  return base::Errorf("{}: parsing \"{}\": value out of range", fn, s);
}

// Decimal signed 64-bit integer; a leading "+" is allowed like a "-".
base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view d = s;
  // from_chars takes no leading plus, so it is dropped first: "+42" gives 42, while "++42" fails
  // the next check.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d[0] == '+' || (d[0] == '-' && d.size() == 1))
    return base::Unexpected(SyntaxError("ParseInt", s));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return base::Unexpected(RangeError("ParseInt", s));
  // from_chars stops at the first byte it cannot use, so the end pointer must be compared: "12abc"
  // would otherwise pass as 12.
  if (ec != std::errc() || p != d.data() + d.size()) return base::Unexpected(SyntaxError("ParseInt", s));
  return v;
}

// F sets the range as well as the precision: "1e39" is out of range for float but fine for double.
template <class F>
base::Result<F> ParseFloat(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  F v{};
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec == std::errc::result_out_of_range) return base::Unexpected(RangeError("ParseFloat", s));
  if (d.empty() || ec != std::errc() || p != d.data() + d.size())
    return base::Unexpected(SyntaxError("ParseFloat", s));
  return v;
}

// Only these spellings are accepted; "yes" or "tRUE" is a syntax error.
base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Unexpected(SyntaxError("ParseBool", s));
}

// Writes the target only on success, so a failed parse leaves the caller's variable unchanged. The
// cast narrows without a check: 4294967297 stored into an int32_t becomes 1.
template <class T, class R>
base::Error Store(Target t, base::Result<R> r) {
  if (!r) return r.error();
  *t.As<T>() = static_cast<T>(*r);
  return {};
}

const base::Error ErrNoTarget = base::Error::New("rivu: no target to decode into");

}  // namespace

base::Result<std::string> DefaultEncoder::Encode(std::string_view, Value v) {
  if (v.Empty()) return std::string();
  if (auto* s = v.As<std::string>()) return *s;
  if (auto* s = v.As<std::string_view>()) return std::string(*s);
  if (auto* b = v.As<Bytes>()) return std::string(b->begin(), b->end());
  if (auto* b = v.As<bool>()) return std::string(*b ? "true" : "false");
  if (auto text = v.Text()) return text(v.Ptr());
  // The last resort is not an error: a record ns::Rec without a formatter is sent as "{ns::Rec}".
  return "{" + TypeName(v.Type()) + "}";
}

base::Error DefaultEncoder::Decode(std::string_view, std::string_view data, Target t) {
  if (t.Empty()) return ErrNoTarget;
  if (auto* s = t.As<std::string>()) {
    s->assign(data);
    return {};
  }
  // The caller's view is valid only as long as the buffer behind data.
  if (auto* s = t.As<std::string_view>()) {  // a view of the payload, not a copy
    *s = data;
    return {};
  }
  if (auto* b = t.As<Bytes>()) {
    b->assign(data.begin(), data.end());
    return {};
  }
  // long and long long are distinct types even at equal width, and int64_t names just one of them,
  // so both are tested.
  if (t.As<int64_t>()) return Store<int64_t>(t, ParseInt(data));
  if (t.As<long long>()) return Store<long long>(t, ParseInt(data));
  // A 32-bit target takes the 64-bit value narrowed, as documented.
  if (t.As<int32_t>()) return Store<int32_t>(t, ParseInt(data));
  if (t.As<float>()) return Store<float>(t, ParseFloat<float>(data));
  if (t.As<double>()) return Store<double>(t, ParseFloat<double>(data));
  if (t.As<bool>()) return Store<bool>(t, ParseBool(data));
  return base::Errorf("rivu: Default Encoder can't decode to type {}", TypeName(t.Type()));
}

base::Result<std::string> JsonEncoder::Encode(std::string_view, Value v) {
  if (v.Empty()) return std::string("null");
  // Null when the static type has no JSON conversion; a conversion that throws comes back as an
  // error in j instead.
  auto fn = v.Json();
  if (!fn) return base::Unexpected(base::Errorf("rivu: json: unsupported type: {}", TypeName(v.Type())));
  auto j = fn(v.Ptr());
  if (!j) return base::Unexpected(j.error());
  try {
    return j->dump();
  } catch (const std::exception& e) {  // invalid UTF-8 in a text
    return base::Unexpected(base::Errorf("rivu: json: {}", e.what()));
  }
}

base::Error JsonEncoder::Decode(std::string_view, std::string_view data, Target t) {
  if (t.Empty()) return ErrNoTarget;
  // Text and byte targets are served before any parsing, so they accept payloads that are not
  // valid JSON. The payload "" (two quote bytes) gives an empty text.
  if (auto* s = t.As<std::string>()) {
    // A lone quote byte begins and ends with a quote but has no inside: it is
    // taken whole, like any other unquoted payload.
    if (data.size() >= 2 && data.front() == '"' && data.back() == '"')
      s->assign(data.substr(1, data.size() - 2));
    else
      s->assign(data);
    return {};
  }
  if (auto* b = t.As<Bytes>()) {
    b->assign(data.begin(), data.end());
    return {};
  }
  auto fn = t.FromJson();
  if (!fn) return base::Errorf("rivu: json: cannot decode into type {}", TypeName(t.Type()));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const std::exception& e) {
    return base::Errorf("rivu: json: {}", e.what());
  }
  if (auto err = fn(j, t.Ptr())) return base::Errorf("rivu: json: {}", err.Text());
  return {};
}

// Writes a two-element array of tag and value: the int 7 becomes 92 a3 69 6e 74 07, that is array
// of 2, text of 3 bytes, "int", 7. Value sets its pack and tag functions together, so testing pack
// covers both.
base::Result<std::string> TypedEncoder::Encode(std::string_view, Value v) {
  auto pack = v.Pack();
  if (!pack) {
    return base::Unexpected(base::Errorf("rivu: typed encoder can't encode type {}",
                                         v.Empty() ? std::string("nil") : TypeName(v.Type())));
  }
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(2);
  pk.pack(v.Tag()());
  pack(v.Ptr(), pk);
  return std::string(buf.data(), buf.size());
}

base::Error TypedEncoder::Decode(std::string_view, std::string_view data, Target t) {
  if (t.Empty()) return ErrNoTarget;
  auto unpack = t.Unpack();
  if (!unpack) return base::Errorf("rivu: typed encoder can't decode to type {}", TypeName(t.Type()));
  try {
    // The handle owns the memory that o points into, so it must live until unpack has finished.
    msgpack::object_handle oh = msgpack::unpack(data.data(), data.size());
    const msgpack::object& o = oh.get();
    // The order matters: via is a union, readable as an array only once the type is known, and the
    // size must be checked before the first element is read.
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 2 ||
        o.via.array.ptr[0].type != msgpack::type::STR)
      return base::Error::New("rivu: typed encoder: payload is not a typed value");
    std::string tag = o.via.array.ptr[0].as<std::string>();
    std::string want = t.Tag()();
    // The tag names a kind, not a width: an int32_t payload is tagged "int" and also decodes into
    // an int64_t. A number too large for a narrower target makes unpack throw, which is caught
    // below.
    if (tag != want) return base::Errorf("rivu: typed encoder: payload holds {}, target is {}", tag, want);
    unpack(o.via.array.ptr[1], t.Ptr());
    return {};
  } catch (const std::exception& e) {
    return base::Errorf("rivu: typed encoder: {}", e.what());
  }
}

namespace {

struct Registry {
  base::Mutex mu;
  // The transparent comparator lets LookupEncoder search with a string_view without building a
  // string.
  std::map<std::string, EncoderPtr, std::less<>> encoders;
  Registry() {
    encoders.emplace(kJsonEncoder, std::make_shared<JsonEncoder>());
    encoders.emplace(kTypedEncoder, std::make_shared<TypedEncoder>());
    encoders.emplace(kDefaultEncoder, std::make_shared<DefaultEncoder>());
  }
};

// Built on first use, so static initializers elsewhere can register encoders in whatever order
// they run.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Prepared when the library loads, so no caller waits on a first compile.
const bool kStarted = (TheRegistry(), ValidBucketRe(), ValidKeyRe(), SemVerRe(), true);

}  // namespace

// Callers that already hold the replaced encoder keep it alive through their own shared pointer.
void RegisterEncoder(std::string_view name, EncoderPtr enc) {
  Registry& r = TheRegistry();
  std::lock_guard l(r.mu);
  r.encoders.insert_or_assign(std::string(name), std::move(enc));
}

// Returns a copy of the shared pointer, so the encoder can be used after the lock is released,
// even if its name is registered anew.
EncoderPtr LookupEncoder(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard l(r.mu);
  auto it = r.encoders.find(name);
  return it == r.encoders.end() ? nullptr : it->second;
}

// Anchored at both ends, so the whole name must match and an empty one fails.
const re2::RE2& ValidBucketRe() {
  static const re2::RE2 re(R"(\A[a-zA-Z0-9_-]+\z)");
  return re;
}
const re2::RE2& ValidKeyRe() {
  static const re2::RE2 re(R"(\A[-/_=\.a-zA-Z0-9]+\z)");
  return re;
}
// Anchored only at the start, with minor and patch optional: "v2.10.3-beta" captures 2, 10 and 3,
// while "v2" leaves the last two groups unmatched.
const re2::RE2& SemVerRe() {
  static const re2::RE2 re(R"(\Av?([0-9]+)\.?([0-9]+)?\.?([0-9]+)?)");
  return re;
}

}  // namespace torvan::broker::client::rivu::encoders::builtin
