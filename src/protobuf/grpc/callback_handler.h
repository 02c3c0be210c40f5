// Internal to the binding: the grpc++ method handler that serves one
// streaming method with a callback reactor.
#pragma once

#include <string_view>

#include "protobuf/grpc/callback.h"

namespace grpc::internal {
class MethodHandler;
}

namespace torvan::protobuf::grpc {

// `streams` and `hooks` must outlive the server.
::grpc::internal::MethodHandler* NewCallbackStreamHandler(std::string_view name, const CallbackStreamInfo& info,
                                                          TorvanStreams* streams, const CallbackStreamHooks* hooks);

}  // namespace torvan::protobuf::grpc
