// The REST and WebSocket server of the client API on Connectors.Rest.Port:
// asynchronous HTTP/1.1 on a few asio threads (plain, TLS or mutual TLS), the
// middleware chain (recovery, readiness gate, CORS, logging, bearer token,
// body limit), the JSON envelope every handler answers with, and the error
// handler of the server's own HTTP errors. Handlers that call the engine run
// in tasks of their own, never on the asio threads.
//
//   auto s = NewServer(services, &cfg);   // listening; readiness follows the broker
//   (*s)->Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "connectors/services.h"
#include "pkg/logging/logger.h"

namespace torvan::connectors::rest {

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

// The request context: request, reply and the task context of the call
// (carrying the verified claims when a token was checked).
struct Context {
  Request req;
  Reply res;
  // Ends when the client closes its connection while the handler runs.
  base::Context ctx;
  // The answer must be written by then (WriteTimeout), or it is not written.
  base::Deadline answer_by = base::kNoDeadline;
  // Set by a handler whose answer must be confirmed: called once, on any
  // thread, with whether the answer was handed whole to the connection.
  std::function<void(bool written)> after_write;
  int http_error = 0;  // set by HTTPError
  // Set by a WebSocket route that accepted the request: the server upgrades
  // the connection and hands it over.
  std::shared_ptr<WsHandler> upgrade;
};

// An error of the server's own HTTP kind ("code=413, message=Request Entity
// Too Large"), answered by the error handler.
base::Error HTTPError(Context& c, int code, std::string message = "");
std::string StatusText(int code);

// The envelope of every JSON answer: {"is_error", "message", "data"}.
class Response {
 public:
  bool IsError = false;
  std::string Message;
  std::string Data;  // raw JSON text; empty is null

  Response& SetError(const base::Error& err);
  Response& SetErrorWithText(std::string text);
  // The record's JSON form becomes "data" when sent; std::nullopt for null.
  Response& SetResponseBody(std::optional<std::string> json);
  Response& SetHttpCode(int code);
  // Writes the envelope, tab-indented, with the status.
  base::Error Send();
  // The compact JSON text of IsError, Message and Data.
  std::string Marshal() const;
  base::Error Unmarshal(std::string_view json_text, std::string* data_out) const;
  int httpCode() const { return httpCode_; }

 private:
  friend Response NewResponse(Context& c);
  int httpCode_ = 200;
  Context* c_ = nullptr;
  std::optional<std::string> data_;
};

// A new envelope for the request with status 200; sets "Broker", "X-Runtime"
// and "X-Powered-By" on the reply at once.
Response NewResponse(Context& c);
// The three header values (set once per process by NewServer).
void SetPoweredBy(std::string version);
const std::string& RuntimeValue();

// Sizes such as "4MB", "1.5 KiB", "100": powers of 1000 for K…E, of 1024
// for Ki…Ei; an optional "B" and one optional blank; letters in any case.
base::Result<int64_t> ParseBodyLimit(std::string_view text);
// The CORS origin rule: "*", an exact entry, or an entry with "*" and "?"
// matching the whole origin (origins with "://" of at most 261 characters).
bool OriginAllowed(const std::vector<std::string>& allow, std::string_view origin, bool* wildcard = nullptr);

class Server {
 public:
  ~Server();
  // Stops accepting traffic and shuts the server down: WebSocket sessions
  // close with 1001, the contexts of requests in progress end (a long poll
  // answers at once), and their answers are waited for a few seconds.
  void Close();
  void UpdateBrokerStatus(bool ready);
  bool AcceptTraffic() const { return acceptTraffic_->load(); }
  int BoundPort() const;

  class Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config* cfg);
  Server() = default;

  Services services_;
  std::shared_ptr<config::Config> appConfig_;
  pkg::logging::Logger logger_;
  std::shared_ptr<std::atomic<bool>> acceptTraffic_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Impl> impl_;
  bool hooked_ = false;
  std::atomic<bool> closed_{false};
};

// Builds and starts the server. Without `cfg`, the services' AppConfig, else
// the process-wide configuration.
base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config* cfg = nullptr);

}  // namespace torvan::connectors::rest
