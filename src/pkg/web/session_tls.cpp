#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/web/session.h"

namespace torvan::pkg::web {

void StartTlsSession(Server::Impl* srv, tcp::socket s, ssl::context& tls) {
  std::make_shared<session::Session<beast::ssl_stream<beast::tcp_stream>>>(srv, std::move(s), tls)->Start();
}

}  // namespace torvan::pkg::web
