// The connection's side of the WebSocket transport: the handshake on a
// dialled transport, the read limit once INFO is known, the close frame.
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/ws.h"

namespace torvan::broker::client::rivu {


base::Result<net::ConnPtr> Conn::wsInitHandshake(net::ConnPtr raw) {
  WsDialOptions o;
  o.host = current ? current->url.host : std::string();
  o.tls = (current && current->url.scheme == "wss") || Opts->Secure || Opts->TLSConfig != nullptr;
  o.proxyPath = Opts->ProxyPath;
  o.compression = Opts->Compression;
  o.timeout = Opts->Timeout;
  auto w = wsHandshake(std::move(raw), o);
  if (!w) return base::Unexpected(w.error());
  wsConn = *w;
  return net::ConnPtr(*w);
}

void Conn::wsHandshakeDone() {
  if (wsConn) wsConn->SetReadLimit(info.MaxPayload > 0 ? info.MaxPayload + static_cast<int64_t>(Parser::kMaxArgLine) + 4 : 0);
}

void Conn::wsEnqueueCloseMsg() {
  if (!ws || !wsConn) return;
  // The close frame follows what is still buffered; nothing goes after it.
  if (bw) (void)bw->flush();
  (void)wsConn->EnqueueClose(kWsCloseNormal, {});
}

}  // namespace torvan::broker::client::rivu
