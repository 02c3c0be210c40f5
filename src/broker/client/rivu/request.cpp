// Requests: the shared response subscription (one wildcard subscription for
// all requests of a connection, each request waiting on its own token), the
// old style with one inbox subscription per request, inboxes and the timer
// pool.
#include <mutex>
#include <shared_mutex>

#include "base/sync.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/nuid/nuid.h"

namespace torvan::broker::client::rivu {

namespace nuid = torvan::broker::pkg::nuid;

namespace {

constexpr size_t kTokenLen = 8;
constexpr size_t kRespQueueLen = 8;

bool IsNoResponders(const Msg& m) {
  return m.Data.empty() && m.Header.Get(kStatusHdr) == kNoResponders;
}

}  // namespace

// Inboxes and reply tokens come from the cryptographic source: whoever
// learns one reply subject (a responder does) must not be able to work out
// the next, or it could answer requests it never received.
std::string NewInbox() {
  std::string s(kInboxPrefix);
  s += nuid::RandomText(nuid::kTotalLen);
  return s;
}

std::string Conn::NewInbox() {
  // InboxPrefix never changes after Connect, so it is read without the lock
  // (NewInbox also runs with mu held).
  if (Opts->InboxPrefix.empty()) return rivu::NewInbox();
  std::string s = Opts->InboxPrefix;
  s += '.';
  s += nuid::RandomText(nuid::kTotalLen);
  return s;
}

void Conn::initNewResp() {
  auto r = std::make_unique<RespState>();
  r->prefix = NewInbox();
  r->prefix += '.';
  r->sub = r->prefix + "*";
  resp = std::move(r);
}

std::string Conn::newRespToken() { return nuid::RandomText(kTokenLen); }

std::string Conn::newRespInbox() {
  if (!resp) initNewResp();
  return resp->prefix + newRespToken();
}

std::string Conn::NewRespInbox() {
  std::lock_guard l(mu);
  return newRespInbox();
}

std::string Conn::respToken(std::string_view subject) const {
  if (!resp || !subject.starts_with(resp->prefix)) return {};
  std::string_view rest = subject.substr(resp->prefix.size());
  size_t ws = rest.find_first_of(" \t\r\n");
  return std::string(rest.substr(0, ws));
}

bool Conn::useOldRequestStyle() {
  std::shared_lock l(mu);
  return Opts->UseOldRequestStyle;
}

base::Result<Conn::NewRequest> Conn::createNewRequestAndSend(std::string_view subject, const std::string* hdr,
                                                             std::string_view data) {
  NewRequest nr;
  std::string reply;
  {
    std::lock_guard l(mu);
    if (!resp) initNewResp();
    nr.ch = base::MakeChan<MsgPtr>(kRespQueueLen);
    reply = newRespInbox();
    nr.token = reply.substr(resp->prefix.size());
    resp->waiting[nr.token] = nr.ch;
    if (!resp->mux) {
      // The handler refers to the connection weakly: the mux lives in the
      // connection's own table.
      std::weak_ptr<Conn> w = weak_from_this();
      auto s = subscribeLocked(resp->sub, {}, [w](const MsgPtr& m) {
        if (auto nc = w.lock()) nc->respHandler(m);
      }, {}, false, nullptr);
      if (!s) {
        resp->waiting.erase(nr.token);
        return base::Unexpected(s.error());
      }
      resp->mux = *s;
      {
        // Its handler only hands the reply to the waiting request, so the
        // read loop runs it in place of a hop through the delivery task.
        std::lock_guard sl(resp->mux->mu);
        resp->mux->inlineDelivery = true;
      }
    }
  }
  if (auto e = publish(subject, reply, hdr, data, true)) {
    removeRespEntry(nr.token);
    return base::Unexpected(e);
  }
  return nr;
}

void Conn::removeRespEntry(const std::string& token) {
  std::lock_guard l(mu);
  if (resp) resp->waiting.erase(token);
}

void Conn::respHandler(const MsgPtr& m) {
  base::Chan<MsgPtr> ch;
  {
    std::lock_guard l(mu);
    if (status == Status::CLOSED || !resp) return;
    // Only the subject made for a request reaches it: a reply without a
    // token (or with one nobody waits for) is dropped, also when a single
    // request waits, since anyone may publish under the shared prefix.
    std::string token = respToken(m->Subject);
    if (!token.empty()) {
      auto it = resp->waiting.find(token);
      if (it != resp->waiting.end()) {
        ch = std::move(it->second);
        resp->waiting.erase(it);
      }
    }
  }
  if (ch) (void)ch.TrySend(m);
}

void Conn::clearPendingRequestCalls() {
  if (!resp) return;
  for (auto& [token, ch] : resp->waiting) ch.Close();
  resp->waiting.clear();
}

base::Result<MsgPtr> Conn::oldRequest(const base::Context* ctx, base::Deadline deadline,
                                      std::string_view subject, const std::string* hdr, std::string_view data) {
  std::string inbox = NewInbox();
  auto s = subscribe(inbox, {}, nullptr, base::MakeChan<MsgPtr>(kRespQueueLen), true, nullptr);
  if (!s) return base::Unexpected(s.error());
  SubPtr sub = *s;
  (void)sub->AutoUnsubscribe(1);
  base::Result<MsgPtr> r;
  if (auto e = publish(subject, inbox, hdr, data, true))
    r = base::Unexpected(e);
  else
    r = sub->nextMsgWithContext(ctx, deadline, false, true);
  (void)sub->Unsubscribe();
  return r;
}

base::Result<MsgPtr> Conn::request(std::string_view subject, const std::string* hdr, std::string_view data,
                                   base::Duration timeout) {
  base::Deadline deadline = base::DeadlineIn(timeout > base::Duration::zero() ? timeout : base::Duration(1));
  base::Result<MsgPtr> r;
  if (useOldRequestStyle()) {
    r = oldRequest(nullptr, deadline, subject, hdr, data);
  } else {
    auto nr = createNewRequestAndSend(subject, hdr, data);
    if (!nr) return base::Unexpected(nr.error());
    auto got = nr->ch.RecvUntil(deadline);
    if (got.status == base::ChanStatus::kTimeout) {
      removeRespEntry(nr->token);
      return base::Unexpected(ErrTimeout);
    }
    if (!got.ok() || !got.value) return base::Unexpected(ErrConnectionClosed);
    r = std::move(*got.value);
  }
  if (r && IsNoResponders(**r)) return base::Unexpected(ErrNoResponders);
  return r;
}

base::Result<MsgPtr> Conn::requestWithContext(const base::Context& ctx, std::string_view subject,
                                              const std::string* hdr, std::string_view data) {
  if (auto e = ctx.Err()) return base::Unexpected(e);
  base::Result<MsgPtr> r;
  if (useOldRequestStyle()) {
    r = oldRequest(&ctx, base::kNoDeadline, subject, hdr, data);
  } else {
    auto nr = createNewRequestAndSend(subject, hdr, data);
    if (!nr) return base::Unexpected(nr.error());
    auto got = nr->ch.Recv(ctx);
    if (got.status == base::ChanStatus::kCanceled) {
      removeRespEntry(nr->token);
      return base::Unexpected(ctx.Err());
    }
    if (!got.ok() || !got.value) return base::Unexpected(ErrConnectionClosed);
    r = std::move(*got.value);
  }
  if (r && IsNoResponders(**r)) return base::Unexpected(ErrNoResponders);
  return r;
}

base::Result<MsgPtr> Conn::Request(std::string_view subject, std::string_view data, base::Duration timeout) {
  return request(subject, nullptr, data, timeout);
}

base::Result<MsgPtr> Conn::RequestMsg(const MsgPtr& m, base::Duration timeout) {
  if (!m) return base::Unexpected(ErrInvalidMsg);
  auto hdr = m->headerBytes();
  return request(m->Subject, hdr ? &*hdr : nullptr, m->Data, timeout);
}

base::Result<MsgPtr> Conn::RequestWithContext(const base::Context& ctx, std::string_view subject,
                                              std::string_view data) {
  return requestWithContext(ctx, subject, nullptr, data);
}

base::Result<MsgPtr> Conn::RequestMsgWithContext(const base::Context& ctx, const MsgPtr& m) {
  if (!m) return base::Unexpected(ErrInvalidMsg);
  auto hdr = m->headerBytes();
  return requestWithContext(ctx, m->Subject, hdr ? &*hdr : nullptr, m->Data);
}

// ---------------------------------------------------------------- timer pool

namespace {

struct TimerPool {
  static constexpr size_t kMaxIdle = 1024;  // idle timers beyond this are dropped
  base::Mutex mu;
  std::vector<base::Timer> idle;
};

TimerPool& Pool() {
  static TimerPool* p = new TimerPool;  // used until the process ends
  return *p;
}

}  // namespace

base::Timer getTimer(base::Duration d) {
  TimerPool& p = Pool();
  base::Timer t;
  {
    std::lock_guard l(p.mu);
    if (!p.idle.empty()) {
      t = std::move(p.idle.back());
      p.idle.pop_back();
    }
  }
  if (!t) return base::NewTimer(d);
  t.Reset(d);
  return t;
}

void putTimer(base::Timer t) {
  if (!t) return;
  // Stop discards a fire nobody took, so the timer comes back clean.
  t.Stop();
  TimerPool& p = Pool();
  std::lock_guard l(p.mu);
  if (p.idle.size() < TimerPool::kMaxIdle) p.idle.push_back(std::move(t));
}

}  // namespace torvan::broker::client::rivu
