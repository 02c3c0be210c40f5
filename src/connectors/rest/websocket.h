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

// One upgraded connection. Safe to call from any task or thread; callbacks
// run on the server's I/O threads and must not block.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // Queues one text frame; done gets the write failure, if any.
  virtual void WriteText(std::string text, std::function<void(base::Error)> done) = 0;
  // Reads the next frame; done gets the read failure, or whether the frame
  // was text and its bytes. One read at a time.
  virtual void Read(std::function<void(base::Error, bool text, std::string data)> done) = 0;
  // Sends a close frame with `code` (once the frames queued before are
  // written), then closes the connection; pending reads and later writes
  // fail. Only the first call counts.
  virtual void Close(uint16_t code) = 0;
};

// Close codes.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;   // the server stops
inline constexpr uint16_t kClosePolicy = 1008;      // a frame the route refuses
inline constexpr uint16_t kCloseServerError = 1011;

class WsHandler {
 public:
  virtual ~WsHandler() = default;
  // The upgrade succeeded.
  virtual void Run(std::shared_ptr<WsConn> conn) = 0;
  // The upgrade failed, or the server closed before it: the route's end
  // steps run without a connection.
  virtual void Abort(base::Error err) = 0;
  // The server closes: the session ends as if its context ended.
  virtual void Stop() = 0;
  // Called once when the session's end steps are done (set by the server).
  std::function<void()> on_end;
};

// The subscription record from the upgrade request's query parameters.
pb::Subscribe paramsToSubRequest(const Request& req);
// "^[a-zA-Z0-9_-]+$", else "invalid clientID, must be alphanumeric and can
// contain '_' or '-'".
base::Error validateClientID(std::string_view id);
// Empty when the request is a WebSocket handshake this server accepts; else
// why not.
base::Error CheckHandshake(const Request& req);

base::Error handlerSubscribeToEvents(Context& c, const HandlerEnv& env);
base::Error handlerSubscribeToRequests(Context& c, const HandlerEnv& env);
base::Error handlerSendMessageStream(Context& c, const HandlerEnv& env);
base::Error handlerStreamQueueMessages(Context& c, const HandlerEnv& env);

}  // namespace torvan::connectors::rest
