// Serialization of the schema's records for the gRPC engine: every record (and
// the type-erased Message) is written and read with its own codec, never with
// the protobuf library. Include only in .cpp files: it pulls in grpc++.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "protobuf/grpc/message.h"

namespace torvan::protobuf::grpc {

// Encodes m into one slice of exactly its size.
inline ::grpc::ByteBuffer EncodeBuffer(const Message& m) {
  size_t n = m.Size();
  ::grpc::Slice s(n);
  if (n > 0) m.MarshalTo(reinterpret_cast<char*>(const_cast<uint8_t*>(s.begin())));
  return ::grpc::ByteBuffer(&s, 1);
}

// Decodes the whole buffer into m (merging into what it holds).
inline base::Error DecodeBuffer(const ::grpc::ByteBuffer& bb, const Message& m) {
  ::grpc::Slice single;
  if (bb.TrySingleSlice(&single).ok())
    return m.Unmarshal(std::string_view(reinterpret_cast<const char*>(single.begin()), single.size()));
  std::vector<::grpc::Slice> slices;
  if (!bb.Dump(&slices).ok()) return base::Error::New("grpc: cannot read the message payload");
  std::string flat;
  flat.reserve(bb.Length());
  for (const auto& s : slices) flat.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return m.Unmarshal(flat);
}

inline ::grpc::Status ToStatus(const base::Error& err) {
  if (!err) return ::grpc::Status::OK;
  return ::grpc::Status(static_cast<::grpc::StatusCode>(CodeOf(err)), err.Text());
}
inline base::Error FromStatus(const ::grpc::Status& st) {
  if (st.ok()) return {};
  return StatusError(static_cast<Code>(st.error_code()), st.error_message());
}

namespace detail {
template <class T>
struct Traits {
  static ::grpc::Status Serialize(const T& msg, ::grpc::ByteBuffer* bb, bool* own_buffer) {
    *own_buffer = true;
    ::grpc::ByteBuffer out = EncodeBuffer(Wrap(msg));
    bb->Swap(&out);
    return ::grpc::Status::OK;
  }
  static ::grpc::Status Deserialize(::grpc::ByteBuffer* bb, T* msg) {
    if (!bb->Valid()) return ::grpc::Status(::grpc::StatusCode::INTERNAL, "No payload");
    base::Error err = DecodeBuffer(*bb, Wrap(*msg));
    bb->Clear();
    if (err) return ::grpc::Status(::grpc::StatusCode::INTERNAL, err.Text());
    return ::grpc::Status::OK;
  }
  static Message Wrap(const T& m) {
    if constexpr (std::is_same_v<T, Message>)
      return m;
    else
      return Message::Borrow(&m);
  }
  static Message Wrap(T& m) {
    if constexpr (std::is_same_v<T, Message>)
      return m;
    else
      return Message::Borrow(&m);
  }
};
}  // namespace detail

}  // namespace torvan::protobuf::grpc

namespace grpc {

template <class T>
  requires ::torvan::protobuf::grpc::Record<T>
class SerializationTraits<T, void> : public ::torvan::protobuf::grpc::detail::Traits<T> {};

template <>
class SerializationTraits<::torvan::protobuf::grpc::Message, void>
    : public ::torvan::protobuf::grpc::detail::Traits<::torvan::protobuf::grpc::Message> {};

}  // namespace grpc
