// Text forms (compact and literal) and field-by-field equality of the wire
// records, driven by the field tables.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "protobuf/codec_table.h"

namespace torvan::protobuf {

// Names are looked up by using the value as an index, so the table must list them without gaps
// from 0. A value outside it, such as -1 or one past the last name, is given as a decimal number.
std::string EnumString(const EnumInfo& e, int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < e.names.size()) return std::string(e.names[value]);
  return std::to_string(value);
}

namespace text {
namespace {

using SSMap = Map<std::string, std::string>;

// Also reads enum fields, whose C++ type is not int32_t. Copying the bytes avoids reading them
// through a pointer of the wrong type, and relies on those enums being four bytes wide.
int32_t GetInt32(const void* rec, const FieldInfo& f) {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(rec) + f.offset, sizeof v);
  return v;
}
const void* FieldPtr(const void* rec, const FieldInfo& f) { return static_cast<const char*>(rec) + f.offset; }

// Entries of a map of records, sorted by key.
struct RecordEntry {
  // Points at the key inside the map, so an entry is good only while the map is unchanged. It is
  // null for int32 keys, and the writers below use that to tell the two kinds apart.
  const std::string* skey;
  int32_t ikey;
  // Null when the key exists but holds no record; it is then printed as nil.
  const void* val;
};
// Gathers entries through map_each, which takes a plain callback and a context pointer. The lambda
// can therefore capture nothing and reaches the vector through that pointer. Sorting makes the
// text the same whatever order the map iterates in.
std::vector<RecordEntry> SortedRecordEntries(const FieldInfo& f, const void* rec) {
  std::vector<RecordEntry> out;
  bool ik = f.kind == Kind::kMapIM;
  f.sub->ops->map_each(FieldPtr(rec, f), ik, &out, [](void* c, const std::string* sk, int32_t k, const void* v) {
    static_cast<std::vector<RecordEntry>*>(c)->push_back({sk, k, v});
  });
  // int32 keys sort as numbers, so 9 comes before 10, while as strings "10" comes before "9".
  std::sort(out.begin(), out.end(), [ik](const RecordEntry& a, const RecordEntry& b) {
    return ik ? a.ikey < b.ikey : *a.skey < *b.skey;
  });
  return out;
}
// Sorts pointers instead of copying the pairs, so the result must not outlive the map or a change
// to it.
std::vector<const std::pair<const std::string, std::string>*> SortedStringEntries(const SSMap& m) {
  std::vector<const std::pair<const std::string, std::string>*> out;
  out.reserve(m.size());
  for (auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}
// Gives the type and the opening brace of a map; the caller adds the entries and the closing
// brace. The doubled brace in the format string is how fmt writes a single one.
std::string MapOpening(const FieldInfo& f) {
  if (f.kind == Kind::kMapSS) return "map[string]string{";
  return fmt::format("map[{}]*{}{{", f.kind == Kind::kMapIM ? "int32" : "string", f.sub->name);
}

// ---- compact form -------------------------------------------------------------

void CompactBytes(std::string& out, std::string_view b) {
  out += '[';
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ' ';
    // The cast matters where char is signed: byte 0xFF has to print as 255, not -1. The bytes of
    // "hi" give [104 105].
    out += std::to_string(static_cast<uint8_t>(b[i]));
  }
  out += ']';
}

// Declared ahead because CompactField and CompactRecord call each other for nested records.
void CompactRecord(std::string& out, const MessageInfo& mi, const void* rec);

void CompactField(std::string& out, const FieldInfo& f, const void* rec) {
  switch (f.kind) {
    case Kind::kString:
      // Text goes out without quotes or escapes, so this form is for reading and cannot be parsed
      // back reliably.
      out += FieldAt<std::string>(rec, f);
      break;
    case Kind::kBytes:
      CompactBytes(out, FieldAt<Bytes>(rec, f));
      break;
    case Kind::kBool:
      out += FieldAt<bool>(rec, f) ? "true" : "false";
      break;
    case Kind::kInt32:
      out += std::to_string(GetInt32(rec, f));
      break;
    case Kind::kEnum:
      // Uses the name where there is one, while the literal form prints the number.
      out += EnumString(*f.enum_info, GetInt32(rec, f));
      break;
    case Kind::kInt64:
      out += std::to_string(FieldAt<int64_t>(rec, f));
      break;
    case Kind::kUint32:
      out += std::to_string(FieldAt<uint32_t>(rec, f));
      break;
    case Kind::kUint64:
      out += std::to_string(FieldAt<uint64_t>(rec, f));
      break;
    case Kind::kMessage: {
      const void* m = f.sub->ops->opt_get(FieldPtr(rec, f));
      if (m)
        CompactRecord(out, *f.sub, m);
      else
        out += "nil";
      break;
    }
    case Kind::kRepMessage: {
      const void* l = FieldPtr(rec, f);
      size_t n = f.sub->ops->list_size(l);
      out += '[';
      for (size_t i = 0; i < n; i++) {
        if (i) out += ' ';
        CompactRecord(out, *f.sub, f.sub->ops->list_at(l, i));
      }
      out += ']';
      break;
    }
    case Kind::kRepString: {
      auto& l = FieldAt<List<std::string>>(rec, f);
      out += '[';
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ' ';
        out += l[i];
      }
      out += ']';
      break;
    }
    case Kind::kRepInt64: {
      auto& l = FieldAt<List<int64_t>>(rec, f);
      out += '[';
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ' ';
        out += std::to_string(l[i]);
      }
      out += ']';
      break;
    }
    case Kind::kMapSS:
      out += MapOpening(f);
      // Every entry ends in a comma, the last one too: tags a=1 and b=2 give map[string]string{a:
      // 1,b: 2,}.
      for (auto* e : SortedStringEntries(FieldAt<SSMap>(rec, f))) {
        out += e->first;
        out += ": ";
        out += e->second;
        out += ',';
      }
      out += '}';
      break;
    case Kind::kMapSM:
    case Kind::kMapIM:
      out += MapOpening(f);
      for (const RecordEntry& e : SortedRecordEntries(f, rec)) {
        out += e.skey ? *e.skey : std::to_string(e.ikey);
        out += ": ";
        if (e.val)
          CompactRecord(out, *f.sub, e.val);
        else
          out += "nil";
        out += ',';
      }
      out += '}';
      break;
  }
}

// Writes all fields in table order, including those at zero and absent records (as nil), and
// closes with the unknown bytes. With none of those the text ends in XXX_unrecognized:[],}.
void CompactRecord(std::string& out, const MessageInfo& mi, const void* rec) {
  out += '&';
  out += mi.name;
  out += '{';
  for (const FieldInfo& f : mi.fields) {
    out += f.name;
    out += ':';
    CompactField(out, f, rec);
    out += ',';
  }
  out += "XXX_unrecognized:";
  CompactBytes(out, UnknownOf(rec, mi));
  out += ",}";
}

// ---- literal form -------------------------------------------------------------

void QuoteText(std::string& out, std::string_view s) { out += base::Quote(s); }

// Tells nil from empty, which the compact form does not: nil gives []byte(nil), empty gives
// []byte{}, and "hi" gives []byte{0x68, 0x69}.
void LiteralBytes(std::string& out, const Bytes& b) {
  if (b.IsNil()) {
    out += "[]byte(nil)";
    return;
  }
  out += "[]byte{";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ", ";
    out += fmt::format("{:#x}", static_cast<uint8_t>(b[i]));
  }
  out += '}';
}

void LiteralRecord(std::string& out, const MessageInfo& mi, const void* rec);

// Decides whether the literal form mentions a field at all. Absent records, nil record lists and
// nil maps are left out; a map that is empty but not nil is still written. Scalars, strings, bytes
// and plain lists are written even at their zero value.
bool LiteralPresent(const FieldInfo& f, const void* rec) {
  const void* fp = FieldPtr(rec, f);
  switch (f.kind) {
    case Kind::kMessage:
      return f.sub->ops->opt_get(fp) != nullptr;
    case Kind::kRepMessage:
      return !f.sub->ops->list_is_nil(fp);
    case Kind::kMapSS:
      return !FieldAt<SSMap>(rec, f).IsNil();
    case Kind::kMapSM:
    case Kind::kMapIM:
      return !f.sub->ops->map_is_nil(fp, f.kind == Kind::kMapIM);
    default:
      return true;
  }
}

// Call only when LiteralPresent is true for the field: the kMessage case hands the result of
// opt_get on without checking for null.
void LiteralField(std::string& out, const FieldInfo& f, const void* rec) {
  switch (f.kind) {
    case Kind::kString:
      QuoteText(out, FieldAt<std::string>(rec, f));
      break;
    case Kind::kBytes:
      LiteralBytes(out, FieldAt<Bytes>(rec, f));
      break;
    case Kind::kBool:
      out += FieldAt<bool>(rec, f) ? "true" : "false";
      break;
    case Kind::kInt32:
    case Kind::kEnum:
      out += std::to_string(GetInt32(rec, f));
      break;
    case Kind::kInt64:
      out += std::to_string(FieldAt<int64_t>(rec, f));
      break;
    case Kind::kUint32:
      // Unsigned numbers are written in hex and signed ones in decimal, so 4294967295 becomes
      // 0xffffffff.
      out += fmt::format("{:#x}", FieldAt<uint32_t>(rec, f));
      break;
    case Kind::kUint64:
      out += fmt::format("{:#x}", FieldAt<uint64_t>(rec, f));
      break;
    case Kind::kMessage:
      LiteralRecord(out, *f.sub, f.sub->ops->opt_get(FieldPtr(rec, f)));
      break;
    case Kind::kRepMessage: {
      const void* l = FieldPtr(rec, f);
      size_t n = f.sub->ops->list_size(l);
      out += "[]*torvan.";
      out += f.sub->name;
      out += '{';
      for (size_t i = 0; i < n; i++) {
        if (i) out += ", ";
        LiteralRecord(out, *f.sub, f.sub->ops->list_at(l, i));
      }
      out += '}';
      break;
    }
    case Kind::kRepString: {
      auto& l = FieldAt<List<std::string>>(rec, f);
      // LiteralPresent lets nil lists of strings and numbers through, so the nil form has to be
      // handled here.
      if (l.IsNil()) {
        out += "[]string(nil)";
        break;
      }
      out += "[]string{";
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ", ";
        QuoteText(out, l[i]);
      }
      out += '}';
      break;
    }
    case Kind::kRepInt64: {
      auto& l = FieldAt<List<int64_t>>(rec, f);
      if (l.IsNil()) {
        out += "[]int64(nil)";
        break;
      }
      out += "[]int64{";
      for (size_t i = 0; i < l.size(); i++) {
        if (i) out += ", ";
        out += std::to_string(l[i]);
      }
      out += '}';
      break;
    }
    case Kind::kMapSS:
      out += MapOpening(f);
      for (auto* e : SortedStringEntries(FieldAt<SSMap>(rec, f))) {
        QuoteText(out, e->first);
        out += ": ";
        QuoteText(out, e->second);
        out += ',';
      }
      out += '}';
      break;
    case Kind::kMapSM:
    case Kind::kMapIM:
      out += MapOpening(f);
      for (const RecordEntry& e : SortedRecordEntries(f, rec)) {
        if (e.skey)
          QuoteText(out, *e.skey);
        else
          out += std::to_string(e.ikey);
        out += ": ";
        if (e.val)
          LiteralRecord(out, *f.sub, e.val);
        else
          out += "nil";
        out += ',';
      }
      out += '}';
      break;
  }
}

// Writes one field per line, each ending in a comma and a newline. Nested records go through the
// same function and are not indented.
void LiteralRecord(std::string& out, const MessageInfo& mi, const void* rec) {
  out += "&torvan.";
  out += mi.name;
  out += '{';
  for (const FieldInfo& f : mi.fields) {
    if (!LiteralPresent(f, rec)) continue;
    out += f.name;
    out += ": ";
    LiteralField(out, f, rec);
    out += ",\n";
  }
  const Bytes& u = UnknownOf(rec, mi);
  // Unknown bytes appear only when they are not nil, and their label has no space after the colon,
  // unlike the fields above.
  if (!u.IsNil()) {
    out += "XXX_unrecognized:";
    LiteralBytes(out, u);
    out += ",\n";
  }
  out += '}';
}

// ---- equality -----------------------------------------------------------------

struct MapEqualCtx {
  const FieldInfo* f;
  const void* other;
  bool equal;
};

// Compares one field of two records of the same type. Nil and empty count as equal for bytes,
// lists and maps, although the literal form prints them differently. For a single nested record,
// absent and empty do differ.
bool FieldEqual(const FieldInfo& f, const void* a, const void* b) {
  const void* fa = FieldPtr(a, f);
  const void* fb = FieldPtr(b, f);
  switch (f.kind) {
    case Kind::kString:
      return FieldAt<std::string>(a, f) == FieldAt<std::string>(b, f);
    case Kind::kBytes:
      return FieldAt<Bytes>(a, f).str() == FieldAt<Bytes>(b, f).str();
    case Kind::kBool:
      return FieldAt<bool>(a, f) == FieldAt<bool>(b, f);
    case Kind::kInt32:
    case Kind::kEnum:
      return GetInt32(a, f) == GetInt32(b, f);
    case Kind::kUint32:
      return FieldAt<uint32_t>(a, f) == FieldAt<uint32_t>(b, f);
    case Kind::kInt64:
    // Signed fields are read as unsigned here, which C++ allows for matching integer types; equal
    // bits mean equal values either way.
    case Kind::kUint64:
      return FieldAt<uint64_t>(a, f) == FieldAt<uint64_t>(b, f);
    case Kind::kMessage: {
      const void* ma = f.sub->ops->opt_get(fa);
      const void* mb = f.sub->ops->opt_get(fb);
      // If either pointer is null, the fields are equal only when both are.
      if (!ma || !mb) return ma == mb;
      return Equal(*f.sub, ma, mb);
    }
    case Kind::kRepMessage: {
      size_t n = f.sub->ops->list_size(fa);
      // Sizes are compared first so that index i is valid in both lists below.
      if (n != f.sub->ops->list_size(fb)) return false;
      for (size_t i = 0; i < n; i++)
        if (!Equal(*f.sub, f.sub->ops->list_at(fa, i), f.sub->ops->list_at(fb, i))) return false;
      return true;
    }
    case Kind::kRepString: {
      auto& la = FieldAt<List<std::string>>(a, f);
      auto& lb = FieldAt<List<std::string>>(b, f);
      // The form with both end iterators also returns false for lists of different lengths.
      return std::equal(la.begin(), la.end(), lb.begin(), lb.end());
    }
    case Kind::kRepInt64: {
      auto& la = FieldAt<List<int64_t>>(a, f);
      auto& lb = FieldAt<List<int64_t>>(b, f);
      return std::equal(la.begin(), la.end(), lb.begin(), lb.end());
    }
    case Kind::kMapSS: {
      auto& ma = FieldAt<SSMap>(a, f);
      auto& mb = FieldAt<SSMap>(b, f);
      // Keys are unique, so with equal sizes it is enough to find each key of one map in the
      // other; no second pass the other way is needed.
      if (ma.size() != mb.size()) return false;
      for (auto& [k, v] : ma) {
        auto it = mb.find(k);
        if (it == mb.end() || it->second != v) return false;
      }
      return true;
    }
    case Kind::kMapSM:
    case Kind::kMapIM: {
      bool ik = f.kind == Kind::kMapIM;
      if (f.sub->ops->map_size(fa, ik) != f.sub->ops->map_size(fb, ik)) return false;
      MapEqualCtx ctx{&f, fb, true};
      f.sub->ops->map_each(fa, ik, &ctx, [](void* c, const std::string* sk, int32_t k, const void* va) {
        auto* x = static_cast<MapEqualCtx*>(c);
        // The callback has no return value to stop the iteration with, so after the first
        // difference the remaining entries are just skipped.
        if (!x->equal) return;
        const void* vb = nullptr;
        // Whether the key exists comes from the return value and the record through vb. A null vb
        // after a successful find therefore means a key without a record, which equals only
        // another such entry.
        if (!x->f->sub->ops->map_find(x->other, x->f->kind == Kind::kMapIM, sk, k, &vb)) {
          x->equal = false;  // a key the other map lacks is a difference
          return;
        }
        if (!va || !vb)
          x->equal = va == vb;
        else
          x->equal = Equal(*x->f->sub, va, vb);
      });
      return ctx.equal;
    }
  }
  // Reached only if the kind matches none of the cases; such fields count as different.
  return false;
}

}  // namespace

// The record must be of the type mi describes, since fields are found purely by offset; the same
// holds for Literal and Equal.
std::string Compact(const MessageInfo& mi, const void* rec) {
  std::string out;
  CompactRecord(out, mi, rec);
  return out;
}

std::string Literal(const MessageInfo& mi, const void* rec) {
  std::string out;
  LiteralRecord(out, mi, rec);
  return out;
}

// Stops at the first differing field. Unknown fields are compared as raw bytes, so the same ones
// in a different order make two records unequal. FieldEqual calls back into this function for
// nested records.
bool Equal(const MessageInfo& mi, const void* a, const void* b) {
  for (const FieldInfo& f : mi.fields)
    if (!FieldEqual(f, a, b)) return false;
  return UnknownOf(a, mi).str() == UnknownOf(b, mi).str();
}

}  // namespace text
}  // namespace torvan::protobuf
