// Internal to the binding: the grpc++ method handler that serves one
// streaming method with a callback reactor, and what the handlers share.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "protobuf/grpc/callback.h"

namespace grpc::internal {
class MethodHandler;
}

namespace torvan::protobuf::grpc {

// The text of a failure that escaped a handler, for the status it ends with.
std::string FailureText(std::exception_ptr failure);

// `streams` and `hooks` must outlive the server.
::grpc::internal::MethodHandler* NewCallbackStreamHandler(std::string_view name, const CallbackStreamInfo& info,
                                                          TorvanStreams* streams, const CallbackStreamHooks* hooks);

}  // namespace torvan::protobuf::grpc
