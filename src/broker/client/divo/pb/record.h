// The operations every streaming record offers (this package's protocol
// records and the streaming server's own, broker/server/divo/spb). A record is
// a plain struct of public members; TORVAN_PROTO3_RECORD(T) inside it declares
// the codec, which the package defines from its field table with
// TORVAN_PROTO3_DEFINE(T) (see proto3.h).
//
// Encoding is canonical (fields in ascending number, unset fields left out)
// and cannot fail. Decoding merges into what the record holds, copies every
// string out of the input, and drops fields the record does not define.
// Records carry no lock: one record must not be changed while another task
// encodes or reads it; distinct records may be coded by any number of tasks.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

#define TORVAN_PROTO3_RECORD(T)                                                            \
  /* length in bytes of the encoding */                                                    \
  size_t Size() const;                                                                     \
  /* the encoding, in one new buffer of exactly Size() bytes */                            \
  std::string Marshal() const;                                                             \
  /* writes the encoding into the first Size() bytes of buf and returns Size(). */         \
  /* Requires: buf.size() >= Size(). */                                                    \
  size_t MarshalTo(std::span<char> buf) const;                                             \
  /* writes the encoding so that it ends at the end of buf and returns its length n; */    \
  /* the bytes before the last n are left untouched. Requires: buf.size() >= Size(). */    \
  size_t MarshalToSizedBuffer(std::span<char> buf) const;                                  \
  /* writes the encoding so that it ends at `end`, back to front; returns its start. */    \
  /* Requires: Size() writable bytes before end. */                                        \
  char* EncodeBack(char* end) const;                                                       \
  /* decodes data, merging into what the record holds; on an error the record holds */    \
  /* what was decoded before it and should be discarded */                                 \
  ::torvan::base::Error Unmarshal(std::string_view data);                                  \
  /* returns the record to its zero value */                                               \
  void Reset() { *this = T{}; }                                                            \
  /* compact text form: `name:value ` per set field */                                     \
  std::string String() const;                                                              \
  bool operator==(const T&) const = default;                                               \
  static constexpr bool kProto3Record = true

namespace torvan::broker::client::divo::pb {

// Nil-safe forms: an absent record has size 0 and renders as "<nil>".
template <class T>
  requires T::kProto3Record
size_t Size(const T* m) {
  return m ? m->Size() : 0;
}
template <class T>
  requires T::kProto3Record
std::string String(const T* m) {
  return m ? m->String() : std::string("<nil>");
}

}  // namespace torvan::broker::client::divo::pb

// Formatting a record as a general value ("{}") gives its compact text form.
template <class T>
  requires T::kProto3Record
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.String(), ctx);
  }
};
