// JSON form of the wire records: schema field names as keys, zero values left
// out, bytes as standard base64, enums and 64-bit integers as plain numbers,
// map keys sorted. Reading matches keys without regard to case and ignores
// unknown keys.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "protobuf/codec_table.h"

namespace torvan::protobuf::json {
namespace {

using base::Error;
// Members are written in declaration order; map keys sorted as texts.
using json = nlohmann::ordered_json;
using SSMap = Map<std::string, std::string>;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes form 24 bits, cut into four indexes of six bits: "Man" gives "TWFu". One or two
// bytes left over are filled with zero bits and padded, so "M" gives "TQ==".
std::string Base64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard base64 with padding; line breaks are ignored.
bool Unbase64(std::string_view in, std::string* out, size_t* bad_at) {
  out->clear();
  // `acc` is not cleared between characters: old bits drop off the top, and just the lowest `bits`
  // of it count. For "TWFu" `bits` goes 6, 12, 10, 8, with a byte taken out at each of the last
  // three.
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0, seen = 0;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    // Line breaks do not count towards `seen`, but they do count in the position reported through
    // `bad_at`.
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && seen % 4 >= 2) {
      // Padding fits only as the third or fourth character of a group. In "TQ==" the two signs
      // come at `seen` 2 and 3; one more would come at 4 and be refused.
      pad++;
      seen++;
      continue;
    } else {
      *bad_at = i;
      return false;
    }
    // Once padding has begun, no further data character is accepted.
    if (pad) {
      *bad_at = i;
      return false;
    }
    seen++;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // An incomplete group, such as "TQ=", is reported at the end of the input. `out` may already
  // hold bytes when this function fails.
  if (seen % 4 != 0) {
    *bad_at = in.size();
    return false;
  }
  return true;
}

// Serves int32 and enum fields alike; copying the bytes avoids reading an enum object through an
// int32_t reference.
int32_t GetInt32(const void* rec, const FieldInfo& f) {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(rec) + f.offset, sizeof v);
  return v;
}
void SetInt32(void* rec, const FieldInfo& f, int32_t v) {
  std::memcpy(static_cast<char*>(rec) + f.offset, &v, sizeof v);
}

// ---- writing ------------------------------------------------------------------

void Write(const MessageInfo& mi, const void* rec, json& out);

// Carries state through the plain function pointer and void* that map_each takes. The keys are
// copies, but the values point into the record, which must stay unchanged until they are written.
struct MapWriteCtx {
  const MessageInfo* sub;
  std::vector<std::pair<std::string, const void*>> entries;
};

// Indexing `out` with a key creates that member, so it is done only after the value proved
// non-empty; an unset field leaves no trace.
void WriteField(const FieldInfo& f, const void* rec, json& out) {
  const void* fp = static_cast<const char*>(rec) + f.offset;
  std::string key(f.name);
  switch (f.kind) {
    case Kind::kString:
      if (auto& s = FieldAt<std::string>(rec, f); !s.empty()) out[key] = s;
      break;
    case Kind::kBytes:
      if (auto& s = FieldAt<Bytes>(rec, f); !s.empty()) out[key] = Base64(s);
      break;
    case Kind::kBool:
      if (FieldAt<bool>(rec, f)) out[key] = true;
      break;
    case Kind::kInt32:
    case Kind::kEnum:
      if (int32_t v = GetInt32(rec, f)) out[key] = v;
      break;
    case Kind::kInt64:
      if (int64_t v = FieldAt<int64_t>(rec, f)) out[key] = v;
      break;
    case Kind::kUint32:
      if (uint32_t v = FieldAt<uint32_t>(rec, f)) out[key] = v;
      break;
    case Kind::kUint64:
      if (uint64_t v = FieldAt<uint64_t>(rec, f)) out[key] = v;
      break;
    case Kind::kMessage:
      // Presence decides here, not content: a message that is present with nothing set is written
      // as {}.
      if (const void* m = f.sub->ops->opt_get(fp)) Write(*f.sub, m, out[key]);
      break;
    case Kind::kRepMessage: {
      size_t n = f.sub->ops->list_size(fp);
      // A list that is present but empty is left out just like an absent one.
      if (!n) break;
      json arr = json::array();
      // Each element is filled before the next is appended, so the reference is not used after the
      // array has grown.
      for (size_t i = 0; i < n; i++) Write(*f.sub, f.sub->ops->list_at(fp, i), arr.emplace_back());
      out[key] = std::move(arr);
      break;
    }
    case Kind::kRepString:
      if (auto& l = FieldAt<List<std::string>>(rec, f); !l.empty())
        out[key] = static_cast<const std::vector<std::string>&>(l);
      break;
    case Kind::kRepInt64:
      if (auto& l = FieldAt<List<int64_t>>(rec, f); !l.empty())
        out[key] = static_cast<const std::vector<int64_t>&>(l);
      break;
    case Kind::kMapSS: {
      auto& m = FieldAt<SSMap>(rec, f);
      if (m.empty()) break;
      std::vector<std::pair<std::string_view, std::string_view>> sorted(m.begin(), m.end());
      // The JSON object keeps insertion order, so sorting has to come before the members are
      // added.
      std::sort(sorted.begin(), sorted.end());
      json obj = json::object();
      for (auto& [k, v] : sorted) obj[std::string(k)] = v;
      out[key] = std::move(obj);
      break;
    }
    case Kind::kMapSM:
    case Kind::kMapIM: {
      bool ik = f.kind == Kind::kMapIM;
      if (!f.sub->ops->map_size(fp, ik)) break;
      MapWriteCtx ctx{f.sub, {}};
      // `sk` is null for maps with integer keys; the number is then turned into decimal text, as
      // JSON keys are strings.
      f.sub->ops->map_each(fp, ik, &ctx, [](void* c, const std::string* sk, int32_t k, const void* v) {
        static_cast<MapWriteCtx*>(c)->entries.emplace_back(sk ? *sk : std::to_string(k), v);
      });
      // Integer keys are compared as text too, so "10" comes before "2".
      std::sort(ctx.entries.begin(), ctx.entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      json obj = json::object();
      for (auto& [k, v] : ctx.entries) {
        json& slot = obj[k];
        // A null value is written as null, which keeps it apart from a present empty message,
        // written as {}.
        if (v)
          Write(*f.sub, v, slot);
        else
          slot = nullptr;
      }
      out[key] = std::move(obj);
      break;
    }
  }
}

// Replaces whatever `out` held, and yields {} for a record with nothing set.
void Write(const MessageInfo& mi, const void* rec, json& out) {
  out = json::object();
  for (const FieldInfo& f : mi.fields) WriteField(f, rec, out);
}

// ---- reading ------------------------------------------------------------------

Error Read(const MessageInfo& mi, void* rec, const json& in);

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// Names the field as the schema spells it, even if the input used another case.
Error Mismatch(const MessageInfo& mi, const FieldInfo& f, const json& v, std::string_view want) {
  return Error::New(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(v),
                                mi.name, f.name, want));
}

// Accepts integers that fit T. Fractional types are refused, even 1.0, as are values out of range:
// 2147483648 for int32_t or -1 for uint32_t. `out` is written only on success, so callers can pass
// the field itself.
template <class T>
bool GetInteger(const json& v, T* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The comparison is made in 64 bits, ahead of the cast that would otherwise cut the value
    // down.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    *out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested first, so the conversion to unsigned sees no negative number.
      if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    } else {
      if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
    }
    *out = static_cast<T>(s);
    return true;
  }
  return false;
}

Error ReadField(const MessageInfo& mi, const FieldInfo& f, void* rec, const json& v) {
  void* fp = static_cast<char*>(rec) + f.offset;
  if (v.is_null()) {
    // null clears what can be absent and leaves scalars alone.
    switch (f.kind) {
      case Kind::kBytes: FieldAt<Bytes>(rec, f).SetNil(); break;
      case Kind::kMessage: f.sub->ops->opt_reset(fp); break;
      case Kind::kRepMessage: f.sub->ops->list_set_nil(fp); break;
      case Kind::kRepString: FieldAt<List<std::string>>(rec, f).SetNil(); break;
      case Kind::kRepInt64: FieldAt<List<int64_t>>(rec, f).SetNil(); break;
      case Kind::kMapSS: FieldAt<SSMap>(rec, f).SetNil(); break;
      default: break;
    }
    return {};
  }
  switch (f.kind) {
    case Kind::kString:
      if (!v.is_string()) return Mismatch(mi, f, v, "string");
      FieldAt<std::string>(rec, f) = v.get_ref<const std::string&>();
      return {};
    case Kind::kBytes: {
      if (!v.is_string()) return Mismatch(mi, f, v, "bytes");
      std::string raw;
      size_t bad = 0;
      // Decodes into a temporary, so bad input leaves the field as it was.
      if (!Unbase64(v.get_ref<const std::string&>(), &raw, &bad))
        return Error::New(fmt::format("illegal base64 data at input byte {}", bad));
      FieldAt<Bytes>(rec, f) = std::move(raw);
      return {};
    }
    case Kind::kBool:
      if (!v.is_boolean()) return Mismatch(mi, f, v, "bool");
      FieldAt<bool>(rec, f) = v.get<bool>();
      return {};
    case Kind::kInt32:
    case Kind::kEnum: {
      // Enums are read as numbers; a name in quotes is a mismatch, and the number is not checked
      // against the known values.
      int32_t x;
      if (!GetInteger(v, &x)) return Mismatch(mi, f, v, "int32");
      SetInt32(rec, f, x);
      return {};
    }
    case Kind::kInt64:
      if (!GetInteger(v, &FieldAt<int64_t>(rec, f))) return Mismatch(mi, f, v, "int64");
      return {};
    case Kind::kUint32:
      if (!GetInteger(v, &FieldAt<uint32_t>(rec, f))) return Mismatch(mi, f, v, "uint32");
      return {};
    case Kind::kUint64:
      if (!GetInteger(v, &FieldAt<uint64_t>(rec, f))) return Mismatch(mi, f, v, "uint64");
      return {};
    case Kind::kMessage:
      if (!v.is_object()) return Mismatch(mi, f, v, f.sub->name);
      return Read(*f.sub, f.sub->ops->opt_emplace(fp), v);
    case Kind::kRepMessage: {
      if (!v.is_array()) return Mismatch(mi, f, v, "array");
      // Clearing drops old elements, so the input replaces the list instead of adding to it.
      // Marking it afterwards lets [] produce a list that is present but empty.
      f.sub->ops->list_set_nil(fp);
      f.sub->ops->list_mark(fp);
      for (const json& e : v) {
        void* elem = f.sub->ops->list_append(fp);
        // A null keeps its place: the element just appended stays unfilled and later ones keep
        // their positions.
        if (e.is_null()) continue;
        if (!e.is_object()) return Mismatch(mi, f, e, f.sub->name);
        if (Error err = Read(*f.sub, elem, e)) return err;
      }
      return {};
    }
    case Kind::kRepString: {
      if (!v.is_array()) return Mismatch(mi, f, v, "array");
      auto& l = FieldAt<List<std::string>>(rec, f);
      l.SetNil();
      l.MarkPresent();
      for (const json& e : v) {
        // Unlike in a list of messages, a null element is a mismatch here.
        if (!e.is_string()) return Mismatch(mi, f, e, "string");
        l.push_back(e.get<std::string>());
      }
      return {};
    }
    case Kind::kRepInt64: {
      if (!v.is_array()) return Mismatch(mi, f, v, "array");
      auto& l = FieldAt<List<int64_t>>(rec, f);
      l.SetNil();
      l.MarkPresent();
      for (const json& e : v) {
        int64_t x;
        if (!GetInteger(e, &x)) return Mismatch(mi, f, e, "int64");
        l.push_back(x);
      }
      return {};
    }
    case Kind::kMapSS: {
      if (!v.is_object()) return Mismatch(mi, f, v, "map");
      auto& m = FieldAt<SSMap>(rec, f);
      // The map is not cleared: keys from the input are added to those already there and overwrite
      // equal ones, while {} still marks the map as present.
      m.MarkPresent();
      for (auto& [k, e] : v.items()) {
        if (!e.is_string()) return Mismatch(mi, f, e, "string");
        m.insert_or_assign(k, e.get<std::string>());
      }
      return {};
    }
    case Kind::kMapSM:
    case Kind::kMapIM: {
      if (!v.is_object()) return Mismatch(mi, f, v, "map");
      bool ik = f.kind == Kind::kMapIM;
      f.sub->ops->map_mark(fp, ik);
      for (auto& [k, e] : v.items()) {
        int32_t ikey = 0;
        if (ik) {
          char* endp = nullptr;
          // strtoll sets errno on overflow but does not reset it, so an old value would look like
          // a failure.
          errno = 0;
          long long x = std::strtoll(k.c_str(), &endp, 10);
          // The empty key needs its own test, because strtoll stops at the terminator there just
          // as after a good number. `*endp` catches trailing text such as "12a", and the limits
          // catch values that fit a long long but not 32 bits, such as 2147483648.
          if (k.empty() || *endp || errno || x < std::numeric_limits<int32_t>::min() ||
              x > std::numeric_limits<int32_t>::max())
            return Error::New(fmt::format("json: cannot unmarshal number {} into field {}.{} of type int32",
                                          k, mi.name, f.name));
          ikey = static_cast<int32_t>(x);
        }
        if (e.is_null()) {
          // The key is kept with a null value, the same state that writing turns back into null.
          f.sub->ops->map_put(fp, ik, std::string(k), ikey, nullptr);
          continue;
        }
        if (!e.is_object()) return Mismatch(mi, f, e, f.sub->name);
        void* val = f.sub->ops->create();
        if (Error err = Read(*f.sub, val, e)) {
          // Until map_put takes it, the new value belongs to this function and has to be destroyed
          // on failure.
          f.sub->ops->destroy(val);
          return err;
        }
        f.sub->ops->map_put(fp, ik, std::string(k), ikey, val);
      }
      return {};
    }
  }
  return {};
}

// Fields without a key in the input keep their values, and null changes nothing. The first error
// stops the reading, with the fields handled before it already changed.
Error Read(const MessageInfo& mi, void* rec, const json& in) {
  if (in.is_null()) return {};
  if (!in.is_object())
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(in), mi.name));
  for (auto& [k, v] : in.items()) {
    // An exact match is sought first, so a field whose name differs from another's only in case
    // still gets its own key. If the input spells one field in two ways, both are read into it, in
    // input order.
    const FieldInfo* found = nullptr;
    for (const FieldInfo& f : mi.fields)
      if (f.name == k) {
        found = &f;
        break;
      }
    if (!found)
      for (const FieldInfo& f : mi.fields)
        if (base::EqualFold(f.name, k)) {
          found = &f;
          break;
        }
    if (!found) continue;
    if (Error err = ReadField(mi, *found, rec, v)) return err;
  }
  return {};
}

}  // namespace

// The indent of -1 puts everything on one line, and characters outside ASCII are written as they
// are, not escaped.
std::string Marshal(const MessageInfo& mi, const void* rec) {
  json out;
  Write(mi, rec, out);
  // Strings are byte strings: invalid UTF-8 is written as U+FFFD.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error Unmarshal(const MessageInfo& mi, void* rec, std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw, and the
  // record is still untouched at that point.
  json in = json::parse(text.begin(), text.end(), nullptr, false);
  if (in.is_discarded()) return Error::New(fmt::format("json: invalid input for {}", mi.name));
  return Read(mi, rec, in);
}

void ToJSON(const MessageInfo& mi, const void* rec, json& out) { Write(mi, rec, out); }

// Follows the same rules as Unmarshal for a value that has already been parsed.
Error FromJSON(const MessageInfo& mi, void* rec, const json& in) { return Read(mi, rec, in); }

}  // namespace torvan::protobuf::json
