#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/web/server_impl.h"

namespace torvan::pkg::web {
// session_h2.cpp: serves a TLS connection whose client chose "h2".
void StartH2Session(Server::Impl* srv, beast::ssl_stream<beast::tcp_stream>&& s);
}  // namespace torvan::pkg::web

#include "pkg/web/session.h"

namespace torvan::pkg::web {

void StartTlsSession(Server::Impl* srv, tcp::socket s, ssl::context& tls) {
  std::make_shared<session::Session<beast::ssl_stream<beast::tcp_stream>>>(srv, std::move(s), tls)->Start();
}

}  // namespace torvan::pkg::web
