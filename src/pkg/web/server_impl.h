// The web server's state, shared by the files of this package only: Beast
// and Asio stay out of web.h.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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
  Reply stop_reply;

  void Accept();

  // Requests whose Handle runs, each with what answers it at the stop in
  // its place (Close, once its wait is over).
  base::Mutex run_mu;
  std::unordered_map<uint64_t, std::function<void()>> running;
  uint64_t next_run = 0;
  uint64_t Running(std::function<void()> abandon) {
    std::lock_guard l(run_mu);
    running.emplace(++next_run, std::move(abandon));
    return next_run;
  }
  void Ran(uint64_t id) {
    std::lock_guard l(run_mu);
    running.erase(id);
  }
  void AbandonRunning() {
    std::unordered_map<uint64_t, std::function<void()>> left;
    {
      std::lock_guard l(run_mu);
      left.swap(running);
    }
    for (auto& [id, abandon] : left) abandon();
  }

  // Open WebSocket sessions, ended by Close.
  base::Mutex ws_mu;
  std::vector<std::weak_ptr<WsHandler>> ws_live;
  base::WaitGroup ws_wg;
  // Upgraded connections not yet torn down (their closing handshakes run on
  // the I/O threads, which Close keeps until they are done).
  std::shared_ptr<std::atomic<int>> ws_open = std::make_shared<std::atomic<int>>(0);
  // The upgraded connections (under ws_mu), closed with 1001 at the stop
  // when their session has not closed them by the end of Close's wait.
  std::vector<std::weak_ptr<WsConn>> ws_conns;
  // Tracks a session from its upgrade; false when the server is closing.
  bool TrackSession(const std::shared_ptr<WsHandler>& h);
  void TrackConn(const std::shared_ptr<WsConn>& c) {
    std::lock_guard l(ws_mu);
    std::erase_if(ws_conns, [](const std::weak_ptr<WsConn>& w) { return w.expired(); });
    ws_conns.push_back(c);
  }
  void CloseConns(uint16_t code) {
    std::vector<std::shared_ptr<WsConn>> open;
    {
      std::lock_guard l(ws_mu);
      for (auto& w : ws_conns)
        if (auto c = w.lock()) open.push_back(std::move(c));
      ws_conns.clear();
    }
    for (auto& c : open) c->Close(code);
  }
  void StopSessions();
};

// Serves an accepted connection until it closes: plain HTTP
// (session_plain.cpp) or TLS (session_tls.cpp). The sessions' templates are
// instantiated in one file per stream type, which compile in parallel.
void StartSession(Server::Impl* srv, tcp::socket s);
void StartTlsSession(Server::Impl* srv, tcp::socket s, ssl::context& tls);

}  // namespace torvan::pkg::web
