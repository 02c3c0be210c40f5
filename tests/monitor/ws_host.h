// A small HTTP listener that serves live monitor connections on any path,
// with a server-side WebSocket of RFC 6455 text frames, and a matching
// client for the tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "pkg/monitor/monitor.h"

namespace torvan::tests::monitor {

namespace base = torvan::base;
namespace net = torvan::base::net;
namespace mon = torvan::pkg::monitor;

class WsHost {
 public:
  // Listens on 127.0.0.1 on a free port.
  WsHost(const base::Context& ctx, mon::MonitorHost host);
  ~WsHost();
  int Port() const { return port_; }
  // Results of the connections that ended, in order of their end.
  std::vector<base::Error> Results();
  size_t Ended();

 private:
  void serve(net::ConnPtr c);
  base::Context ctx_;
  mon::MonitorHost host_;
  net::ListenerPtr ln_;
  int port_ = 0;
  base::WaitGroup wg_;
  base::Mutex mu_;
  std::vector<base::Error> results_;
};

// A WebSocket client: masked text frames out, text frames in.
class WsClient {
 public:
  // Opens "GET <target>" with the upgrade headers (and Origin when given).
  // The HTTP status of the answer is in Status().
  static base::Result<std::unique_ptr<WsClient>> Dial(int port, std::string_view target,
                                                       std::string_view origin = {});
  int Status() const { return status_; }
  base::Error Send(std::string_view text);
  // The next text message within `wait`; an error on close or timeout.
  base::Result<std::string> Next(base::Duration wait);
  void Close();

 private:
  net::ConnPtr conn_;
  std::string buf_;
  int status_ = 0;
};

// A plain HTTP GET: the status line and whether the server closed at once.
base::Result<std::string> PlainGet(int port, std::string_view target);

}  // namespace torvan::tests::monitor
