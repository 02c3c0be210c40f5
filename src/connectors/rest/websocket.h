// The WebSocket routes of the REST server: "/subscribe/events",
// "/subscribe/requests", "/send/stream" and "/queue/stream".
//
// A route's handler runs like any other (in a task, before the upgrade): it
// refuses over plain HTTP with the envelope, or leaves a WsHandler in the
// request context. The server then upgrades the connection and hands the
// handler a WsConn (Run), or tells it the upgrade failed (Abort). No thread
// waits on an open connection: reads and writes are asynchronous, the
// subscription writer is woken by its queue, engine calls run in tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/rest/handlers.h"
#include "protobuf/torvan_go.h"

namespace torvan::connectors::rest {

using pkg::web::kCloseGoingAway;
using pkg::web::kCloseNormal;
using pkg::web::kClosePolicy;
using pkg::web::kCloseServerError;
using pkg::web::WsConn;
using pkg::web::WsHandler;
using pkg::web::CheckHandshake;

// The subscription record from the upgrade request's query parameters.
pb::Subscribe paramsToSubRequest(const Request& req);
// "^[a-zA-Z0-9_-]+$", else "invalid clientID, must be alphanumeric and can
// contain '_' or '-'".
base::Error validateClientID(std::string_view id);

base::Error handlerSubscribeToEvents(Context& c, const HandlerEnv& env);
base::Error handlerSubscribeToRequests(Context& c, const HandlerEnv& env);
base::Error handlerSendMessageStream(Context& c, const HandlerEnv& env);
base::Error handlerStreamQueueMessages(Context& c, const HandlerEnv& env);

}  // namespace torvan::connectors::rest
