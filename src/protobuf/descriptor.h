// The serialized FileDescriptorProto of torvan_go.proto, produced by protoc at
// build time (library target protobuf_descriptor). It is the uncompressed
// FileDescriptorSet member for torvan_go.proto alone; the schema imports nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvan::protobuf {

extern const unsigned char kTorvanGoDescriptorData[];
extern const size_t kTorvanGoDescriptorSize;

inline std::string_view TorvanGoDescriptor() {
  return {reinterpret_cast<const char*>(kTorvanGoDescriptorData), kTorvanGoDescriptorSize};
}

// The schema file's name, under which the descriptor is registered.
inline constexpr std::string_view kTorvanGoFileName = "torvan_go.proto";

}  // namespace torvan::protobuf
