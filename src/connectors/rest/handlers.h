// The plain HTTP routes of the REST server: the binder, the body wrappers
// and one handler per route. Each handler runs in a task of its own and
// answers with the envelope.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connectors/rest/server.h"
#include "protobuf/torvan_go.h"

namespace torvan::connectors::rest {

namespace pb = torvan::protobuf;

struct HandlerEnv {
  Services services;
  pkg::logging::Logger log;
  int64_t subBuffSize = 100;  // room of a WebSocket subscription's queue
};

// The binder: an empty declared body leaves the record empty; a JSON body
// ("application/json…") fills it with keys matched without regard to case;
// other content types are refused.
template <class R>
base::Error Bind(const Request& req, R& rec);

// Body wrappers: the record's fields at the top level plus "BodyString",
// which, when not empty, replaces Body with its own bytes.
base::Error BindEvent(const Request& req, pb::Event& out);
// The same wrapper for an event given as a JSON text (a WebSocket frame).
base::Error BindEventText(std::string_view text, pb::Event& out);
base::Error BindRequest(const Request& req, pb::Request& out);
base::Error BindResponse(const Request& req, pb::Response& out);
base::Error BindQueueMessage(const Request& req, pb::QueueMessage& out);
base::Result<pb::QueueMessagesBatchRequest> BindBatch(const Request& req);

base::Error handlerSendMessage(Context& c, const HandlerEnv& env);
base::Error handlerSendRequest(Context& c, const HandlerEnv& env);
base::Error handlerSendResponse(Context& c, const HandlerEnv& env);
base::Error handlerSendQueueMessage(Context& c, const HandlerEnv& env);
base::Error handlerSendBatchQueueMessages(Context& c, const HandlerEnv& env);
base::Error handlerReceiveQueueMessages(Context& c, const HandlerEnv& env);
base::Error handlerAckAllQueueMessages(Context& c, const HandlerEnv& env);
base::Error handlerQueueInfo(Context& c, const HandlerEnv& env);
base::Error handlerPing(Context& c, const HandlerEnv& env);

}  // namespace torvan::connectors::rest
