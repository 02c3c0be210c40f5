// The web layer both HTTP servers of the process (the REST connector and the
// management API) stand on: asynchronous HTTP/1.1 on a few I/O threads
// (plain, TLS or mutual TLS), the accept loop on its strand, WebSocket
// upgrades and the tracking of upgraded sessions. What a request means is
// its owner's: the server hands each request to a Handler in tasks of its
// own, never on an I/O thread, and writes the reply the Handler leaves.
//
//   auto s = web::Server::Start(opts, handler);   // bound and accepting
//   (*s)->Close(std::chrono::seconds(3));         // sessions and requests, then what is left
//
// No thread waits on an open connection: reads and writes are asynchronous,
// and an idle WebSocket holds nothing but its socket.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace torvan::pkg::web {

namespace base = torvan::base;

// One request as the handlers see it.
struct Request {
  std::string method;  // "GET"
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<uint64_t> content_length;  // declared length
  std::string peer;                        // "127.0.0.1:54321"

  // The first value of a header (name without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The first value of a query parameter, decoded, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
};

// The answer being built.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool written = false;
  // Replaces every earlier value of the header.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  std::string Get(std::string_view name) const;
};

class WsHandler;

// The request context: request, reply and the task context of the call.
struct Context {
  Request req;
  Reply res;
  // Ends when the client closes its connection while the handler runs, or
  // when the server closes.
  base::Context ctx;
  // The answer must be written by then (the write timeout), or it is not.
  base::Deadline answer_by = base::kNoDeadline;
  // Set by a handler whose answer must be confirmed: called once, on any
  // thread, with whether the answer was handed whole to the connection.
  std::function<void(bool written)> after_write;
  int http_error = 0;  // set by HTTPError
  // Set by a WebSocket route that accepted the request: the server upgrades
  // the connection and hands it over.
  std::shared_ptr<WsHandler> upgrade;
  // Values the handlers of one request share by name.
  std::map<std::string, std::any, std::less<>> store;
};

// An error of the server's own HTTP kind ("code=413, message=Request Entity
// Too Large"), answered by its owner's error handler.
base::Error HTTPError(Context& c, int code, std::string message = "");
std::string StatusText(int code);

// A header's comma-separated tokens hold `token` (without regard to case).
bool HasToken(std::string_view value, std::string_view token);
// Empty when the request is a WebSocket handshake the server accepts; else
// why not.
base::Error CheckHandshake(const Request& req);
// "%XX" sequences and "+" decoded.
std::string UrlDecode(std::string_view s);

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
inline constexpr uint16_t kCloseGoingAway = 1001;  // the server stops
inline constexpr uint16_t kClosePolicy = 1008;     // a frame the route refuses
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

// What a server asks of its owner. Each call runs in a task of its own; the
// three may run concurrently for different requests.
class Handler {
 public:
  virtual ~Handler() = default;
  // Before the body is read (a refusal here leaves the body unread): true
  // when the request goes on to its body and Handle.
  virtual bool Before(Context& c) = 0;
  // The body grew past the body limit while it was read.
  virtual void BodyTooLarge(Context& c) = 0;
  // The request with its body.
  virtual void Handle(Context& c) = 0;
};

struct TlsSettings {
  std::string cert;               // PEM chain
  std::string key;                // PEM private key
  std::optional<std::string> ca;  // PEM; set: client certificates required
};

// Whether the settings load: the error Server::Start would give for them.
base::Error CheckTls(const TlsSettings& t);

struct ServerOptions {
  std::string address = "0.0.0.0";
  int port = 0;  // 0: a free port
  // Bound ordinary exchanges (zero: none): the read of a request, and the
  // write of its answer counted from the end of the request's headers. An
  // upgraded connection has neither.
  std::chrono::seconds read_timeout{0}, write_timeout{0};
  // Seconds a WebSocket connection may stay silent: a ping goes out after
  // half of it, and the connection closes when nothing arrives within it.
  std::chrono::seconds ws_idle{0};
  // The largest body (and WebSocket frame) taken; none: no limit.
  std::optional<int64_t> body_limit;
  std::optional<TlsSettings> tls;
  // False: nothing listens (the I/O threads still run); Port() is 0.
  bool listen = true;
  // The answer Close gives a request whose handler has not returned by the
  // end of its wait; the connection closes after it.
  Reply stop_reply = DefaultStopReply();
  static Reply DefaultStopReply();
};

class Server {
 public:
  // Loads the TLS settings, binds and starts accepting; the error of either
  // step ("listen tcp :8080: Address already in use").
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& o, std::shared_ptr<Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // Every request's context derives from it; Close ends it.
  const base::Context& StopContext() const;

  // Stops accepting and shuts down: upgraded sessions are told to stop and
  // the stop context ends (so waits in handlers return); the sessions' ends
  // and the requests in progress are waited for at most `requests`
  // together. Then a request whose handler has not returned gets
  // `stop_reply`, and an upgraded connection still open is closed with
  // 1001; closing handshakes take at most 3 s more. So Close returns within
  // `requests` and 3 s, whatever the handlers wait for; a handler that
  // returns later finds its answer dropped (its `after_write` gets false).
  // Later calls return at once.
  void Close(std::chrono::seconds requests);

  class Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace torvan::pkg::web
