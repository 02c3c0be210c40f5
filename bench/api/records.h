// The records of the API benchmarks in grpc's byte buffers, through the
// service's own codec: what the load sends and the bare server answers.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include "protobuf/grpc/serialization.h"

namespace torvan::bench {

template <class T>
::grpc::ByteBuffer Encode(const T& rec) {
  return protobuf::grpc::EncodeBuffer(protobuf::grpc::Message::Borrow(&rec));
}

// A buffer that does not decode gives the record as far as it was read.
template <class T>
T Decode(const ::grpc::ByteBuffer& b) {
  T rec;
  (void)protobuf::grpc::DecodeBuffer(b, protobuf::grpc::Message::Borrow(&rec));
  return rec;
}

}  // namespace torvan::bench
