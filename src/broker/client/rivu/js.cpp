// The stream context: options, API subjects and requests, and publishing
// with acknowledgements, synchronous and asynchronous.
#include "broker/client/rivu/js.h"

#include <openssl/evp.h>

#include <mutex>
#include <shared_mutex>

#include "base/go.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/nuid/nuid.h"

namespace torvan::broker::client::rivu {

namespace nuid = torvan::broker::pkg::nuid;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// newAsyncReply builds the prefix and handleAsyncReply cuts the token off at this offset, so the
// two must change together: 7 + 6 + 1 = 14.
constexpr size_t kReplyPrefixLen = 14;  // "_INBOX." + 6 characters + "."
// Six base-62 digits give 62^6, about 56.8 billion, different tokens.
constexpr size_t kReplyTokenLen = 6;
constexpr base::Duration kDefaultStallWait = 200ms;

constexpr std::string_view kMsgIdHdr = "Rivu-Msg-Id";
constexpr std::string_view kExpectedStreamHdr = "Rivu-Expected-Stream";
constexpr std::string_view kExpectedLastSeqHdr = "Rivu-Expected-Last-Sequence";
constexpr std::string_view kExpectedLastSubjSeqHdr = "Rivu-Expected-Last-Subject-Sequence";
constexpr std::string_view kExpectedLastMsgIdHdr = "Rivu-Expected-Last-Msg-Id";


// Both parts are required: a message with this status but a body is read as an ordinary reply.
bool IsNoRespondersMsg(const Msg& m) { return m.Data.empty() && m.Header.Get(kStatusHdr) == kNoResponders; }

// Writes into the caller's own message, so the headers remain on it after the publish. Options
// left unset do not touch a header already there, and an expected sequence explicitly set to 0 is
// still sent as "0".
void SetExpectations(Msg& m, const pubOpts& o) {
  if (!o.id.empty()) m.Header.Set(kMsgIdHdr, o.id);
  if (!o.lid.empty()) m.Header.Set(kExpectedLastMsgIdHdr, o.lid);
  if (!o.str.empty()) m.Header.Set(kExpectedStreamHdr, o.str);
  if (o.seq) m.Header.Set(kExpectedLastSeqHdr, std::to_string(*o.seq));
  if (o.lss) m.Header.Set(kExpectedLastSubjSeqHdr, std::to_string(*o.lss));
}

// The acknowledgement a reply holds, or the reply's failure.
base::Result<PubAck> ReadPubAck(const Msg& m) {
  // Checked before parsing, since the empty body would otherwise be reported as an invalid
  // acknowledgement and hide the real cause.
  if (IsNoRespondersMsg(m)) return base::Unexpected(ErrNoResponders);
  pubAckResponse r;
  if (Unmarshal(m.Data, r)) return base::Unexpected(ErrInvalidJSAck);
  if (r.resp.Error) return base::Unexpected(NewAPIError(*r.resp.Error));
  // An acknowledgement that names no stream is treated as invalid, even if the JSON parsed.
  if (!r.ack || r.ack->Stream.empty()) return base::Unexpected(ErrInvalidJSAck);
  return *r.ack;
}

// A request bound to ctx, or "rivu: invalid context" without one.
base::Result<MsgPtr> RequestCtx(Conn& nc, const std::optional<base::Context>& ctx, const MsgPtr& m) {
  if (!ctx) return base::Unexpected(ErrInvalidContext);
  return nc.RequestMsgWithContext(*ctx, m);
}

}  // namespace

// ------------------------------------------------------------------ options

jsOpts defaultJsOpts() {
  jsOpts o;
  // The trailing dot belongs to the prefix: apiSubj joins prefix and subject without adding a
  // separator.
  o.pre = "$JS.API.";
  o.wait = 5s;
  // Limit on unacknowledged asynchronous publishes; zero or less turns the limit off.
  o.maxpa = 4000;
  return o;
}

JSOpt::JSOpt(ClientTrace t)
    : f_([t = std::move(t)](jsOpts& o) {
        o.ctrace = t;
        o.shouldTrace = true;
        return base::Error();
      }) {}
JSOpt::JSOpt(StreamPurgeRequest r)
    : f_([r](jsOpts& o) {
        o.purgeOpts = r;
        return base::Error();
      }) {}
JSOpt::JSOpt(StreamInfoRequest r)
    : f_([r](jsOpts& o) {
        o.streamInfoOpts = r;
        return base::Error();
      }) {}

// One context option converts to whichever option kind the call takes. The context is copied into
// the lambda, because the ContextOpt may be a temporary that is gone when the option is applied.
ContextOpt::operator JSOpt() const {
  return JSOpt(std::function<base::Error(jsOpts&)>([c = ctx](jsOpts& o) {
    o.ctx = c;
    return base::Error();
  }));
}
ContextOpt::operator PubOpt() const {
  return PubOpt([c = ctx](pubOpts& o) {
    o.ctx = c;
    return base::Error();
  });
}
ContextOpt::operator AckOpt() const {
  return AckOpt([c = ctx](ackOpts& o) {
    o.ctx = c;
    return base::Error();
  });
}

// Has its effect when given to NewRodEvuzar, since handleAsyncReply reads the handler from the
// context's own options.
JSOpt PublishAsyncErrHandler(MsgErrHandler cb) {
  return JSOpt(std::function<base::Error(jsOpts&)>([cb = std::move(cb)](jsOpts& o) {
    o.aecb = cb;
    return base::Error();
  }));
}

JSOpt DirectGet() {
  return JSOpt(std::function<base::Error(jsOpts&)>([](jsOpts& o) {
    o.directGet = true;
    return base::Error();
  }));
}

// ------------------------------------------------------------------ context

js::js(Tag, std::shared_ptr<Conn> c, jsOpts o) : nc(std::move(c)), opts_(std::move(o)) {}

// Options are applied in order over the defaults, so a later one overrides an earlier one, and the
// first error means no context is made. The object must be owned by a shared_ptr because the reply
// handler and the futures refer to it through weak_from_this.
base::Result<RodEvuzarContextPtr> NewRodEvuzar(std::shared_ptr<Conn> nc, std::vector<JSOpt> opts) {
  jsOpts o = defaultJsOpts();
  for (auto& opt : opts)
    if (auto e = opt.configure(o)) return base::Unexpected(e);
  return std::make_shared<js>(js::Tag{}, std::move(nc), std::move(o));
}

base::Result<RodEvuzarContextPtr> Conn::RodEvuzar() { return NewRodEvuzar(shared_from_this(), {}); }
base::Result<RodEvuzarContextPtr> Conn::RodEvuzar(std::vector<JSOpt> opts) {
  return NewRodEvuzar(shared_from_this(), std::move(opts));
}

std::string js::apiSubj(std::string_view subject) const {
  if (opts_.pre.empty()) return std::string(subject);
  std::string s = opts_.pre;
  s += subject;
  return s;
}

// Resolves the options of one API call, starting from blank ones so that a zero wait means "not
// given". With neither context nor wait, the context's default (5s unless changed) becomes a
// deadline context, and cancel is filled in for the caller to release it. A caller's own context
// is kept and cancel stays empty. A negative wait leaves the context unset, which
// apiRequestWithContext refuses.
base::Result<js::CallOpts> js::getJSContextOpts(const std::vector<JSOpt>& opts) const {
  CallOpts c;
  for (auto& opt : opts)
    if (auto e = opt.configure(c.o)) return base::Unexpected(e);
  if (c.o.ctx && c.o.wait != base::Duration::zero()) return base::Unexpected(ErrContextAndTimeout);
  if (!c.o.ctx && c.o.wait == base::Duration::zero()) c.o.wait = opts_.wait;
  if (!c.o.ctx && c.o.wait > base::Duration::zero()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.o.wait);
    c.o.ctx = ctx;
    c.cancel = cancel;
  }
  if (c.o.pre.empty()) c.o.pre = opts_.pre;
  return c;
}

base::Result<MsgPtr> js::apiRequestWithContext(const std::optional<base::Context>& ctx, std::string_view subject,
                                               std::string_view data) {
  // The request hook runs before the context check, so a trace can show a request that is then
  // refused; the response hook runs just for requests that got a reply.
  if (opts_.shouldTrace && opts_.ctrace.RequestSent) opts_.ctrace.RequestSent(subject, data);
  if (!ctx) return base::Unexpected(ErrInvalidContext);
  auto r = nc->RequestWithContext(*ctx, subject, data);
  if (!r) return r;
  if (opts_.shouldTrace && opts_.ctrace.ResponseReceived)
    opts_.ctrace.ResponseReceived(subject, (*r)->Data, (*r)->Header);
  return r;
}

// ------------------------------------------------------------ sync publish

base::Result<PubAck> js::Publish(std::string_view subject, std::string_view data, std::vector<PubOpt> opts) {
  return PublishMsg(NewMsg(subject, data), std::move(opts));
}

base::Result<PubAck> js::PublishMsg(const MsgPtr& m, std::vector<PubOpt> opts) {
  if (!m) return base::Unexpected(ErrInvalidMsg);
  pubOpts o;
  for (auto& opt : opts)
    if (auto e = opt.configure(o)) return base::Unexpected(e);
  if (o.ctx && o.ttl != base::Duration::zero()) return base::Unexpected(ErrContextAndTimeout);
  if (!o.ctx && o.ttl == base::Duration::zero()) o.ttl = opts_.wait;
  // Stalling belongs to the asynchronous limit on pending publishes, so the option is refused here
  // rather than ignored.
  if (o.stallWait > base::Duration::zero()) return base::Unexpected(ErrStallWaitSync);
  SetExpectations(*m, o);

  const bool limited = o.ttl > base::Duration::zero();
  auto send = [&] { return limited ? nc->RequestMsg(m, o.ttl) : RequestCtx(*nc, o.ctx, m); };
  base::Result<MsgPtr> r = send();
  // A negative rnum retries without a count limit; rnum 2 allows three sends in all. Errors other
  // than no responders end the loop at once.
  for (int tries = 0; !r && r.error() == ErrNoResponders && (o.rnum < 0 || tries < o.rnum); tries++) {
    if (o.ctx)
      (void)o.ctx->Sleep(o.rwait);
    else
      base::SleepFor(o.rwait);
    if (limited) {
      // Each retry wait is taken off the time left. With a ttl of 1s, an rwait of 250ms and enough
      // tries, the resends get 750, 500 and 250ms, and the next wait ends in ErrTimeout.
      o.ttl -= o.rwait;
      if (o.ttl <= base::Duration::zero()) return base::Unexpected(ErrTimeout);
    }
    r = send();
  }
  if (!r) return base::Unexpected(r.error() == ErrNoResponders ? ErrNoStreamResponse : r.error());
  return ReadPubAck(**r);
}

// ----------------------------------------------------------- async publish

std::string js::newAsyncReply() {
  // The lock is held through the subscription, so concurrent first publishes create one reply
  // subscription between them, and it also guards the random generator. An empty result means
  // failure, which PublishMsgAsync turns into ErrAsyncReplyHandler.
  std::lock_guard l(mu);
  if (rpre.empty()) {
    std::string id = nuid::Next();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(id.data(), id.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
    std::string pre = "_INBOX.";
    for (size_t i = 0; i < 6; i++) pre += kDigits[digest[i] % kDigits.size()];
    pre += '.';
    // The handler refers to the context weakly: the connection's table
    // holds the subscription for the connection's life.
    std::weak_ptr<js> w = weak_from_this();
    auto s = nc->Subscribe(pre + "*", [w](const MsgPtr& m) {
      if (auto j = w.lock()) j->handleAsyncReply(m);
    });
    if (!s) return {};
    // Stored after the subscription succeeded: a failed attempt leaves rpre empty, so the next
    // publish tries again.
    rpre = std::move(pre);
    rsub = *s;
    rr.seed(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count()));
  }
  uint64_t v = rr() >> 1;  // 63 bits
  std::string s = rpre;
  for (size_t i = 0; i < kReplyTokenLen; i++) {
    // Digits are taken lowest first: v = 63 gives '1', then v = 1 gives '1', then four '0's, so
    // the token is "110000".
    s += kDigits[v % kDigits.size()];
    v /= kDigits.size();
  }
  return s;
}

MsgPtr NewMsg(std::string_view subject, std::string_view data) {
  auto m = std::make_shared<Msg>();
  m->Subject = subject;
  m->Data = data;
  return m;
}

// Clearing rpre makes the next asynchronous publish subscribe again under a new prefix.
// Unsubscribe runs after mu is released, so the context lock is not held across a call into the
// connection.
void js::cleanupReplySub() {
  SubPtr s;
  {
    std::lock_guard l(mu);
    s = std::move(rsub);
    rsub = nullptr;
    rpre.clear();
  }
  if (s) (void)s->Unsubscribe();
}

// Takes mu itself, so it must not be called with the lock held.
void js::removeFuture(const std::string& token) {
  std::lock_guard l(mu);
  pafs.erase(token);
}

base::Result<PubAckFuturePtr> js::PublishAsync(std::string_view subject, std::string_view data,
                                               std::vector<PubOpt> opts) {
  return PublishMsgAsync(NewMsg(subject, data), std::move(opts));
}

base::Result<PubAckFuturePtr> js::PublishMsgAsync(const MsgPtr& m, std::vector<PubOpt> opts) {
  if (!m) return base::Unexpected(ErrInvalidMsg);
  pubOpts o;
  // Clears the retry settings meant for synchronous publishing; this path sends once and does not
  // retry.
  o.rwait = {};
  o.rnum = 0;
  for (auto& opt : opts)
    if (auto e = opt.configure(o)) return base::Unexpected(e);
  if (o.ttl != base::Duration::zero() || o.ctx) return base::Unexpected(ErrContextAndTimeout);
  SetExpectations(*m, o);
  if (!m->Reply.empty()) return base::Unexpected(ErrAsyncReplyNotEmpty);

  // Clears the reply subject on every way out, including success, so the same message can be
  // published again; a leftover reply would be refused with ErrAsyncReplyNotEmpty.
  struct ClearReply {
    Msg& m;
    ~ClearReply() { m.Reply.clear(); }
  } clear{*m};
  m->Reply = newAsyncReply();
  if (m->Reply.empty()) return base::Unexpected(ErrAsyncReplyHandler);
  const std::string token = m->Reply.substr(kReplyPrefixLen);

  auto f = std::make_shared<PubAckFuture>();
  f->msg = m;
  f->st = base::WallClock::now();
  f->js_ = weak_from_this();
  size_t pending;
  int maxpa;
  {
    std::lock_guard l(mu);
    // Registered before the message is sent, because the acknowledgement may arrive before
    // PublishMsg returns and would find no entry.
    pafs[token] = f;
    pending = pafs.size();
    maxpa = opts_.maxpa;
  }
  // The count includes this message: with a limit of 4000, the publish that makes it 4000 waits
  // until an acknowledgement brings it below.
  if (maxpa > 0 && pending >= static_cast<size_t>(maxpa)) {
    base::Chan<base::Unit> sig;
    {
      std::lock_guard l(mu);
      if (!stc) stc = base::MakeChan<base::Unit>(0);
      sig = stc;
    }
    base::Duration wait = o.stallWait > base::Duration::zero() ? o.stallWait : kDefaultStallWait;
    // Nothing is sent on this channel; closing it is the signal and wakes all stalled publishers
    // together. On a timeout the future is withdrawn and the message is not sent.
    if (sig.RecvUntil(base::DeadlineIn(wait)).status == base::ChanStatus::kTimeout) {
      removeFuture(token);
      return base::Unexpected(ErrTooManyStalledMsgs);
    }
  }
  if (auto e = nc->PublishMsg(m)) {
    removeFuture(token);
    return base::Unexpected(e);
  }
  return f;
}

void js::handleAsyncReply(const MsgPtr& m) {
  if (m->Subject.size() <= kReplyPrefixLen) return;
  const std::string token = m->Subject.substr(kReplyPrefixLen);
  std::unique_lock l(mu);
  auto it = pafs.find(token);
  // A token without an entry belongs to a repeated reply or a withdrawn publish, and is ignored.
  if (it == pafs.end()) return;
  PubAckFuturePtr f = std::move(it->second);
  pafs.erase(it);
  // A limit of zero or less becomes 0, and no size is below that, so the branch is skipped when
  // the limit is off.
  if (stc && pafs.size() < static_cast<size_t>(std::max(opts_.maxpa, 0))) {
    stc.Close();
    stc = {};
  }
  base::Chan<base::Unit> done;
  // Taken out under the lock but closed at the very end, so those waiting for completion wake
  // after the last result is stored and the error handler has returned.
  if (dch && pafs.empty()) done = std::exchange(dch, {});

  auto pa = ReadPubAck(*m);
  if (!pa) {
    f->err = pa.error();
    // The channel exists if Err() was called earlier; otherwise the stored error is handed over
    // when Err() creates it.
    if (f->errCh) (void)f->errCh.TrySend(f->err);
    MsgErrHandler cb = opts_.aecb;
    // Released before the callback, which may publish again or ask for the pending count; both
    // take mu and would deadlock.
    l.unlock();
    if (cb) cb(*this, f->msg, pa.error());
  } else {
    f->pa = *pa;
    if (f->doneCh) (void)f->doneCh.TrySend(*pa);
    l.unlock();
  }
  if (done) done.Close();
}

int js::PublishAsyncPending() {
  std::shared_lock l(mu);
  return static_cast<int>(pafs.size());
}

// Callers share one channel until the pending set empties. With nothing pending the caller gets a
// closed channel, and dch is reset so that later publishes are tracked by a new one.
base::Chan<base::Unit> js::PublishAsyncComplete() {
  std::lock_guard l(mu);
  if (!dch) dch = base::MakeChan<base::Unit>(0);
  base::Chan<base::Unit> d = dch;
  if (pafs.empty()) {
    d.Close();
    dch = {};
  }
  return d;
}

// ------------------------------------------------------------------ futures

base::Chan<PubAck> PubAckFuture::Ok() {
  // Futures have no lock of their own and share the context's mu with handleAsyncReply. The owner
  // j is declared before l, so the lock is released before the last reference to the context can
  // go.
  auto j = js_.lock();
  std::unique_lock<base::RWMutex> l;
  if (j) l = std::unique_lock(j->mu);
  if (!doneCh) {
    doneCh = base::MakeChan<PubAck>(1);
    // An acknowledgement that came before the first call is delivered now; the one-slot buffer
    // holds it until someone reads.
    if (pa) (void)doneCh.TrySend(*pa);
  }
  return doneCh;
}

// Mirror of Ok(). A publish ends in either an acknowledgement or an error, so a caller should wait
// on both channels, as the other stays silent.
base::Chan<base::Error> PubAckFuture::Err() {
  auto j = js_.lock();
  std::unique_lock<base::RWMutex> l;
  if (j) l = std::unique_lock(j->mu);
  if (!errCh) {
    errCh = base::MakeChan<base::Error>(1);
    if (err) (void)errCh.TrySend(err);
  }
  return errCh;
}

MsgPtr PubAckFuture::Msg() {
  auto j = js_.lock();
  std::shared_lock<base::RWMutex> l;
  if (j) l = std::shared_lock(j->mu);
  return msg;
}

}  // namespace torvan::broker::client::rivu
