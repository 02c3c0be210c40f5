// Asynchronous errors, server error lines, reconnection and close.
#include <cstdio>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "base/text.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

// Takes nc->mu shared, so it must run with that lock free. The lock is dropped before
// subjectForErr takes the subscription's own lock.
void defaultErrHandler(Conn* nc, Subscription* sub, const base::Error& err) {
  uint64_t cid = 0;
  if (nc) {
    std::shared_lock l(nc->mu);
    cid = nc->info.CID;
  }
  std::string line;
  if (sub) {
    line = fmt::format("{} on connection [{}] for subscription on {}\n", err.Text(), cid,
                       base::Quote(Conn::subjectForErr(sub)));
  } else {
    line = fmt::format("{} on connection [{}]\n", err.Text(), cid);
  }
  std::fputs(line.c_str(), stderr);
}

std::string Conn::subjectForErr(Subscription* s) {
  // A stream subscription names the subject the caller subscribed to.
  if (!s) return {};
  std::lock_guard l(s->mu);
  if (s->jsi) return s->jsi->psubj;
  return s->Subject;
}

// Turns the raw pointer into an owning one, because the callback runs later from the queue and the
// subscription has to live until then. Null stays null, meaning an error of the connection itself.
void Conn::pushErr(Subscription* s, base::Error e) {
  pushErr(s ? s->shared_from_this() : SubPtr(), std::move(e));
}

// Without an AsyncErrorCB the error is dropped here. The queued closure holds s, which keeps the
// pointer given to the callback valid.
void Conn::pushErr(const SubPtr& s, base::Error e) {
  if (!cbs.AsyncErrorCB) return;
  auto cb = cbs.AsyncErrorCB;
  push([cb, s, e, this] { cb(this, s.get(), e); });
}

// Expects text already in lower case and matches prefixes, so details after the phrase do no harm.
// An empty result means the line is not an authentication error.
base::Error checkAuthError(std::string_view lower) {
  if (lower.starts_with("authorization violation")) return ErrAuthorization;
  if (lower.starts_with("user authentication expired")) return ErrAuthExpired;
  if (lower.starts_with("user authentication revoked")) return ErrAuthRevoked;
  if (lower.starts_with("account authentication expired")) return ErrAccountAuthExpired;
  return {};
}

// Runs with mu held and returns whether to give up. The first refusal by a server is stored in its
// lastErr and returns false; the same error from that server again sets ar, unless
// IgnoreAuthErrorAbort is on.
bool Conn::processAuthError(base::Error e) {
  err = e;
  if (!initc) pushErr(nullptr, e);
  if (current && current->lastErr == e && !Opts->IgnoreAuthErrorAbort) {
    ar = true;
  } else if (current) {
    current->lastErr = e;
  }
  return ar;
}

// Records and reports the refusal but leaves the connection up, as it concerns one subject. The
// report lambda needs mu, which each of its two call paths holds.
void Conn::processPermissionsViolation(std::string_view text) {
  base::Error e = base::Error::New("rivu: " + std::string(text));
  auto report = [e](Conn& c) {
    c.err = e;
    c.pushErr(nullptr, e);
  };
  // As for a PING, the reader does not wait for mu: a publisher flooding a
  // denied subject holds it while the server writes it these errors.
  std::unique_lock l(mu, std::try_to_lock);
  if (!l.owns_lock()) {
    if (base::Go([self = shared_from_this(), report] {
          std::lock_guard g(self->mu);
          report(*self);
        }))
      return;
    l.lock();  // no task to be had: in place
  }
  report(*this);
}

// Sorts a server error line by severity. Stale and maximum-connections errors go to processOpErr,
// which may reconnect; a permissions error keeps the connection; an authentication error closes it
// on repetition; anything else closes it at once. processOpErr and close lock mu themselves, so
// both are called with it free.
void Conn::processErr(std::string_view text) {
  std::string desc = normalizeErr(text);
  std::string lower = base::ToLower(desc);
  if (lower == "stale connection") {
    processOpErr(ErrStaleConnection);
    return;
  }
  if (lower == "maximum connections exceeded") {
    processOpErr(ErrMaxConnectionsExceeded);
    return;
  }
  if (lower.starts_with("permissions violation")) {
    processPermissionsViolation(desc);
    return;
  }
  bool doClose;
  {
    std::lock_guard l(mu);
    if (base::Error ae = checkAuthError(lower)) {
      doClose = processAuthError(ae);
    } else {
      err = base::Error::New("rivu: " + desc);
      doClose = true;
    }
  }
  if (doClose) close(Status::CLOSED, true, {});
}

void Conn::processOpErr(base::Error e) {
  std::unique_lock l(mu);
  // One loss can be reported more than once. The status changes under mu below, so a later report
  // finds RECONNECTING and stops here instead of starting a second reconnect.
  if (status == Status::CLOSED || status == Status::RECONNECTING || status == Status::CONNECTING) return;
  if (Opts->AllowReconnect && status == Status::CONNECTED) {
    status = Status::RECONNECTING;
    stopPingTimer();
    if (conn) {
      conn->Close();
      conn.reset();
    }
    // What was accepted for the lost transport leads the pending buffer.
    bw->switchToPending();
    clearPendingFlushCalls();
    auto self = shared_from_this();
    // doReconnect begins by waiting on wg, so it gets a task of its own: a caller counted in wg
    // would wait for itself.
    base::Go([self, e] { self->doReconnect(e); });
    return;
  }
  status = Status::DISCONNECTED;
  err = e;
  l.unlock();
  close(Status::CLOSED, true, {});
}

// The flusher is kicked first so that one asleep for want of work wakes up. mu is released before
// the wait, since a task on its way out may need it.
void Conn::waitForExits() {
  {
    std::lock_guard l(mu);
    kickFlusher();
  }
  wg.Wait();
}

void Conn::resendSubscriptions() {
  for (const auto& s : subscriptionsForResend()) {
    uint64_t remaining = 0;
    if (s.max > 0) {
      // The new transport starts its count at zero, so only the rest is asked for: with max 10 and
      // 7 delivered, the line says 3. With nothing left, the sid gets an UNSUB and no SUB.
      remaining = s.delivered < s.max ? s.max - s.delivered : 0;
      if (remaining == 0) {
        (void)bw->writeDirect({fmt::format("UNSUB {} \r\n", s.sid)});
        continue;
      }
    }
    (void)bw->writeDirect({fmt::format("SUB {} {} {}\r\n", s.subject, s.queue, s.sid)});
    if (s.max > 0) (void)bw->writeDirect({fmt::format("UNSUB {} {}\r\n", s.sid, remaining)});
  }
}

void Conn::doReconnect(base::Error cause) {
  waitForExits();
  std::unique_lock l(mu);
  err = {};
  if (!initc) {
    if (cbs.DisconnectedErrCB) {
      auto cb = cbs.DisconnectedErrCB;
      push([cb, cause, this] { cb(this, cause); });
    } else if (cbs.DisconnectedCB) {
      auto cb = cbs.DisconnectedCB;
      push([cb, this] { cb(this); });
    }
  }
  const bool custom = static_cast<bool>(Opts->CustomReconnectDelayCB);
  const base::Duration wait = Opts->ReconnectWait;
  const base::Duration jitter = (Opts->Secure || Opts->TLSConfig) ? Opts->ReconnectJitterTLS : Opts->ReconnectJitter;
  std::mt19937_64 rnd(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  // Made by the first reconnect rather than with each connection: only a
  // reconnect's pause waits on it, and most connections never reconnect.
  if (!rqch && status != Status::CLOSED) rqch = base::MakeChan<base::Unit>(0);
  base::Chan<base::Unit> rq = rqch;
  size_t i = 0;
  int64_t passes = 0;
  base::Timer tmr;
  bool waitForTasks = false;

  while (!srvPool.empty()) {
    auto cur = selectNextServer();
    if (!cur) {
      err = cur.error();
      break;
    }
    // Pauses once per pass over the pool, before its last server. With three servers, i runs 0, 1,
    // 2 and the third attempt waits; with one server every attempt waits.
    bool sleep = i + 1 >= srvPool.size();
    l.unlock();
    if (!sleep) {
      i++;
    } else {
      i = 0;
      base::Duration d;
      if (custom) {
        passes++;
        d = Opts->CustomReconnectDelayCB(passes);
      } else {
        d = wait;
        if (jitter > base::Duration::zero()) {
          // The distribution includes both ends, hence the minus one: a jitter of 100 ticks adds 0
          // to 99.
          std::uniform_int_distribution<int64_t> u(0, jitter.count() - 1);
          d += base::Duration(u(rnd));
        }
      }
      if (!tmr) {
        tmr = base::NewTimer(d);
      } else {
        tmr.Reset(d);
      }
      base::Chan<base::TimePoint>::RecvCase fired(tmr.C());
      base::Chan<base::Unit>::RecvCase closed(rq);
      if (base::Select({&fired, &closed}) == 1) tmr.Stop();
    }
    if (waitForTasks) {
      waitForExits();
      waitForTasks = false;
    }
    l.lock();
    // mu was free during the pause, so close() may have run meanwhile.
    if (status == Status::CLOSED) break;
    (*cur)->reconnects++;
    if (createConn()) {
      err = {};
      continue;
    }
    Reconnects.fetch_add(1, std::memory_order_relaxed);
    if (base::Error e = processConnectInit()) {
      err = e;
      // The attempt's transport is done with; the next one binds anew.
      if (conn) {
        conn->Close();
        conn.reset();
      }
      if (ar) break;
      status = Status::RECONNECTING;
      continue;
    }
    (*cur)->lastErr = {};
    (*cur)->reconnects = 0;
    // Interest is restored before the buffered publications go out, so that answers to them find
    // their subscriptions.
    resendSubscriptions();
    if (base::Error e = bw->flushPendingBuffer()) {
      // The failed write closed the transport; its tasks end on their own.
      err = e;
      status = Status::RECONNECTING;
      stopPingTimer();
      conn.reset();
      waitForTasks = true;
      continue;
    }
    bw->doneWithPending();
    status = Status::CONNECTED;
    initc = false;
    if (cbs.ReconnectedCB) {
      auto cb = cbs.ReconnectedCB;
      push([cb, this] { cb(this); });
    }
    l.unlock();
    (void)FlushTimeout(std::chrono::seconds(10));
    return;
  }
  // Keeps the error of the last attempt if there is one; ErrNoServers stands in when none was
  // recorded.
  if (!err) err = ErrNoServers;
  l.unlock();
  close(Status::CLOSED, true, {});
}

// Marks the connection CLOSED first, then releases whoever waits on it: the reconnect pause,
// flushes and requests. A second call just sets the final status. Disconnect callbacks depend on
// conn still being set, so they are skipped after an authentication abort, which resets it.
void Conn::close(rivu::Status final, bool doCBs, base::Error cbErr) {
  std::unique_lock l(mu);
  if (status == Status::CLOSED) {
    status = final;
    return;
  }
  status = Status::CLOSED;
  kickFlusher();
  if (rqch) {
    rqch.Close();
    rqch = base::Chan<base::Unit>();
  }
  clearPendingFlushCalls();
  clearPendingRequestCalls();
  stopPingTimer();
  ptmr = base::Timer();
  net::ConnPtr deferred;
  if (conn) {
    if (ar) {
      conn->Close();
      conn.reset();
    } else {
      (void)bw->flush();
      // The transport is closed at the very end, after mu is released; what was buffered has been
      // flushed by then.
      deferred = conn;
    }
  }
  closeSubscriptionsLocked();
  status = final;
  if (doCBs) {
    if (conn) {
      if (cbs.DisconnectedErrCB) {
        auto cb = cbs.DisconnectedErrCB;
        push([cb, cbErr, this] { cb(this, cbErr); });
      } else if (cbs.DisconnectedCB) {
        auto cb = cbs.DisconnectedCB;
        push([cb, this] { cb(this); });
      }
    }
    if (cbs.ClosedCB) {
      auto cb = cbs.ClosedCB;
      push([cb, this] { cb(this); });
    }
  }
  if (final == Status::CLOSED) ach.close();
  l.unlock();
  if (deferred) deferred->Close();
}

void Conn::Close() {
  bool cbs;
  {
    std::lock_guard l(mu);
    // The WebSocket close message must be queued before close(), whose flush sends it.
    if (ws && conn && status != Status::CLOSED) wsEnqueueCloseMsg();
    cbs = !Opts->NoCallbacksAfterClientClose;
  }
  close(Status::CLOSED, cbs, {});
}

}  // namespace torvan::broker::client::rivu
