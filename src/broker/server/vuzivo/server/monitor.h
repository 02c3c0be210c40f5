// The monitoring listener's HTTP server and page router. Pages register by
// exact path; the monitoring pages and the streaming pages add themselves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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
};

struct HTTPResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

using HTTPHandlerFunc = std::function<void(const HTTPRequest&, HTTPResponse&)>;

class MonitorServer {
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

  mutable std::mutex mu_;
  std::map<std::string, HTTPHandlerFunc> routes_;
  net::ListenerPtr ln_;
  std::set<net::ConnPtr> conns_;
  bool closed_ = false;
};

}  // namespace torvan::broker::server::vuzivo::server
