// Temporary definitions of the publish, subscription, request, drain,
// WebSocket and query members of Conn, until their own files land. Each one
// leaves this file when its real definition arrives.
#include "broker/client/rivu/conn.h"

#include <shared_mutex>

namespace torvan::broker::client::rivu {

// ---- publishing (publish.cpp) ----
base::Error Conn::publish(std::string_view subject, std::string_view reply, const std::string* hdr,
                          std::string_view data) {
  if (subject.empty()) return ErrBadSubject;
  std::lock_guard l(mu);
  if (hdr && !hdr->empty() && !info.Headers) return ErrHeadersNotSupported;
  if (status == Status::CLOSED) return ErrConnectionClosed;
  if (status == Status::DRAINING_PUBS) return ErrConnectionDraining;
  int64_t size = static_cast<int64_t>(data.size() + (hdr ? hdr->size() : 0));
  if (!initc && size > info.MaxPayload) return ErrMaxPayload;
  if (bw->atLimitIfUsingPending()) return ErrReconnectBufExceeded;
  std::string line = hdr ? "HPUB " : "PUB ";
  line += subject;
  line += ' ';
  if (!reply.empty()) {
    line += reply;
    line += ' ';
  }
  if (hdr) {
    line += std::to_string(hdr->size());
    line += ' ';
  }
  line += std::to_string(size);
  line += "\r\n";
  if (auto e = bw->appendBufs({line, hdr ? std::string_view(*hdr) : std::string_view(), data, "\r\n"}, true))
    return e;
  OutMsgs.fetch_add(1, std::memory_order_relaxed);
  OutBytes.fetch_add(size, std::memory_order_relaxed);
  if (fch && fch.Len() == 0) kickFlusher();
  return {};
}
base::Error Conn::Publish(std::string_view subject, std::string_view data) {
  return publish(subject, {}, nullptr, data);
}
base::Error Conn::PublishRequest(std::string_view subject, std::string_view reply, std::string_view data) {
  return publish(subject, reply, nullptr, data);
}
base::Error Conn::PublishMsg(const MsgPtr&) { return ErrInvalidMsg; }

// ---- subscriptions (subscription.cpp) ----
base::Result<SubPtr> Conn::Subscribe(std::string_view, MsgHandler) { return base::Unexpected(ErrBadSubscription); }
base::Result<SubPtr> Conn::QueueSubscribe(std::string_view, std::string_view, MsgHandler) {
  return base::Unexpected(ErrBadSubscription);
}
base::Result<SubPtr> Conn::SubscribeSync(std::string_view) { return base::Unexpected(ErrBadSubscription); }
base::Result<SubPtr> Conn::QueueSubscribeSync(std::string_view, std::string_view) {
  return base::Unexpected(ErrBadSubscription);
}
base::Result<SubPtr> Conn::ChanSubscribe(std::string_view, base::Chan<MsgPtr>) {
  return base::Unexpected(ErrBadSubscription);
}
base::Result<SubPtr> Conn::ChanQueueSubscribe(std::string_view, std::string_view, base::Chan<MsgPtr>) {
  return base::Unexpected(ErrBadSubscription);
}
base::Result<SubPtr> Conn::QueueSubscribeSyncWithChan(std::string_view, std::string_view, base::Chan<MsgPtr>) {
  return base::Unexpected(ErrBadSubscription);
}
int Conn::NumSubscriptions() {
  std::shared_lock l(mu);
  std::shared_lock s(subsMu);
  return static_cast<int>(subs.size());
}
base::Error Conn::Barrier(std::function<void()>) { return ErrInvalidConnection; }
void Conn::processMsg(const MsgArg&, std::string_view payload, std::string*) {
  InMsgs.fetch_add(1, std::memory_order_relaxed);
  InBytes.fetch_add(payload.size(), std::memory_order_relaxed);
}
void Conn::closeSubscriptionsLocked() {
  std::lock_guard s(subsMu);
  subs.clear();
}
std::vector<SubResendState> Conn::subscriptionsForResend() { return {}; }

// ---- requests (request.cpp) ----
base::Result<MsgPtr> Conn::Request(std::string_view, std::string_view, base::Duration) {
  return base::Unexpected(ErrInvalidConnection);
}
base::Result<MsgPtr> Conn::RequestMsg(const MsgPtr&, base::Duration) { return base::Unexpected(ErrInvalidMsg); }
base::Result<MsgPtr> Conn::RequestWithContext(const base::Context&, std::string_view, std::string_view) {
  return base::Unexpected(ErrInvalidConnection);
}
base::Result<MsgPtr> Conn::RequestMsgWithContext(const base::Context&, const MsgPtr&) {
  return base::Unexpected(ErrInvalidMsg);
}
std::string Conn::NewInbox() { return {}; }
std::string Conn::NewRespInbox() { return {}; }
void Conn::clearPendingRequestCalls() {}

// ---- drain (drain.cpp) ----
base::Error Conn::Drain() { return ErrInvalidConnection; }
bool Conn::IsDraining() {
  std::shared_lock l(mu);
  return status == Status::DRAINING_SUBS || status == Status::DRAINING_PUBS;
}

// ---- WebSocket (ws.cpp) ----
base::Result<net::ConnPtr> Conn::wsInitHandshake(net::ConnPtr) {
  return base::Unexpected(base::Error::New("invalid websocket connection"));
}
void Conn::wsHandshakeDone() {}
void Conn::wsEnqueueCloseMsg() {}

// ---- state queries (drain.cpp) ----
Status Conn::Status() {
  std::shared_lock l(mu);
  return status;
}
bool Conn::IsClosed() { return Status() == Status::CLOSED; }
bool Conn::IsReconnecting() { return Status() == Status::RECONNECTING; }
bool Conn::IsConnected() {
  auto s = Status();
  return s == Status::CONNECTED || s == Status::DRAINING_SUBS || s == Status::DRAINING_PUBS;
}
base::Error Conn::LastError() {
  std::shared_lock l(mu);
  return err;
}
Statistics Conn::Stats() {
  std::lock_guard l(mu);
  return Statistics{InMsgs.load(), OutMsgs.load(), InBytes.load(), OutBytes.load(), Reconnects.load()};
}
int64_t Conn::MaxPayload() {
  std::shared_lock l(mu);
  return info.MaxPayload;
}
bool Conn::HeadersSupported() {
  std::shared_lock l(mu);
  return info.Headers;
}
bool Conn::AuthRequired() {
  std::shared_lock l(mu);
  return info.AuthRequired;
}
bool Conn::TLSRequired() {
  std::shared_lock l(mu);
  return info.TLSRequired;
}
base::Result<uint64_t> Conn::GetClientID() {
  std::shared_lock l(mu);
  if (status == Status::CLOSED) return base::Unexpected(ErrConnectionClosed);
  if (info.CID == 0) return base::Unexpected(ErrClientIDNotSupported);
  return info.CID;
}
base::Result<std::string> Conn::GetClientIP() { return base::Unexpected(ErrClientIPNotSupported); }
std::vector<std::string> Conn::Servers() {
  std::shared_lock l(mu);
  return getServers(false);
}
std::vector<std::string> Conn::DiscoveredServers() {
  std::shared_lock l(mu);
  return getServers(true);
}

}  // namespace torvan::broker::client::rivu
