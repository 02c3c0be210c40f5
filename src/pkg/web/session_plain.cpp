/*
 * Serves an accepted socket without TLS, through a shared, self-owning session.
 */
#include "pkg/web/session.h"

namespace torvan::pkg::web {

void StartSession(Server::Impl* srv, tcp::socket s) {
  std::make_shared<session::Session<beast::tcp_stream>>(srv, std::move(s))->Start();
}

}  // namespace torvan::pkg::web
