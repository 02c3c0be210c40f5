// The REST and WebSocket server of the client API on Connectors.Rest.Port,
// on the shared web layer (pkg/web: plain, TLS or mutual TLS), with the
// middleware chain (recovery, readiness gate, CORS, logging, bearer token,
// body limit), the JSON envelope every handler answers with, and the error
// handler of the server's own HTTP errors. Handlers that call the engine run
// in tasks of their own, never on the asio threads.
//
//   auto s = NewServer(services, &cfg);   // listening; readiness follows the broker
//   (*s)->Close();
#pragma once

#include <atomic>
#include <chrono>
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
#include "pkg/web/web.h"

namespace torvan::connectors::rest {

namespace base = torvan::base;

using pkg::web::Context;
using pkg::web::HTTPError;
using pkg::web::Reply;
using pkg::web::Request;
using pkg::web::StatusText;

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

inline constexpr std::string_view kShuttingDown = "rest server is shutting down";
inline constexpr std::chrono::seconds kStopGrace{2};

class Server {
 public:
  ~Server();
  // Stops accepting traffic and shuts the server down: WebSocket sessions
  // close with 1001, the contexts of requests in progress end (a long poll
  // answers at once), and their answers are waited for kStopGrace. A request
  // whose work has not returned by then is answered with 503 and the
  // envelope's error kShuttingDown; Close returns within a few seconds
  // whatever the engine waits for.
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
  std::unique_ptr<pkg::web::Server> web_;
  bool hooked_ = false;
  std::atomic<bool> closed_{false};
};

// Builds and starts the server. Without `cfg`, the services' AppConfig, else
// the process-wide configuration.
base::Result<std::unique_ptr<Server>> NewServer(const Services& services, const config::Config* cfg = nullptr);

}  // namespace torvan::connectors::rest
