// The one encoder, decoder and skipper of the wire records, driven by the field
// tables of torvan_go_records.cpp.
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "protobuf/codec_table.h"

namespace torvan::protobuf::codec {
namespace {

using base::Error;

using wire::VarintSize;
// Takes the size of the value's 64-bit two's complement form, so a negative number costs the full
// ten bytes, as in PutVarint: 5 takes one byte, -1 takes ten.
inline size_t SignedSize(int64_t v) { return VarintSize(static_cast<uint64_t>(v)); }
// Total for a tag, a length prefix and the bytes themselves. With a one-byte tag, 3 bytes cost 1 +
// 1 + 3 = 5, and 200 bytes cost 1 + 2 + 200 = 203. An empty payload still costs the tag and a zero
// length byte.
inline size_t LenFieldSize(size_t tag_len, size_t len) { return tag_len + VarintSize(len) + len; }

// Writes seven bits at a time, lowest group first, with the top bit set on each byte that has a
// successor. 300 becomes AC 02: the low seven bits are 0x2C, with 0x80 added, then 300 >> 7 = 2.
// Nothing checks the room left, so callers must have sized the buffer with the matching size
// helpers.
inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}
// Copies the key bytes prepared in the field table instead of computing them from the number. One
// or two bytes are supported, which is the room FieldInfo::tag has.
inline char* PutTag(char* p, const FieldInfo& f) {
  p[0] = static_cast<char>(f.tag[0]);
  if (f.tag_len == 2) p[1] = static_cast<char>(f.tag[1]);
  return p + f.tag_len;
}
inline char* PutBytes(char* p, std::string_view s) {
  p = PutVarint(p, s.size());
  // An empty string still gets its zero length byte above, which list elements and map entries
  // rely on; just the copy is skipped.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Enum and int32 fields share this path. Copying the four bytes lets the codec read an enum
// without knowing its C++ type, and without reading it through an unrelated pointer type.
inline int32_t GetInt32(const void* rec, const FieldInfo& f) {
  int32_t v;
  std::memcpy(&v, static_cast<const char*>(rec) + f.offset, sizeof v);
  return v;
}
inline void SetInt32(void* rec, const FieldInfo& f, int32_t v) {
  std::memcpy(static_cast<char*>(rec) + f.offset, &v, sizeof v);
}
// The kind decides which type the memory is read as, so string and bytes fields can share the size
// and encode branches. The result refers to the given record, which must outlive its use.
inline const std::string& StringField(const void* rec, const FieldInfo& f) {
  if (f.kind == Kind::kBytes) return FieldAt<Bytes>(rec, f);
  return FieldAt<std::string>(rec, f);
}

using SSMap = Map<std::string, std::string>;

// ---- size -------------------------------------------------------------------

struct MapSizeCtx {
  // State for the map_each callback in FieldSize. The callback is a plain function pointer and
  // can't capture, so the table, the tag length and the running total travel through the context
  // pointer.
  const MessageInfo* sub;
  bool int_key;
  size_t tag_len;
  size_t total;
};

// Size of one entry's body, without the outer tag and length. A null skey means an int32 key. The
// key is counted even when empty or zero, while a null val adds nothing. Key "ab" with a 3-byte
// record gives (1 + 1 + 2) + (1 + 1 + 3) = 9. The callback in EncodeField writes this number as
// the entry's length, so the two must agree.
size_t RecordMapEntrySize(const MessageInfo* sub, const std::string* skey, int32_t ikey,
                          const void* val) {
  size_t e = skey ? LenFieldSize(1, skey->size()) : 1 + SignedSize(ikey);
  if (val) e += LenFieldSize(1, Size(*sub, val));
  return e;
}

// Returns the exact number of bytes EncodeField writes for the same field, tag included, and 0 for
// a field that is left out. Marshal and MarshalTo size or check their buffers by the sum, so a
// change to one switch needs the same change in the other.
size_t FieldSize(const FieldInfo& f, const void* rec) {
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes: {
      const std::string& s = StringField(rec, f);
      return s.empty() ? 0 : LenFieldSize(f.tag_len, s.size());
    }
    case Kind::kBool:
      return FieldAt<bool>(rec, f) ? f.tag_len + 1 : 0;
    case Kind::kInt32:
    case Kind::kEnum: {
      // A negative value is widened to 64 bits by the call to SignedSize, so -1 counts as tag plus
      // ten bytes, as EncodeField writes it.
      int32_t v = GetInt32(rec, f);
      return v ? f.tag_len + SignedSize(v) : 0;
    }
    case Kind::kInt64: {
      int64_t v = FieldAt<int64_t>(rec, f);
      return v ? f.tag_len + SignedSize(v) : 0;
    }
    case Kind::kUint32: {
      uint32_t v = FieldAt<uint32_t>(rec, f);
      return v ? f.tag_len + VarintSize(v) : 0;
    }
    case Kind::kUint64: {
      uint64_t v = FieldAt<uint64_t>(rec, f);
      return v ? f.tag_len + VarintSize(v) : 0;
    }
    case Kind::kMessage: {
      // Presence decides here, not content: an empty but present record still costs its tag and a
      // zero length byte, so a reader can tell it from an absent one.
      const void* m = f.sub->ops->opt_get(static_cast<const char*>(rec) + f.offset);
      return m ? LenFieldSize(f.tag_len, Size(*f.sub, m)) : 0;
    }
    case Kind::kRepMessage: {
      const void* l = static_cast<const char*>(rec) + f.offset;
      size_t n = 0, count = f.sub->ops->list_size(l);
      for (size_t i = 0; i < count; i++) n += LenFieldSize(f.tag_len, Size(*f.sub, f.sub->ops->list_at(l, i)));
      return n;
    }
    case Kind::kRepString: {
      size_t n = 0;
      // Empty elements are counted too, since leaving one out would change the length and the
      // order of the list.
      for (const std::string& s : FieldAt<List<std::string>>(rec, f)) n += LenFieldSize(f.tag_len, s.size());
      return n;
    }
    case Kind::kRepInt64: {
      // The list is packed: one tag and one length cover all the numbers. [1, 300] has a payload
      // of 1 + 2 = 3 bytes, so with a one-byte tag the field takes 1 + 1 + 3 = 5.
      auto& l = FieldAt<List<int64_t>>(rec, f);
      if (l.empty()) return 0;
      size_t n = 0;
      for (int64_t v : l) n += SignedSize(v);
      return LenFieldSize(f.tag_len, n);
    }
    case Kind::kMapSS: {
      size_t n = 0;
      // Key and value are both counted even when empty, so the smallest entry body is 4 bytes: two
      // tags and two zero lengths.
      for (auto& [k, v] : FieldAt<SSMap>(rec, f))
        n += LenFieldSize(f.tag_len, LenFieldSize(1, k.size()) + LenFieldSize(1, v.size()));
      return n;
    }
    case Kind::kMapSM:
    case Kind::kMapIM: {
      MapSizeCtx ctx{f.sub, f.kind == Kind::kMapIM, f.tag_len, 0};
      f.sub->ops->map_each(static_cast<const char*>(rec) + f.offset, ctx.int_key, &ctx,
                           [](void* c, const std::string* sk, int32_t ik, const void* val) {
                             auto* x = static_cast<MapSizeCtx*>(c);
                             x->total += LenFieldSize(x->tag_len, RecordMapEntrySize(x->sub, sk, ik, val));
                           });
      return ctx.total;
    }
  }
  return 0;
}

// ---- encode -----------------------------------------------------------------

// Writes a nested record behind its length prefix without measuring it first:
// the record is written one byte after p, where a one-byte prefix fits, and
// moved up in the rare case that its length needs a longer prefix. The buffer
// holds Size() bytes, so the move stays inside it.
char* EncodeNested(const MessageInfo& sub, const void* m, char* p) {
  // Leaving one byte for the prefix lets the common short record be written once, in its final
  // place, with no earlier Size call.
  char* body = p + 1;
  char* end = Encode(sub, m, body);
  size_t n = static_cast<size_t>(end - body);
  if (n < 0x80) {
    *p = static_cast<char>(n);
    return end;
  }
  size_t prefix = VarintSize(n);
  // A body of 200 bytes needs a two-byte prefix, so it moves up by one. The ranges overlap, hence
  // memmove, and the move must come before PutVarint, whose second byte lands on the body's old
  // first byte.
  std::memmove(p + prefix, body, n);
  PutVarint(p, n);
  return p + prefix + n;
}

// Carries the write position from one map entry to the next, as the callback has no other way to
// hand it back.
struct MapEncodeCtx {
  const FieldInfo* f;
  char* p;
};

// Writes the field at p and returns the position after its last byte, or p unchanged when the
// field holds its default. It does no bounds checks: the caller must supply at least FieldSize()
// bytes.
char* EncodeField(const FieldInfo& f, const void* rec, char* p) {
  switch (f.kind) {
    case Kind::kString:
    case Kind::kBytes: {
      const std::string& s = StringField(rec, f);
      if (!s.empty()) p = PutBytes(PutTag(p, f), s);
      return p;
    }
    case Kind::kBool:
      if (FieldAt<bool>(rec, f)) {
        p = PutTag(p, f);
        *p++ = 1;
      }
      return p;
    case Kind::kInt32:
    case Kind::kEnum: {
      int32_t v = GetInt32(rec, f);
      // The step through int64_t extends the sign before the value becomes unsigned. Casting
      // straight from a 32-bit unsigned value would write -1 in five bytes and break the match
      // with FieldSize.
      if (v) p = PutVarint(PutTag(p, f), static_cast<uint64_t>(static_cast<int64_t>(v)));
      return p;
    }
    case Kind::kInt64: {
      int64_t v = FieldAt<int64_t>(rec, f);
      if (v) p = PutVarint(PutTag(p, f), static_cast<uint64_t>(v));
      return p;
    }
    case Kind::kUint32: {
      uint32_t v = FieldAt<uint32_t>(rec, f);
      if (v) p = PutVarint(PutTag(p, f), v);
      return p;
    }
    case Kind::kUint64: {
      uint64_t v = FieldAt<uint64_t>(rec, f);
      if (v) p = PutVarint(PutTag(p, f), v);
      return p;
    }
    case Kind::kMessage: {
      const void* m = f.sub->ops->opt_get(static_cast<const char*>(rec) + f.offset);
      if (m) p = EncodeNested(*f.sub, m, PutTag(p, f));
      return p;
    }
    case Kind::kRepMessage: {
      const void* l = static_cast<const char*>(rec) + f.offset;
      size_t count = f.sub->ops->list_size(l);
      // Elements are written in list order, each with its own tag and length, so empty records in
      // the list are kept as well.
      for (size_t i = 0; i < count; i++) {
        p = EncodeNested(*f.sub, f.sub->ops->list_at(l, i), PutTag(p, f));
      }
      return p;
    }
    case Kind::kRepString:
      for (const std::string& s : FieldAt<List<std::string>>(rec, f)) p = PutBytes(PutTag(p, f), s);
      return p;
    case Kind::kRepInt64: {
      auto& l = FieldAt<List<int64_t>>(rec, f);
      if (l.empty()) return p;
      // The payload length stands before the numbers, so they are measured in a first pass and
      // written in a second.
      size_t n = 0;
      for (int64_t v : l) n += SignedSize(v);
      p = PutVarint(PutTag(p, f), n);
      for (int64_t v : l) p = PutVarint(p, static_cast<uint64_t>(v));
      return p;
    }
    case Kind::kMapSS:
      for (auto& [k, v] : FieldAt<SSMap>(rec, f)) {
        // Each entry is itself a small record with the key as field 1 and the value as field 2.
        // The tag bytes are number << 3 | wire type: 1 << 3 | 2 = 0x0A for the key and 2 << 3 | 2
        // = 0x12 for the value.
        p = PutVarint(PutTag(p, f), LenFieldSize(1, k.size()) + LenFieldSize(1, v.size()));
        *p++ = 0x0A;
        p = PutBytes(p, k);
        *p++ = 0x12;
        p = PutBytes(p, v);
      }
      return p;
    case Kind::kMapSM:
    case Kind::kMapIM: {
      MapEncodeCtx ctx{&f, p};
      f.sub->ops->map_each(static_cast<const char*>(rec) + f.offset, f.kind == Kind::kMapIM, &ctx,
                           [](void* c, const std::string* sk, int32_t ik, const void* val) {
                             auto* x = static_cast<MapEncodeCtx*>(c);
                             const MessageInfo& sub = *x->f->sub;
                             char* q = PutTag(x->p, *x->f);
                             q = PutVarint(q, RecordMapEntrySize(&sub, sk, ik, val));
                             // A null sk marks an int32 key, which is written as a varint under
                             // tag 1 << 3 | 0 = 0x08; a string key uses the length-prefixed tag.
                             if (sk) {
                               *q++ = 0x0A;
                               q = PutBytes(q, *sk);
                             } else {
                               *q++ = 0x08;
                               q = PutVarint(q, static_cast<uint64_t>(static_cast<int64_t>(ik)));
                             }
                             // An absent record leaves out field 2 altogether.
                             // DecodeRecordMapEntry then ends with a null val and stores an absent
                             // record again, so the difference from an empty record survives a
                             // round trip.
                             if (val) {
                               *q++ = 0x12;
                               q = Encode(sub, val, PutVarint(q, Size(sub, val)));
                             }
                             x->p = q;
                           });
      return ctx.p;
    }
  }
  return p;
}

// ---- decode -----------------------------------------------------------------

using VStatus = wire::VarintStatus;
using wire::GetVarint;
using wire::VarintError;

Error WrongWireType(int wt, const FieldInfo& f) {
  return Error::New(fmt::format("proto: wrong wireType = {} for field {}", wt, f.name));
}

// Reads a length prefix at p (inside a record starting at begin) and checks the
// field it announces against limit. On success p stands at the field's bytes.
inline Error GetLength(const char*& p, const char* begin, const char* limit, size_t* len) {
  uint64_t v;
  if (VStatus s = GetVarint(p, limit, &v); s != VStatus::kOk) return VarintError(s);
  int64_t l = static_cast<int64_t>(v);
  int64_t idx = p - begin;
  // Two cases share this error: a length whose top bit is set, which turns negative as int64_t,
  // and one so large that adding it to the offset in the record would overflow. A merely too long
  // field, such as 100 bytes with 10 left, falls to the next check.
  if (l < 0 || l > std::numeric_limits<int64_t>::max() - idx) return ErrNegativeLength;
  if (static_cast<uint64_t>(l) > static_cast<uint64_t>(limit - p)) return base::ErrUnexpectedEOF;
  *len = static_cast<size_t>(l);
  return {};
}

}  // namespace

using wire::SkipField;

namespace {

// Reads one map entry [p, e) of a string-to-string map.
Error DecodeStringMapEntry(const char* p, const char* e, const char* begin, SSMap& m) {
  // Both start empty, so an entry that lacks its key or value is stored with an empty string in
  // that place. If one entry repeats a field, the last occurrence wins.
  std::string key, val;
  while (p < e) {
    const char* fstart = p;
    uint64_t k;
    if (VStatus s = GetVarint(p, e, &k); s != VStatus::kOk) return VarintError(s);
    int32_t num = static_cast<int32_t>(k >> 3);
    if (num == 1 || num == 2) {
      size_t len = 0;
      if (Error err = GetLength(p, begin, e, &len)) return err;
      (num == 1 ? key : val).assign(p, len);
      p += len;
    } else {
      uint64_t len = 0;
      // Skipping starts again at the tag, so len covers the tag and the payload, and p is set from
      // fstart, not from the position after the tag.
      if (Error err = SkipField(fstart, e, &len)) return err;
      if (len > static_cast<uint64_t>(e - fstart)) return base::ErrUnexpectedEOF;
      p = fstart + len;
    }
  }
  // A key that comes again in a later entry replaces the earlier value. The map changes only here,
  // after the whole entry has been read without error.
  m.insert_or_assign(std::move(key), std::move(val));
  return {};
}

// Reads one map entry [p, e) of a map from a string or int32 key to records.
Error DecodeRecordMapEntry(const FieldInfo& f, void* map, const char* p, const char* e,
                           const char* begin) {
  const MessageInfo& sub = *f.sub;
  bool int_key = f.kind == Kind::kMapIM;
  std::string skey;
  int32_t ikey = 0;
  // This function owns val until map_put takes it over. Each error return before that point must
  // therefore call drop first, which the comma expressions below do; a new early return needs the
  // same.
  void* val = nullptr;
  auto drop = [&] {
    if (val) sub.ops->destroy(val);
  };
  while (p < e) {
    const char* fstart = p;
    uint64_t k;
    if (VStatus s = GetVarint(p, e, &k); s != VStatus::kOk) return drop(), VarintError(s);
    int32_t num = static_cast<int32_t>(k >> 3);
    if (num == 1 && int_key) {
      uint64_t v;
      if (VStatus s = GetVarint(p, e, &v); s != VStatus::kOk) return drop(), VarintError(s);
      // Keeps the low 32 bits, which undoes the sign extension of the encoder: the ten-byte form
      // of -1 comes back as -1.
      ikey = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (num == 1 || num == 2) {
      size_t len = 0;
      if (Error err = GetLength(p, begin, e, &len)) return drop(), err;
      if (num == 1) {
        skey.assign(p, len);
      } else {
        // A second value field in the same entry replaces the first; the two are not merged. The
        // old record has to be destroyed before val is overwritten, or it would leak.
        drop();
        val = sub.ops->create();
        if (Error err = Decode(sub, val, p, len)) return drop(), err;
      }
      p += len;
    } else {
      uint64_t len = 0;
      if (Error err = SkipField(fstart, e, &len)) return drop(), err;
      if (len > static_cast<uint64_t>(e - fstart)) return drop(), base::ErrUnexpectedEOF;
      p = fstart + len;
    }
  }
  // Passes ownership of val to the map. A null val, from an entry without field 2, is stored as a
  // key with an absent record.
  sub.ops->map_put(map, int_key, std::move(skey), ikey, val);
  return {};
}

// The format string arrives as an argument, so it needs fmt::runtime and isn't checked at compile
// time. Its placeholders must take the record name, the field number and the wire type, in that
// order.
Error DecodeFieldError(const MessageInfo& mi, const char* fmtx, int32_t num, int wt) {
  return Error::New(fmt::format(fmt::runtime(fmtx), mi.name, num, wt));
}

}  // namespace

// Adds up the known fields and the saved unknown bytes. It recurses through nested records and
// stores no result in them, so each call measures the whole tree again.
size_t Size(const MessageInfo& mi, const void* rec) {
  size_t n = 0;
  for (const FieldInfo& f : mi.fields) n += FieldSize(f, rec);
  return n + UnknownOf(rec, mi).size();
}

// Known fields go out in table order, followed by the unknown bytes exactly as Decode saved them.
// Unknown fields thus move to the end, whatever place they had in the input.
char* Encode(const MessageInfo& mi, const void* rec, char* p) {
  for (const FieldInfo& f : mi.fields) p = EncodeField(f, rec, p);
  const Bytes& u = UnknownOf(rec, mi);
  if (!u.empty()) {
    std::memcpy(p, u.data(), u.size());
    p += u.size();
  }
  return p;
}

std::string Marshal(const MessageInfo& mi, const void* rec) {
  size_t n = Size(mi, rec);
  std::string out;
  // Gives the encoder the string's own buffer without filling it with zeros first. The callback
  // returns n, not the length Encode reached, so the result is right only while Size and Encode
  // agree and rec doesn't change between the two calls.
  out.resize_and_overwrite(n, [&](char* buf, size_t) {
    Encode(mi, rec, buf);
    return n;
  });
  return out;
}

// Reads into rec without clearing it: scalars are overwritten, lists grow and nested records are
// merged. On an error, what was read before it stays in rec. Nested records come back through this
// function with their own slice as data.
Error Decode(const MessageInfo& mi, void* rec, const char* data, size_t n) {
  const char* p = data;
  const char* const begin = data;
  const char* const end = data + n;
  while (p < end) {
    const char* fstart = p;
    uint64_t key;
    if (VStatus s = GetVarint(p, end, &key); s != VStatus::kOk) return VarintError(s);
    // The key holds the number above the three bits of wire type: 0x12 gives number 2 and wire
    // type 2. A number that turns zero or negative in 32 bits is rejected below.
    int32_t num = static_cast<int32_t>(key >> 3);
    int wt = static_cast<int>(key & 7);
    // Groups aren't opened at this level, so an end marker here has no partner. This test runs
    // before the one on the number, so key 4, number 0 with wire type 4, reports the end group.
    if (wt == 4) return Error::New(fmt::format("proto: {}: wiretype end group for non-group", mi.name));
    if (num <= 0) return DecodeFieldError(mi, "proto: {}: illegal tag {} (wire type {})", num, wt);
    // by_number has slots 0 to 16, and num is at least 1 here. Larger numbers are treated as
    // unknown without a lookup.
    int idx = num < 17 ? mi.by_number[num] : -1;
    if (idx < 0) {
      uint64_t len = 0;
      if (Error err = SkipField(fstart, end, &len)) return err;
      if (len > static_cast<uint64_t>(end - fstart)) return base::ErrUnexpectedEOF;
      Bytes& u = UnknownOf(rec, mi);
      // The saved slice starts at fstart and so includes the tag, which lets Encode copy it back
      // unchanged. Several unknown fields collect here in input order.
      u.append(fstart, len);
      u.MarkPresent();
      p = fstart + len;
      continue;
    }
    const FieldInfo& f = mi.fields[idx];
    char* fp = static_cast<char*>(rec) + f.offset;
    switch (f.kind) {
      case Kind::kBool:
      case Kind::kInt32:
      case Kind::kEnum:
      case Kind::kInt64:
      case Kind::kUint32:
      case Kind::kUint64: {
        if (wt != 0) return WrongWireType(wt, f);
        // Clearing first means that a varint that can't be read leaves 0 in an int32 or enum
        // field. The other scalar kinds keep their earlier value in that case.
        if (f.kind == Kind::kInt32 || f.kind == Kind::kEnum) SetInt32(rec, f, 0);
        uint64_t v;
        if (VStatus s = GetVarint(p, end, &v); s != VStatus::kOk) return VarintError(s);
        switch (f.kind) {
          case Kind::kBool:
            *reinterpret_cast<bool*>(fp) = v != 0;
            break;
          case Kind::kInt32:
          case Kind::kEnum:
            SetInt32(rec, f, static_cast<int32_t>(static_cast<uint32_t>(v)));
            break;
          case Kind::kInt64:
            *reinterpret_cast<int64_t*>(fp) = static_cast<int64_t>(v);
            break;
          case Kind::kUint32:
            *reinterpret_cast<uint32_t*>(fp) = static_cast<uint32_t>(v);
            break;
          default:
            *reinterpret_cast<uint64_t*>(fp) = v;
            break;
        }
        break;
      }
      case Kind::kRepInt64: {
        auto& l = *reinterpret_cast<List<int64_t>*>(fp);
        // Both forms are accepted: a single number per tag, as here, or a packed run below. One
        // record may mix them, and each adds to the same list.
        if (wt == 0) {
          uint64_t v;
          if (VStatus s = GetVarint(p, end, &v); s != VStatus::kOk) return VarintError(s);
          l.push_back(static_cast<int64_t>(v));
          break;
        }
        if (wt != 2) return WrongWireType(wt, f);
        size_t len = 0;
        if (Error err = GetLength(p, begin, end, &len)) return err;
        const char* run_end = p + len;
        if (l.empty()) {
          size_t count = 0;
          // The last byte of a varint has its top bit clear, so counting such bytes gives the
          // number of values before decoding: AC 02 05 holds two, 300 and 5. One reserve then
          // covers the run.
          for (const char* q = p; q < run_end; q++) count += static_cast<uint8_t>(*q) < 0x80;
          l.reserve(count);
        }
        while (p < run_end) {
          uint64_t v;
          // The limit is run_end, not end, so a number cut off by the end of the run is an error
          // instead of reading on into the next field.
          if (VStatus s = GetVarint(p, run_end, &v); s != VStatus::kOk) return VarintError(s);
          l.push_back(static_cast<int64_t>(v));
        }
        break;
      }
      default: {
        if (wt != 2) return WrongWireType(wt, f);
        size_t len = 0;
        if (Error err = GetLength(p, begin, end, &len)) return err;
        switch (f.kind) {
          case Kind::kString:
            reinterpret_cast<std::string*>(fp)->assign(p, len);
            break;
          case Kind::kBytes:
            *reinterpret_cast<Bytes*>(fp) = std::string_view(p, len);
            break;
          case Kind::kMessage:
            // opt_emplace returns the record already there, if any, so a field that occurs twice
            // is merged from both occurrences.
            if (Error err = Decode(*f.sub, f.sub->ops->opt_emplace(fp), p, len)) return err;
            break;
          case Kind::kRepMessage:
            // Each occurrence adds one element. It is appended before its bytes are decoded, so a
            // failure leaves a partly filled last element.
            if (Error err = Decode(*f.sub, f.sub->ops->list_append(fp), p, len)) return err;
            break;
          case Kind::kRepString:
            reinterpret_cast<List<std::string>*>(fp)->emplace_back(p, len);
            break;
          case Kind::kMapSS: {
            auto& m = *reinterpret_cast<SSMap*>(fp);
            // Marked before the entry is read, so the map counts as present even if the entry then
            // fails.
            m.MarkPresent();
            if (Error err = DecodeStringMapEntry(p, p + len, begin, m)) return err;
            break;
          }
          case Kind::kMapSM:
          case Kind::kMapIM:
            f.sub->ops->map_mark(fp, f.kind == Kind::kMapIM);
            if (Error err = DecodeRecordMapEntry(f, fp, p, p + len, begin)) return err;
            break;
          default:
            break;
        }
        // The branches above read from p without moving it, so this one step passes the payload
        // for all of them.
        p += len;
        break;
      }
    }
  }
  return {};
}

// ---- merge and unknown-field removal ------------------------------------------

namespace {
// Carries what the callback in Merge needs to copy one entry; dst is the address of the target map
// itself, not of the record around it.
struct MergeMapCtx {
  const MessageInfo* sub;
  void* dst;
  bool int_key;
};
}  // namespace

// Set scalars and non-empty strings of src overwrite those of dst, while zero or empty ones leave
// dst alone. Lists are appended, nested records merged and map entries replaced by key. src and
// dst must be different records, as list inserts read one while the other grows.
void Merge(const MessageInfo& mi, void* dst, const void* src) {
  for (const FieldInfo& f : mi.fields) {
    char* d = static_cast<char*>(dst) + f.offset;
    const char* s = static_cast<const char*>(src) + f.offset;
    switch (f.kind) {
      case Kind::kString:
        if (auto& v = *reinterpret_cast<const std::string*>(s); !v.empty())
          *reinterpret_cast<std::string*>(d) = v;
        break;
      case Kind::kBytes:
        if (auto& v = *reinterpret_cast<const Bytes*>(s); !v.empty()) *reinterpret_cast<Bytes*>(d) = v;
        break;
      case Kind::kBool:
        if (*reinterpret_cast<const bool*>(s)) *reinterpret_cast<bool*>(d) = true;
        break;
      case Kind::kInt32:
      case Kind::kEnum:
        if (int32_t v = GetInt32(src, f)) SetInt32(dst, f, v);
        break;
      case Kind::kInt64:
      case Kind::kUint64:
        // Signed and unsigned 64-bit fields can share this branch because the bits are tested for
        // zero and copied without arithmetic.
        if (uint64_t v = *reinterpret_cast<const uint64_t*>(s)) *reinterpret_cast<uint64_t*>(d) = v;
        break;
      case Kind::kUint32:
        if (uint32_t v = *reinterpret_cast<const uint32_t*>(s)) *reinterpret_cast<uint32_t*>(d) = v;
        break;
      case Kind::kMessage:
        if (const void* m = f.sub->ops->opt_get(s)) Merge(*f.sub, f.sub->ops->opt_emplace(d), m);
        break;
      case Kind::kRepMessage: {
        size_t count = f.sub->ops->list_size(s);
        for (size_t i = 0; i < count; i++)
          Merge(*f.sub, f.sub->ops->list_append(d), f.sub->ops->list_at(s, i));
        break;
      }
      case Kind::kRepString: {
        auto& from = *reinterpret_cast<const List<std::string>*>(s);
        auto& to = *reinterpret_cast<List<std::string>*>(d);
        to.insert(to.end(), from.begin(), from.end());
        break;
      }
      case Kind::kRepInt64: {
        auto& from = *reinterpret_cast<const List<int64_t>*>(s);
        auto& to = *reinterpret_cast<List<int64_t>*>(d);
        to.insert(to.end(), from.begin(), from.end());
        break;
      }
      case Kind::kMapSS: {
        auto& from = *reinterpret_cast<const SSMap*>(s);
        auto& to = *reinterpret_cast<SSMap*>(d);
        // An empty map that is present in src makes the map in dst present too, though no entry is
        // copied.
        if (!from.IsNil()) to.MarkPresent();
        for (auto& [k, v] : from) to.insert_or_assign(k, v);
        break;
      }
      case Kind::kMapSM:
      case Kind::kMapIM: {
        MergeMapCtx ctx{f.sub, d, f.kind == Kind::kMapIM};
        if (!f.sub->ops->map_is_nil(s, ctx.int_key)) f.sub->ops->map_mark(d, ctx.int_key);
        f.sub->ops->map_each(s, ctx.int_key, &ctx,
                             [](void* c, const std::string* sk, int32_t ik, const void* val) {
                               auto* x = static_cast<MergeMapCtx*>(c);
                               void* copy = nullptr;
                               if (val) {
                                 // Merging into a fresh record gives a deep copy, so the two maps
                                 // share nothing. map_put takes ownership of the copy and replaces
                                 // the record under an existing key; it doesn't merge with it.
                                 copy = x->sub->ops->create();
                                 Merge(*x->sub, copy, val);
                               }
                               x->sub->ops->map_put(x->dst, x->int_key, sk ? std::string(*sk) : std::string(),
                                                    ik, copy);
                             });
        break;
      }
    }
  }
  const Bytes& u = UnknownOf(src, mi);
  // Tests for nil, not for empty, so a present but empty value in src still marks dst as present.
  // The bytes are added after those dst already has.
  if (!u.IsNil()) {
    Bytes& du = UnknownOf(dst, mi);
    du.append(u);
    du.MarkPresent();
  }
}

// Clears the unknown bytes of rec and of each record below it: nested, in lists and in maps. Known
// fields keep their values.
void DiscardUnknown(const MessageInfo& mi, void* rec) {
  UnknownOf(rec, mi).SetNil();
  for (const FieldInfo& f : mi.fields) {
    char* fp = static_cast<char*>(rec) + f.offset;
    switch (f.kind) {
      case Kind::kMessage:
        // opt_get tests for presence first, because opt_emplace would create an absent record. It
        // is then used just to get a writable pointer to the existing one.
        if (f.sub->ops->opt_get(fp)) DiscardUnknown(*f.sub, f.sub->ops->opt_emplace(fp));
        break;
      case Kind::kRepMessage: {
        size_t count = f.sub->ops->list_size(fp);
        for (size_t i = 0; i < count; i++) DiscardUnknown(*f.sub, f.sub->ops->list_at_mut(fp, i));
        break;
      }
      case Kind::kMapSM:
      case Kind::kMapIM: {
        // Values are reached through map_each (read-only); they are owned by the
        // map, so clearing their unknown bytes in place is safe.
        const MessageInfo* sub = f.sub;
        // The context is the nested table itself. It loses its const to pass as void* and gets it
        // back in the callback, so the table is never written through it.
        f.sub->ops->map_each(fp, f.kind == Kind::kMapIM, const_cast<MessageInfo*>(sub),
                             [](void* c, const std::string*, int32_t, const void* val) {
                               if (val) DiscardUnknown(*static_cast<const MessageInfo*>(c), const_cast<void*>(val));
                             });
        break;
      }
      // The remaining kinds hold no records, so there is nothing below them to clear.
      default:
        break;
    }
  }
}

}  // namespace torvan::protobuf::codec
