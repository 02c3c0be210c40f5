// The web server's state, shared by the files of this package only: Beast
// and Asio stay out of web.h.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "base/go.h"
#include "base/sync.h"
#include "pkg/web/web.h"

namespace torvan::pkg::web {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  asio::io_context ioc{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The acceptor's handlers and its close run on one strand: several threads
  // run the context.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  std::unique_ptr<ssl::context> tls;
  base::WaitGroup threads;
  std::atomic<bool> closing{false};
  std::atomic<int> inflight{0};
  int port = 0;
  // Every request's context derives from it; Close ends it, so long polls
  // and waiting sends return at once.
  base::Context stop;
  base::CancelFunc stop_cancel;

  std::chrono::seconds read_timeout{0}, write_timeout{0}, ws_idle{0};
  std::optional<int64_t> body_limit;
  std::shared_ptr<Handler> handler;

  void Accept();

  // Open WebSocket sessions, ended by Close.
  base::Mutex ws_mu;
  std::vector<std::weak_ptr<WsHandler>> ws_live;
  base::WaitGroup ws_wg;
  // Upgraded connections not yet torn down (their closing handshakes run on
  // the I/O threads, which Close keeps until they are done).
  std::shared_ptr<std::atomic<int>> ws_open = std::make_shared<std::atomic<int>>(0);
  // Tracks a session from its upgrade; false when the server is closing.
  bool TrackSession(const std::shared_ptr<WsHandler>& h);
  void StopSessions();
};

// Serves an accepted connection until it closes: plain HTTP
// (session_plain.cpp) or TLS (session_tls.cpp). The sessions' templates are
// instantiated in one file per stream type, which compile in parallel.
void StartSession(Server::Impl* srv, tcp::socket s);
void StartTlsSession(Server::Impl* srv, tcp::socket s, ssl::context& tls);

}  // namespace torvan::pkg::web
