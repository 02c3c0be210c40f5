// The monitoring listener's HTTP server and page router. Pages register by
// exact path; the monitoring pages and the streaming pages add themselves.
#pragma once

#include "base/sync.h"
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace torvan::broker::server::vuzivo::server {

namespace net = torvan::base::net;

struct HTTPRequest {
  std::string method;
  std::string target;  // as sent, with the query
  std::string path;    // target without the query
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remoteAddr;  // the peer's address ("host:port"); empty when not known
};

struct HTTPResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

using HTTPHandlerFunc = std::function<void(const HTTPRequest&, HTTPResponse&)>;

// Whether a peer address ("host:port" or "[v6]:port") is a loopback one.
bool isLoopbackPeer(const std::string& addr);

// Always owned through a shared_ptr: connection tasks keep it alive.
class MonitorServer : public std::enable_shared_from_this<MonitorServer> {
 public:
  // Registers a page at an exact path (a later registration replaces it).
  void Handle(const std::string& path, HTTPHandlerFunc h);
  bool HasHandler(const std::string& path) const;
  // Answers one request (404 for an unknown path).
  void ServeHTTP(const HTTPRequest& req, HTTPResponse& resp) const;

  // Accepts and serves until the listener is closed; gives the accept error
  // that ended it (the closed error after Close).
  base::Error Serve(const net::ListenerPtr& l);
  // Closes the listener and every open connection.
  void Close();

  static constexpr size_t kMaxHeaderBytes = 1 << 20;

 private:
  void serveConn(const net::ConnPtr& c);

  mutable base::Mutex mu_;
  std::map<std::string, HTTPHandlerFunc> routes_;
  net::ListenerPtr ln_;
  std::set<net::ConnPtr> conns_;
  bool closed_ = false;
};

// The first value of a query parameter ("a=1&b=x%20y"), percent-decoded with
// "+" as a space; empty when the key is absent.
std::string QueryValue(std::string_view query, std::string_view key);

// Writes a monitoring answer: with a non-empty "callback" query value made
// only of letters, digits, "_", "$" and ".", as the script call
// callback(data) with content type "application/javascript"; otherwise the
// data unchanged as "application/json".
void ResponseHandler(HTTPResponse& w, const HTTPRequest& r, std::string_view data);

// Uptime text of the monitoring pages: "59s", "1h0m0s", "1d1h1m1s",
// "1y1d0h0m0s" (whole seconds, 365-day years).
std::string myUptime(base::Duration d);

// Process usage: CPU in percent of one processor (sampled once a second
// from the process stat file), resident and virtual size in bytes.
struct ProcessUsage {
  double pcpu = 0;
  int64_t rss = 0;
  int64_t vss = 0;
};
base::Result<ProcessUsage> ProcUsage();
// Starts the once-a-second sampler (first call only; later calls do nothing).
void StartProcUsageSampler();

// The fields of a process stat line split at runs of blanks (exposed for
// tests): user and system ticks (13, 14), start ticks (21), virtual size
// (22) and resident pages (23); -1 for a field that is not plain digits.
struct ProcStat {
  int64_t utime = -1, stime = -1, startTicks = -1, vsize = -1, rssPages = -1;
  size_t fields = 0;
};
ProcStat parseProcStat(std::string_view content);

}  // namespace torvan::broker::server::vuzivo::server
