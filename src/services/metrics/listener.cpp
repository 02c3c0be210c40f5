// The metrics listener: HTTP/1.1 over Boost.Beast on a net::Conn, one task
// per connection, one route ("/metrics").
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/go.h"
#include "base/timer.h"
#include "base/net/beast_stream.h"
#include "base/net/conn.h"
#include "services/metrics/exporter.h"

namespace torvan::services::metrics {

namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace net = torvan::base::net;

// 1 MiB, applied to each request anew, since every request gets its own parser.
constexpr size_t kMaxHeaderBytes = 1 << 20;

using net::ConnStream;

void serveConn(const net::ConnPtr& c, const std::function<prom::Reply()>& handler) {
  ConnStream stream(c);
  // Declared outside the loop because a read may take in bytes of the next pipelined request; they
  // must be there for the next round.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A Beast parser handles a single message, so each round needs a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(stream, buf, parser, ec);
    // Covers a peer that has closed as well as malformed or oversized requests; all end the
    // connection without a reply.
    if (ec) return;
    auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    // "/metrics?x=1" gives "/metrics". With no "?" find returns npos and substr keeps the whole
    // target.
    std::string_view path = target.substr(0, target.find('?'));
    http::response<http::string_body> res;
    res.version(req.version());
    if (path == "/metrics") {
      prom::Reply r = handler();
      res.result(static_cast<http::status>(r.status));
      res.set(http::field::content_type, r.content_type);
      if (req.method() != http::verb::head) res.body() = std::move(r.body);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it must follow the last change to it.
    res.prepare_payload();
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace

base::Result<int> startMetricsListener(int port, std::function<prom::Reply()> handler) {
  auto l = net::ListenTCP(":" + std::to_string(port));
  if (!l) return base::Unexpected(l.error());
  net::ListenerPtr ln = *l;
  int bound = port;
  // Asks the listener for its real port, which matters when port 0 lets the system choose; the
  // requested number stays if the address can't be split.
  if (auto hp = net::SplitHostPort(ln->Address().String())) bound = std::atoi(hp->port.c_str());
  // The task holds its own reference to the listener, which keeps it alive after this function
  // returns.
  base::Go([ln, handler = std::move(handler)] {
    for (;;) {
      auto c = ln->Accept();
      if (!c) {
        if (c.error().Is(net::ErrClosed)) return;
        base::SleepFor(std::chrono::milliseconds(50));  // out of descriptors: try again shortly
        continue;
      }
      // Each connection has its own copy of the handler, and copies may run at the same time, so
      // state they share must allow concurrent calls.
      base::Go([conn = *c, handler] {
        serveConn(conn, handler);
        // serveConn returns from several places, so the close is done once here.
        conn->Close();
      });
    }
  });
  return bound;
}

}  // namespace torvan::services::metrics
