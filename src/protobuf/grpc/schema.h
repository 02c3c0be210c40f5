// Registration of the wire schema at start: the file descriptor of
// "torvan_go.proto" goes into the protobuf library's generated pool, which
// gRPC server reflection answers from, and the registry below records every
// message type, map-entry type and enum under its registered full name.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protobuf/grpc/message.h"

namespace torvan::protobuf::grpc {

struct RegisteredType {
  std::string full_name;                // "torvan.Event", "torvan.Event.TagsEntry"
  const MessageOps* ops = nullptr;      // null for map-entry types
  int index = -1;                       // place in the schema file; -1 for map entries
};

struct RegisteredEnum {
  std::string full_name;  // "torvan.Subscribe_SubscribeType"
  std::map<std::string, int32_t, std::less<>> values;  // name to value
};

// Registers the schema; runs once, later calls return the first outcome. An
// error (a descriptor that does not parse, a name that the descriptor and the
// records disagree on) must end the process before any service starts.
base::Error RegisterSchema();

// The registry, in registration order (empty before RegisterSchema).
std::span<const RegisteredType> RegisteredTypes();
std::span<const RegisteredEnum> RegisteredEnums();
const RegisteredType* FindMessageType(std::string_view full_name);
const RegisteredEnum* FindEnum(std::string_view full_name);

// Registers the schema and turns on gRPC server reflection for every
// grpc::ServerBuilder created afterwards.
base::Error EnableServerReflection();

}  // namespace torvan::protobuf::grpc
