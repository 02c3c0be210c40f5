// The flush task, PING/PONG matching, flushes and the ping timer.
#include <mutex>
#include <shared_mutex>

#include "broker/client/rivu/conn.h"

namespace torvan::broker::client::rivu {

void Conn::kickFlusher() {
  // A flush task runs only when there is something to write, so an idle
  // connection holds no task for it; kicks while one is queued add nothing.
  // The task runs next on the publisher's worker, once the publisher
  // switches out: starting it as a fresh task woke a sleeping worker for
  // every flush, most of them to find the flush already done, and the
  // publishes made meanwhile go out in the same write.
  if (!bw || !conn || flushQueued) return;
  if (status != Status::CONNECTED && status != Status::DRAINING_SUBS && status != Status::DRAINING_PUBS) return;
  flushQueued = true;
  if (!base::GoNext([self = shared_from_this(), c = conn] { self->flusher(c); })) flushQueued = false;
}

void Conn::flusher(const net::ConnPtr& c) {
  std::lock_guard l(mu);
  flushQueued = false;
  // The transport it was kicked for may be gone (a reconnect or a close).
  if ((status != Status::CONNECTED && status != Status::DRAINING_SUBS && status != Status::DRAINING_PUBS) ||
      conn != c)
    return;
  if (bw->buffered() > 0) {
    if (base::Error e = bw->flush()) {
      if (!err) err = e;
      pushErr(nullptr, e);
    }
  }
}

void Conn::sendPing(base::Chan<base::Unit> waiter) {
  {
    std::lock_guard p(pongMu);
    if (!pongsLive) {
      pongs.clear();
      pongsLive = true;
    }
    pongs.push_back(waiter);
  }
  if (bw->appendAndFlush("PING\r\n")) {
    // The PING never left: no PONG will answer it, so its entry (the last:
    // PONGs come only for PINGs that left) goes and its waiter learns at
    // once that the transport is gone.
    std::lock_guard p(pongMu);
    if (!pongs.empty()) pongs.pop_back();
    if (waiter) waiter.Close();
  }
}

void Conn::processPong() {
  base::Chan<base::Unit> ch;
  {
    std::lock_guard p(pongMu);
    if (pongsLive && !pongs.empty()) {
      ch = pongs.front();
      pongs.erase(pongs.begin());
    }
  }
  pout.store(0);
  if (ch) (void)ch.TrySend(base::Unit{});
}

bool Conn::removeFlushEntry(const base::Chan<base::Unit>& waiter) {
  std::lock_guard p(pongMu);
  if (!pongsLive) return false;
  for (auto& p : pongs) {
    if (p == waiter) {
      // Matching is by order: the entry stays, empty, for its PONG.
      p = base::Chan<base::Unit>();
      return true;
    }
  }
  return false;
}

void Conn::clearPendingFlushCalls() {
  std::lock_guard l(pongMu);
  for (auto& p : pongs)
    if (p) p.Close();
  pongs.clear();
  pongsLive = false;
}

void Conn::processPingTimer() {
  std::unique_lock l(mu);
  if (status != Status::CONNECTED) return;
  if (pout.fetch_add(1) + 1 > Opts->MaxPingsOut) {
    l.unlock();
    processOpErr(ErrStaleConnection);
    return;
  }
  sendPing(base::Chan<base::Unit>());
  if (ptmr) ptmr.Reset(Opts->PingInterval);
}

void Conn::stopPingTimer() {
  if (ptmr) ptmr.Stop();
}

base::Error Conn::FlushTimeout(base::Duration timeout) {
  if (timeout <= base::Duration::zero()) return ErrBadTimeout;
  auto ch = base::MakeChan<base::Unit>(1);
  {
    std::lock_guard l(mu);
    if (status == Status::CLOSED) return ErrConnectionClosed;
    sendPing(ch);
  }
  base::Chan<base::Unit>::RecvCase rc(ch);
  int r = base::Select({&rc}, {.deadline = base::DeadlineIn(timeout)});
  base::Error e;
  if (r == base::kSelectTimeout) {
    e = ErrTimeout;
  } else if (!rc.ok) {
    e = ErrConnectionClosed;
  } else {
    ch.Close();
  }
  if (e) removeFlushEntry(ch);
  return e;
}

base::Error Conn::Flush() { return FlushTimeout(std::chrono::seconds(10)); }

base::Error Conn::FlushWithContext(const base::Context& ctx) {
  if (!ctx.GetDeadline()) return ErrNoDeadlineContext;
  auto ch = base::MakeChan<base::Unit>(1);
  {
    std::lock_guard l(mu);
    if (status == Status::CLOSED) return ErrConnectionClosed;
    sendPing(ch);
  }
  base::Chan<base::Unit>::RecvCase rc(ch);
  int r = base::Select({&rc}, {.ctx = &ctx});
  base::Error e;
  if (r == base::kSelectCanceled) {
    e = ctx.Err() ? ctx.Err() : base::ErrCanceled;
  } else if (!rc.ok) {
    e = ErrConnectionClosed;
  } else {
    ch.Close();
  }
  if (e) removeFlushEntry(ch);
  return e;
}

base::Result<base::Duration> Conn::RTT() {
  {
    std::shared_lock l(mu);
    if (status == Status::CLOSED) return base::Unexpected(ErrConnectionClosed);
    if (status == Status::RECONNECTING) return base::Unexpected(ErrDisconnected);
  }
  auto start = base::Now();
  if (auto e = FlushTimeout(std::chrono::seconds(10))) return base::Unexpected(e);
  return base::Now() - start;
}

base::Result<int64_t> Conn::Buffered() {
  std::shared_lock l(mu);
  if (status == Status::CLOSED || !bw) return base::Unexpected(ErrConnectionClosed);
  return static_cast<int64_t>(bw->buffered());
}

}  // namespace torvan::broker::client::rivu
