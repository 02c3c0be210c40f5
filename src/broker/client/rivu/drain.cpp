// Drain (a graceful close: subscriptions finish, publications reach the
// server, then Close) and the read-only state queries.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

// Starts the drain and returns at once; drainConnection does the work in its own task and records
// later errors through report. A repeated call while draining returns no error and starts nothing.
base::Error Conn::Drain() {
  std::unique_lock l(mu);
  switch (status) {
    case Status::CLOSED:
      return ErrConnectionClosed;
    case Status::CONNECTING:
    case Status::RECONNECTING:
      // Close is called with mu released, here and in drainConnection.
      l.unlock();
      Close();
      return ErrConnectionReconnecting;
    case Status::DRAINING_SUBS:
    case Status::DRAINING_PUBS:
      return {};
    default:
      break;
  }
  // Set before mu is released, so a concurrent Drain sees the draining state and cannot start a
  // second task.
  status = Status::DRAINING_SUBS;
  // The captured shared pointer keeps the connection alive until drainConnection returns.
  auto self = shared_from_this();
  base::Go([self] { self->drainConnection(); });
  return {};
}

bool Conn::IsDraining() {
  std::shared_lock l(mu);
  return status == Status::DRAINING_SUBS || status == Status::DRAINING_PUBS;
}

void Conn::drainConnection() {
  std::vector<SubPtr> toDrain;
  SubPtr mux;
  base::Duration timeout;
  {
    std::unique_lock l(mu);
    // The state may have changed between Drain releasing mu and this task taking it, so it is
    // checked again.
    if (status == Status::CLOSED) return;
    if (status == Status::CONNECTING || status == Status::RECONNECTING) {
      l.unlock();
      Close();
      return;
    }
    if (resp) mux = resp->mux;
    // Taken while mu is held, so the order is mu, then subsMu. The subscriptions are copied out so
    // that their Drain calls run with neither lock held.
    std::shared_lock t(subsMu);
    for (auto& [sid, s] : subs)
      if (s != mux) toDrain.push_back(s);
    timeout = Opts->DrainTimeout;
  }
  // Locks mu itself, so it must not be called with mu held. Each call replaces err, so LastError
  // gives the latest failure.
  auto report = [this](base::Error e) {
    std::lock_guard l(mu);
    err = e;
    pushErr(nullptr, e);
  };

  for (auto& s : toDrain)
    if (auto e = s->Drain()) report(e);

  // One deadline covers both waits: with a timeout of 30 s, if the ordinary subscriptions take 20
  // s, the mux has 10 s left.
  const base::Deadline deadline = base::DeadlineIn(timeout);
  // The count that means the ordinary subscriptions are gone: 1 while the mux is still registered,
  // else 0.
  const int rest = mux ? 1 : 0;
  while (base::Now() < deadline && NumSubscriptions() != rest) base::SleepFor(std::chrono::milliseconds(10));
  if (mux) {
    // The mux goes last, so replies to requests of draining handlers arrive.
    if (auto e = mux->Drain()) report(e);
    while (base::Now() < deadline && NumSubscriptions() != 0) base::SleepFor(std::chrono::milliseconds(10));
  }
  if (NumSubscriptions() != 0) report(ErrDrainTimeout);

  {
    std::lock_guard l(mu);
    // Close may have run during the waits, and a closed connection must not go back to draining.
    if (status != Status::CLOSED) status = Status::DRAINING_PUBS;
  }
  // A failed flush is reported but does not stop the Close that follows.
  if (auto e = FlushTimeout(std::chrono::seconds(5))) report(e);
  Close();
}

// ---------------------------------------------------------------- queries

Status Conn::Status() {
  std::shared_lock l(mu);
  return status;
}
bool Conn::IsClosed() { return Status() == Status::CLOSED; }
bool Conn::IsReconnecting() { return Status() == Status::RECONNECTING; }
// A draining connection still counts as connected.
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
  // A zero CID is taken to mean that the server gave none.
  if (info.CID == 0) return base::Unexpected(ErrClientIDNotSupported);
  return info.CID;
}
base::Result<std::string> Conn::GetClientIP() {
  std::string text;
  {
    std::shared_lock l(mu);
    if (status == Status::CLOSED) return base::Unexpected(ErrConnectionClosed);
    if (info.ClientIP.empty()) return base::Unexpected(ErrClientIPNotSupported);
    text = info.ClientIP;
  }
  unsigned char out[16] = {};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &v4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), out) != 1) {
    return std::string();  // not an address: none, and no error
  }
  return std::string(reinterpret_cast<char*>(out), 16);
}
std::vector<std::string> Conn::Servers() {
  std::shared_lock l(mu);
  return getServers(false);
}
std::vector<std::string> Conn::DiscoveredServers() {
  std::shared_lock l(mu);
  return getServers(true);
}

}  // namespace torvan::broker::client::rivu
