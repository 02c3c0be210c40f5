// Field tables that drive the one encoder, decoder, merger, text renderer,
// comparator and JSON mapper shared by all records. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protobuf/torvan_go.h"

namespace torvan::protobuf {

// Tells the shared code which C++ type lies at a field's offset and which wire form it takes. A
// new kind needs a branch in FieldSize, EncodeField, Decode and Merge, and in DiscardUnknown if it
// holds records.
enum class Kind : uint8_t {
  kString,
  kBytes,
  kBool,
  kInt32,
  // Read and written as a four-byte integer, so enum fields must have that size.
  kEnum,
  kInt64,
  kUint32,
  kUint64,
  kMessage,     // std::optional<T>
  kRepMessage,  // List<T>
  kRepString,   // List<std::string>
  kRepInt64,    // List<int64_t>, packed
  kMapSS,       // Map<std::string, std::string>
  kMapSM,       // Map<std::string, std::optional<T>>
  kMapIM,       // Map<int32_t, std::optional<T>>
};

// Type-erased access to the containers that hold records of one type T.
struct RecordOps {
  // Returns a heap record that the caller owns and must pass either to destroy or to map_put.
  void* (*create)();
  void (*destroy)(void* rec);
  // std::optional<T>
  const void* (*opt_get)(const void* opt);
  void* (*opt_emplace)(void* opt);  // makes the record present; returns it
  void (*opt_reset)(void* opt);
  // List<T>
  size_t (*list_size)(const void* list);
  const void* (*list_at)(const void* list, size_t i);
  void* (*list_at_mut)(void* list, size_t i);
  // Adds an empty record at the end and returns it for the caller to fill in place.
  void* (*list_append)(void* list);
  // Nil and empty are separate states of a list: list_set_nil and list_mark switch between them,
  // and size alone can't tell them apart.
  bool (*list_is_nil)(const void* list);
  void (*list_set_nil)(void* list);
  void (*list_mark)(void* list);
  // Map<std::string, std::optional<T>> (int_key false) or Map<int32_t, ...>
  size_t (*map_size)(const void* map, bool int_key);
  // int_key must match the real key type of the map, because the pointer is cast by it without a
  // check. The codec derives it from the kind, true for kMapIM.
  bool (*map_is_nil)(const void* map, bool int_key);
  void (*map_mark)(void* map, bool int_key);
  // calls fn for every entry; val is null for an absent record
  void (*map_each)(const void* map, bool int_key, void* ctx,
                   void (*fn)(void* ctx, const std::string* skey, int32_t ikey, const void* val));
  // finds a key; returns false when missing, else sets *val (null when absent)
  bool (*map_find)(const void* map, bool int_key, const std::string* skey, int32_t ikey,
                   const void** val);
  // stores an entry, taking ownership of rec (made by create, may be null)
  void (*map_put)(void* map, bool int_key, std::string&& skey, int32_t ikey, void* rec);
  // returns the record under the key, creating an empty one when missing or absent
  void* (*map_slot)(void* map, bool int_key, std::string&& skey, int32_t ikey);
};

// Supplies the functions behind RecordOps for one record type. Each casts the erased pointer back
// to the container its name mentions, so a pointer to anything else is undefined behavior. The
// instance kOps lists them in the member order of RecordOps, and a change in one order must be
// made in the other.
template <class T>
struct OpsFor {
  using Opt = std::optional<T>;
  using SMap = Map<std::string, Opt>;
  using IMap = Map<int32_t, Opt>;
  static void* Create() { return new T(); }
  static void Destroy(void* r) { delete static_cast<T*>(r); }
  // Returns null for an absent record, which is how callers test for presence without knowing T.
  static const void* OptGet(const void* o) {
    auto& v = *static_cast<const Opt*>(o);
    return v ? &*v : nullptr;
  }
  // Creates a record only when there is none, so existing content survives. Decode and Merge
  // depend on this to merge into a nested record.
  static void* OptEmplace(void* o) {
    auto& v = *static_cast<Opt*>(o);
    if (!v) v.emplace();
    return &*v;
  }
  static void OptReset(void* o) { static_cast<Opt*>(o)->reset(); }
  static size_t ListSize(const void* l) { return static_cast<const List<T>*>(l)->size(); }
  static const void* ListAt(const void* l, size_t i) { return &(*static_cast<const List<T>*>(l))[i]; }
  static void* ListAtMut(void* l, size_t i) { return &(*static_cast<List<T>*>(l))[i]; }
  static void* ListAppend(void* l) { return &static_cast<List<T>*>(l)->emplace_back(); }
  static bool ListIsNil(const void* l) { return static_cast<const List<T>*>(l)->IsNil(); }
  static void ListSetNil(void* l) { static_cast<List<T>*>(l)->SetNil(); }
  static void ListMark(void* l) { static_cast<List<T>*>(l)->MarkPresent(); }
  static size_t MapSize(const void* m, bool ik) {
    return ik ? static_cast<const IMap*>(m)->size() : static_cast<const SMap*>(m)->size();
  }
  static bool MapIsNil(const void* m, bool ik) {
    return ik ? static_cast<const IMap*>(m)->IsNil() : static_cast<const SMap*>(m)->IsNil();
  }
  static void MapMark(void* m, bool ik) {
    if (ik)
      static_cast<IMap*>(m)->MarkPresent();
    else
      static_cast<SMap*>(m)->MarkPresent();
  }
  // Callbacks tell the key type by skey: it is null for int32 keys, while string keys come with
  // ikey 0. The pointers refer into the map, so a callback that keeps a value must copy it.
  static void MapEach(const void* m, bool ik, void* ctx,
                      void (*fn)(void*, const std::string*, int32_t, const void*)) {
    if (ik) {
      for (auto& [k, v] : *static_cast<const IMap*>(m)) fn(ctx, nullptr, k, v ? &*v : nullptr);
    } else {
      for (auto& [k, v] : *static_cast<const SMap*>(m)) fn(ctx, &k, 0, v ? &*v : nullptr);
    }
  }
  // sk is dereferenced for string maps and must not be null there. When the key is missing, *val
  // stays untouched, so callers must look at the result first.
  static bool MapFind(const void* m, bool ik, const std::string* sk, int32_t ikey, const void** val) {
    const Opt* found = nullptr;
    if (ik) {
      auto& mm = *static_cast<const IMap*>(m);
      auto it = mm.find(ikey);
      if (it == mm.end()) return false;
      found = &it->second;
    } else {
      auto& mm = *static_cast<const SMap*>(m);
      auto it = mm.find(*sk);
      if (it == mm.end()) return false;
      found = &it->second;
    }
    *val = *found ? &**found : nullptr;
    return true;
  }
  static void MapPut(void* m, bool ik, std::string&& sk, int32_t ikey, void* rec) {
    Opt v;
    if (rec) {
      // The content is moved into the map and the emptied heap record deleted, so the caller must
      // not use rec after the call. With a null rec, v stays empty and the key is stored with an
      // absent record.
      v.emplace(std::move(*static_cast<T*>(rec)));
      delete static_cast<T*>(rec);
    }
    if (ik)
      (*static_cast<IMap*>(m))[ikey] = std::move(v);
    else
      (*static_cast<SMap*>(m))[std::move(sk)] = std::move(v);
  }
  // operator[] adds the key when it is missing, and the check below fills an absent record. The
  // result is therefore never null, and an existing record is returned as it is.
  static void* MapSlot(void* m, bool ik, std::string&& sk, int32_t ikey) {
    Opt& v = ik ? (*static_cast<IMap*>(m))[ikey] : (*static_cast<SMap*>(m))[std::move(sk)];
    if (!v) v.emplace();
    return &*v;
  }
  static constexpr RecordOps kOps = {Create,   Destroy,   OptGet,  OptEmplace, OptReset,
                                     ListSize, ListAt,    ListAtMut, ListAppend, ListIsNil,
                                     ListSetNil, ListMark, MapSize,
                                     MapIsNil, MapMark,   MapEach, MapFind,    MapPut,
                                     MapSlot};
};

template <class T>
inline constexpr const RecordOps* kOps = &OpsFor<T>::kOps;

// One row of a record's table. The codec learns from it where the field lies, how to treat it and
// which key bytes to write, so offset and kind must match the real member.
struct FieldInfo {
  std::string_view name;  // schema name, also the JSON key
  uint32_t number;
  Kind kind;
  // Decode doesn't consult this: it checks the incoming wire type by kind, and accepts two of them
  // for kRepInt64.
  uint8_t wire_type;  // the wire type the encoder writes
  uint8_t tag_len;
  // Number << 3 | wire type, as a varint. Field 1 with wire type 2 is the single byte 0x0A. Field
  // 16 with wire type 2 gives 130, which needs two bytes: 82 01.
  uint8_t tag[2];  // the key bytes the encoder writes
  // Distance in bytes from the start of the record.
  uint32_t offset;
  const MessageInfo* sub;     // record kinds: the nested record
  const EnumInfo* enum_info;  // kEnum
};

// Describes one record type and is passed along with an untyped pointer to such a record. Nested
// types are reached through FieldInfo::sub, so walking the tables follows the shape of the data.
struct MessageInfo {
  std::string_view name;
  std::span<const FieldInfo> fields;  // ascending field number
  uint32_t unknown_offset;            // XXX_unrecognized
  const RecordOps* ops;               // containers of this record type
  // Has slots for numbers 0 to 16. Decode keeps a field with a higher number as unknown bytes,
  // even if fields lists it, so such a field needs a larger array and a new limit in Decode.
  int8_t by_number[17];               // field number -> index in fields, or -1
};

// F must be the exact type of the member at the offset. Nothing checks it against f.kind, so
// callers choose F after switching on the kind.
template <class F>
inline F& FieldAt(void* rec, const FieldInfo& f) {
  return *reinterpret_cast<F*>(static_cast<char*>(rec) + f.offset);
}
template <class F>
inline const F& FieldAt(const void* rec, const FieldInfo& f) {
  return *reinterpret_cast<const F*>(static_cast<const char*>(rec) + f.offset);
}
// Holds fields the table doesn't know, tags included, ready to be written back by Encode.
inline Bytes& UnknownOf(void* rec, const MessageInfo& mi) {
  return *reinterpret_cast<Bytes*>(static_cast<char*>(rec) + mi.unknown_offset);
}
inline const Bytes& UnknownOf(const void* rec, const MessageInfo& mi) {
  return *reinterpret_cast<const Bytes*>(static_cast<const char*>(rec) + mi.unknown_offset);
}

namespace codec {
size_t Size(const MessageInfo& mi, const void* rec);
// dst must have room for Size() bytes of the same, unchanged record; the result points after the
// last byte written.
char* Encode(const MessageInfo& mi, const void* rec, char* dst);
std::string Marshal(const MessageInfo& mi, const void* rec);
// Adds to what rec already holds; a caller that wants only the new data must start from an empty
// record.
base::Error Decode(const MessageInfo& mi, void* rec, const char* data, size_t n);
void Merge(const MessageInfo& mi, void* dst, const void* src);
void DiscardUnknown(const MessageInfo& mi, void* rec);
}  // namespace codec

namespace text {
std::string Compact(const MessageInfo& mi, const void* rec);
std::string Literal(const MessageInfo& mi, const void* rec);
bool Equal(const MessageInfo& mi, const void* a, const void* b);
}  // namespace text

namespace json {
std::string Marshal(const MessageInfo& mi, const void* rec);
base::Error Unmarshal(const MessageInfo& mi, void* rec, std::string_view text);
void ToJSON(const MessageInfo& mi, const void* rec, nlohmann::ordered_json& out);
base::Error FromJSON(const MessageInfo& mi, void* rec, const nlohmann::ordered_json& in);
}  // namespace json

// An inline variable, so all sources that include this header share one object.
inline const base::Error ErrShortBuffer = base::Error::New("proto: buffer shorter than the encoding");

}  // namespace torvan::protobuf

// Defines the member functions of record T as thin calls into the shared code, and needs a table
// named kInfo_ plus the type name in scope. MarshalTo compares the buffer with Size first and
// fails with ErrShortBuffer, while MarshalToUnchecked leaves that duty to its caller. Unmarshal
// doesn't call Reset, so it merges into the present content.
#define TORVAN_RECORD_IMPL(T)                                                                  \
  const MessageInfo& T::Schema() { return kInfo_##T; }                                         \
  size_t T::Size() const { return codec::Size(kInfo_##T, this); }                              \
  std::string T::Marshal() const { return codec::Marshal(kInfo_##T, this); }                   \
  base::Result<size_t> T::MarshalTo(std::span<char> buf) const {                               \
    size_t n = codec::Size(kInfo_##T, this);                                                   \
    if (buf.size() < n) return base::Unexpected(ErrShortBuffer);                               \
    return static_cast<size_t>(codec::Encode(kInfo_##T, this, buf.data()) - buf.data());       \
  }                                                                                            \
  char* T::MarshalToUnchecked(char* dst) const { return codec::Encode(kInfo_##T, this, dst); } \
  base::Error T::Unmarshal(std::string_view d) {                                               \
    return codec::Decode(kInfo_##T, this, d.data(), d.size());                                 \
  }                                                                                            \
  void T::Reset() { *this = T{}; }                                                             \
  void T::Merge(const T& src) { codec::Merge(kInfo_##T, this, &src); }                         \
  void T::DiscardUnknown() { codec::DiscardUnknown(kInfo_##T, this); }                         \
  std::string T::String() const { return text::Compact(kInfo_##T, this); }                    \
  std::string T::LiteralString() const { return text::Literal(kInfo_##T, this); }              \
  bool T::Equal(const T& other) const { return text::Equal(kInfo_##T, this, &other); }         \
  std::string T::MarshalJSON() const { return json::Marshal(kInfo_##T, this); }                \
  base::Error T::UnmarshalJSON(std::string_view t) { return json::Unmarshal(kInfo_##T, this, t); } \
  void T::ToJSON(nlohmann::ordered_json& out) const { json::ToJSON(kInfo_##T, this, out); }            \
  base::Error T::FromJSON(const nlohmann::ordered_json& in) { return json::FromJSON(kInfo_##T, this, in); }
