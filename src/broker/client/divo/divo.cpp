// The streaming connection: connect, heartbeats and pings, acknowledged
// publishing, clean-up and close.
#include "broker/client/divo/divo.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/go.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::divo {

Options GetDefaultOptions() { return Options{}; }

Option RivuURL(std::string url) {
  return [url = std::move(url)](Options& o) {
    o.RivuURL = url;
    return base::Error();
  };
}
Option RivuConn(std::shared_ptr<rivu::Conn> nc) {
  return [nc = std::move(nc)](Options& o) {
    o.RivuConn = nc;
    return base::Error();
  };
}
Option ConnectWait(base::Duration d) {
  return [d](Options& o) {
    o.ConnectTimeout = d;
    return base::Error();
  };
}
Option PubAckWait(base::Duration d) {
  return [d](Options& o) {
    o.AckTimeout = d;
    return base::Error();
  };
}
Option MaxPubAcksInflight(int max) {
  return [max](Options& o) {
    // With no slot every publish would wait until the connection closes.
    if (max < 1) return base::Errorf("invalid MaxPubAcksInflight value: {} (min=1)", max);
    o.MaxPubAcksInflight = max;
    return base::Error();
  };
}
Option Pings(int interval, int maxOut) {
  return [interval, maxOut](Options& o) {
    if (interval <= 0 || maxOut < 2)
      return base::Errorf("invalid ping values: interval={} (min>0) maxOut={} (min=2)", interval, maxOut);
    o.PingInterval = interval;
    o.PingMaxOut = maxOut;
    return base::Error();
  };
}
Option SetConnectionLostHandler(ConnectionLostHandler h) {
  return [h = std::move(h)](Options& o) {
    o.ConnectionLostCB = h;
    return base::Error();
  };
}
Option AllowCloseRetry(bool allow) {
  return [allow](Options& o) {
    o.AllowCloseRetry = allow;
    return base::Error();
  };
}

namespace {

// A request that timed out, or that nobody could take, is the caller's
// "request timeout".
bool IsTimeoutOrNoResponders(const base::Error& err) {
  return err.Is(rivu::ErrTimeout) || err.Is(rivu::ErrNoResponders);
}

// The core subscriptions' handlers hold the connection weakly: the core
// connection, which may be borrowed and outlive us, keeps them.
template <class F>
rivu::MsgHandler Weak(const std::shared_ptr<Conn>& c, F f) {
  return [w = std::weak_ptr<Conn>(c), f](const rivu::MsgPtr& m) {
    if (auto sc = w.lock()) ((*sc).*f)(m);
  };
}

}  // namespace

Conn::Conn(Tag) : pubNUID(pkg::nuid::NUID::New()) {}
Conn::~Conn() = default;

base::Result<ConnPtr> Connect(std::string_view clusterID, std::string_view clientID,
                              const std::vector<Option>& options) {
  auto c = std::make_shared<Conn>(Conn::Tag{});
  c->clientID = std::string(clientID);
  c->opts = GetDefaultOptions();
  c->connID = pkg::nuid::Next();
  c->pubAckCloseChan = base::MakeChan<base::Unit>();
  for (const Option& o : options)
    if (base::Error err = o(c->opts)) return base::Unexpected(err);
  if (base::Error err = c->connect(clusterID)) return base::Unexpected(err);
  return c;
}

base::Error Conn::connect(std::string_view clusterID) {
  if (opts.RivuConn) {
    if (!opts.RivuConn->IsConnected()) return ErrBadConnection;
    nc = opts.RivuConn;
  } else {
    std::vector<rivu::Option> list = opts.RivuOptions;
    list.push_back(rivu::MaxReconnects(-1));
    list.push_back(rivu::ReconnectBufSize(-1));
    rivu::Options probe;
    for (const rivu::Option& o : list) (void)o(probe);
    if (probe.Name.empty()) list.push_back(rivu::Name(clientID));
    auto r = rivu::Connect(opts.RivuURL, list);
    if (!r) return r.error();
    nc = *r;
    ncOwned = true;
  }
  auto self = shared_from_this();

  std::string hbInbox = rivu::NewInbox();
  auto hb = nc->Subscribe(hbInbox, Weak(self, &Conn::processHeartBeat));
  if (!hb) {
    failConnect(hb.error());
    return hb.error();
  }
  hbSubscription = *hb;

  std::string pingInbox = rivu::NewInbox();
  auto ps = nc->Subscribe(pingInbox, Weak(self, &Conn::processPingResponse));
  if (!ps) {
    failConnect(ps.error());
    return ps.error();
  }
  {
    std::lock_guard l(ping.mu);
    ping.sub = *ps;
  }

  pb::ConnectRequest req{.ClientID = clientID,
                         .HeartbeatInbox = hbInbox,
                         .Protocol = kProtocolOne,
                         .ConnID = connID,
                         .PingInterval = static_cast<int32_t>(opts.PingInterval),
                         .PingMaxOut = static_cast<int32_t>(opts.PingMaxOut)};
  auto reply = nc->Request(opts.DiscoverPrefix + "." + std::string(clusterID), req.Marshal(), opts.ConnectTimeout);
  if (!reply) {
    base::Error err = IsTimeoutOrNoResponders(reply.error()) ? ErrConnectReqTimeout : reply.error();
    failConnect(err);
    return err;
  }
  pb::ConnectResponse cr;
  if (base::Error err = cr.Unmarshal((*reply)->Data)) {
    failConnect(err);
    return err;
  }
  if (!cr.Error.empty()) {
    base::Error err = base::Error::New(cr.Error);
    failConnect(err);
    return err;
  }

  std::unique_lock l(mu);
  pubPrefix = cr.PubPrefix;
  subRequests = cr.SubRequests;
  unsubRequests = cr.UnsubRequests;
  subCloseRequests = cr.SubCloseRequests;
  closeRequests = cr.CloseRequests;

  ackSubject = std::string(kDefaultACKPrefix) + "." + pkg::nuid::Next();
  auto as = nc->Subscribe(ackSubject, Weak(self, &Conn::processAck));
  if (!as) {
    l.unlock();
    (void)Close();
    return as.error();
  }
  ackSubscription = *as;
  // Acknowledgements are never dropped as a slow consumer.
  (void)ackSubscription->SetPendingLimits(-1, -1);
  // An acknowledgement only settles its publish, and answer handlers must
  // not block: the read loop runs them in place of a hop through the
  // delivery task for every few. Set before the first publish, so no
  // acknowledgement is still queued for that task.
  ackSubscription->DeliverInline();
  pubAckChan = base::MakeChan<base::Unit>(static_cast<size_t>(opts.MaxPubAcksInflight));
  connLostCB = opts.ConnectionLostCB;

  std::lock_guard pl(ping.mu);
  if (cr.Protocol >= kProtocolOne && cr.PingInterval != 0) {
    ping.requests = cr.PingRequests;
    ping.inbox = pingInbox;
    ping.interval = std::chrono::seconds(cr.PingInterval);
    ping.maxOut = cr.PingMaxOut;
    ping.out = 0;
    ping.proto = pb::Ping{.ConnID = connID}.Marshal();
    std::weak_ptr<Conn> w = self;
    ping.timer = base::AfterFunc(ping.interval, [w] {
      if (auto sc = w.lock()) sc->pingServer();
    });
  } else {
    (void)ping.sub->Unsubscribe();
    ping.sub.reset();
  }
  return {};
}

void Conn::failConnect(base::Error) {
  cleanupOnClose();
  if (nc && ncOwned) nc->Close();
}

// ---- heartbeats and pings ----------------------------------------------------------

void Conn::processHeartBeat(const rivu::MsgPtr& m) {
  if (m->Reply.empty()) return;
  (void)nc->Publish(m->Reply, {});
  // The server that serves us (the leader, on a cluster) is alive and
  // answers publishes in milliseconds: one still waiting after
  // kHandOverGrace went to a server that is gone, and its answer will not
  // come. Later sends find them too (the first later acknowledgement); this
  // finds them when nothing else is sent, at the new leader's first
  // heartbeat.
  uint64_t before;
  {
    std::shared_lock l(mu);
    before = firstHandedSince(base::Now() - kHandOverGrace);
  }
  settleOvertaken(before);
}

uint64_t Conn::firstHandedSince(base::TimePoint t) const {
  for (const auto& [n, guid] : handed) {
    auto it = pubAckMap.find(guid);
    if (it != pubAckMap.end() && it->second->handedTime >= t) return n;
  }
  return handed.empty() ? 0 : handed.rbegin()->first + 1;
}

void Conn::pingServer() {
  std::string proto, requests, inbox;
  {
    std::unique_lock pl(ping.mu);
    if (!ping.timer) return;
    if (++ping.out > ping.maxOut) {
      pl.unlock();
      closeDueToPing(ErrMaxPings);
      return;
    }
    ping.timer.Reset(ping.interval);
    proto = ping.proto;
    requests = ping.requests;
    inbox = ping.inbox;
  }
  base::Error err = nc->PublishRequest(requests, inbox, proto);
  if (err.Is(rivu::ErrConnectionClosed)) closeDueToPing(err);
}

void Conn::processPingResponse(const rivu::MsgPtr& m) {
  if (!m->Data.empty()) {
    pb::PingResponse pr;
    if (pr.Unmarshal(m->Data)) return;
    if (!pr.Error.empty()) {
      closeDueToPing(base::Error::New(pr.Error));
      return;
    }
  } else if (m->Header.Get(rivu::kStatusHdr) == rivu::kNoResponders) {
    // Nobody took the ping: not an answer.
    return;
  }
  std::lock_guard pl(ping.mu);
  ping.out = 0;
}

void Conn::closeDueToPing(base::Error err) {
  ConnectionLostHandler cb;
  {
    std::unique_lock l(mu);
    if (closed) return;
    cleanupOnClose();
    if (ncOwned && !nc->IsClosed()) nc->Close();
    closed = true;
    cb = connLostCB;
  }
  if (cb) {
    auto self = shared_from_this();
    base::Go([self, cb, err] { cb(self.get(), err); });
  }
}

// ---- publishing ------------------------------------------------------------------------

base::Error Conn::Publish(std::string_view subject, std::string_view data) {
  auto ch = base::MakeChan<base::Error>(1);
  auto r = publishAsync(subject, data, nullptr, ch);
  if (!r) return r.error();
  auto got = ch.Recv();
  return got ? *got : ErrConnectionClosed;
}

base::Result<std::string> Conn::PublishAsync(std::string_view subject, std::string_view data, AckHandler ah) {
  return publishAsync(subject, data, std::move(ah), base::Chan<base::Error>());
}

base::Result<std::string> Conn::publishAsync(std::string_view subject, std::string_view data, AckHandler ah,
                                             base::Chan<base::Error> ch) {
  auto a = std::make_shared<ack>();
  const bool settles = ah || ch;
  a->ah = std::move(ah);
  a->ch = ch;
  std::string full, guid, bytes;
  // Set by connect, before the connection is handed to anyone, and never
  // changed after.
  const std::string_view ackSubj = ackSubject;
  base::Duration ackTimeout;
  base::Chan<base::Unit> tokens, closeCh;
  {
    std::unique_lock l(mu);
    if (closed) return base::Unexpected(ErrConnectionClosed);
    full.reserve(pubPrefix.size() + 1 + subject.size());
    full.append(pubPrefix).append(".").append(subject);
    guid = pubNUID.Next();
    bytes = pb::MarshalPubMsg(clientID, guid, subject, data, connID);
    // Registered before anything is sent: the ack may come back at once.
    pubAckMap[guid] = a;
    ackTimeout = opts.AckTimeout;
    tokens = pubAckChan;
    closeCh = pubAckCloseChan;
  }

  // A free slot is taken at once; a close meanwhile is found below.
  base::Chan<base::Unit>::SendCase put(tokens, base::Unit{});
  base::Chan<base::Unit>::RecvCase closing(closeCh);
  if (tokens.TrySend(base::Unit{}) != base::ChanStatus::kOk && base::Select({&put, &closing}) != 0) {
    // Closed while waiting for a slot: the caller gets the error here, and the
    // entry (which took no slot and has no timer) goes.
    std::unique_lock l(mu);
    pubAckMap.erase(guid);
    return base::Unexpected(ErrConnectionClosed);
  }

  base::Error err;
  {
    // Numbered in the order of the wire: an acknowledgement then tells which
    // publishes before it will never be answered.
    std::lock_guard pl(pubMu);
    const uint64_t n = ++handedCount;
    bool gone = false;
    {
      std::unique_lock l(mu);
      // Closed since the slot was taken: nothing goes on the wire.
      gone = closed;
      if (auto it = pubAckMap.find(guid); !gone && it != pubAckMap.end()) {
        a->handedAt = n;
        a->handedTime = base::Now();
        handed.emplace(n, guid);
      }
    }
    err = gone ? ErrConnectionClosed : nc->PublishRequest(full, ackSubj, bytes);
  }
  {
    std::unique_lock l(mu);
    if (!err && !closed) {
      // Settled meanwhile (its answer is known to be lost): not timed.
      if (!pubAckMap.contains(guid)) return guid;
      a->timed = true;
      a->due = base::Now() + ackTimeout;
      armAckSweep(a->due);
      return guid;
    }
  }
  AckPtr removed = removeAck(guid);
  if (removed || !settles) return base::Unexpected(err ? err : ErrConnectionClosed);
  // Already settled through the handler or the result queue.
  return guid;
}

Conn::AckPtr Conn::removeAck(const std::string& guid, bool* overtakes) {
  AckPtr a;
  base::Chan<base::Unit> tokens;
  {
    std::unique_lock l(mu);
    auto it = pubAckMap.find(guid);
    if (it != pubAckMap.end()) {
      a = std::move(it->second);
      pubAckMap.erase(it);
      if (a->handedAt) {
        handed.erase(a->handedAt);
        if (overtakes) *overtakes = !handed.empty() && handed.begin()->first < a->handedAt;
      }
    }
    tokens = pubAckChan;
  }
  if (a && tokens.Len() > 0) (void)tokens.TryRecv();
  return a;
}

void Conn::armAckSweep(base::TimePoint due) {
  if (ackSweep) {
    if (ackSweepAt <= due) return;  // an earlier sweep arms the next itself
    ackSweep.Stop();
  }
  ackSweepAt = due;
  std::weak_ptr<Conn> w = weak_from_this();
  ackSweep = base::AfterFuncAt(due, [w] {
    if (auto sc = w.lock()) sc->sweepAcks();
  });
}

void Conn::sweepAcks() {
  std::vector<std::pair<std::string, AckPtr>> expired;
  base::Chan<base::Unit> tokens;
  {
    std::unique_lock l(mu);
    ackSweep = base::Timer();
    if (closed) return;  // the clean-up settled every timed publish
    const base::TimePoint now = base::Now();
    // Hand-over order is the order of the due times, within the few
    // microseconds between handing a message over and timing it; one
    // overtaken by so little goes at the next sweep.
    for (auto it = handed.begin(); it != handed.end();) {
      auto f = pubAckMap.find(it->second);
      if (f == pubAckMap.end() || !f->second->timed) {
        ++it;  // still with publishAsync, which times it or settles it
        continue;
      }
      if (f->second->due > now) {
        armAckSweep(f->second->due);
        break;
      }
      expired.emplace_back(f->first, std::move(f->second));
      pubAckMap.erase(f);
      it = handed.erase(it);
    }
    tokens = pubAckChan;
  }
  for (const auto& [guid, a] : expired) {
    if (tokens.Len() > 0) (void)tokens.TryRecv();
    if (a->ah)
      a->ah(guid, ErrTimeout);
    else if (a->ch)
      (void)a->ch.TrySend(ErrTimeout);
  }
}

void Conn::settleOvertaken(uint64_t handedAt) {
  std::vector<std::pair<std::string, AckPtr>> lost;
  base::Chan<base::Unit> tokens;
  {
    std::unique_lock l(mu);
    while (!handed.empty() && handed.begin()->first < handedAt) {
      if (auto it = pubAckMap.find(handed.begin()->second); it != pubAckMap.end()) {
        lost.emplace_back(it->first, std::move(it->second));
        pubAckMap.erase(it);
      }
      handed.erase(handed.begin());
    }
    tokens = pubAckChan;
  }
  for (const auto& [guid, a] : lost) {
    if (tokens.Len() > 0) (void)tokens.TryRecv();
    if (a->ah)
      a->ah(guid, ErrPubAckLost);
    else if (a->ch)
      (void)a->ch.TrySend(ErrPubAckLost);
  }
}

void Conn::processAck(const rivu::MsgPtr& m) {
  pb::PubAck pa;
  if (base::Error err = pa.Unmarshal(m->Data)) {
    fmt::print(stdout, "error during ack unmarshal: {}\n", err.Text());
    std::fflush(stdout);
    return;
  }
  bool overtakes = false;
  AckPtr a = removeAck(pa.Guid, &overtakes);
  if (!a) return;
  base::Error outcome = pa.Error.empty() ? base::Error() : base::Error::New(pa.Error);
  // Only a stored message's answer tells the order: a refusal can be sent
  // before the server's pipeline acknowledges what came earlier.
  if (!outcome && overtakes) settleOvertaken(a->handedAt);
  if (a->ah)
    a->ah(pa.Guid, outcome);
  else if (a->ch)
    (void)a->ch.TrySend(outcome);
}

// ---- clean-up and close --------------------------------------------------------------

void Conn::cleanupOnClose() {
  {
    std::lock_guard pl(ping.mu);
    if (ping.timer) ping.timer.Stop();
    ping.timer = base::Timer();
  }
  if (nc && !ncOwned && !nc->IsClosed()) {
    // A borrowed core connection goes on: take our interest off it. An owned
    // one is about to be closed instead.
    if (hbSubscription) (void)hbSubscription->Unsubscribe();
    rivu::SubPtr ps;
    {
      std::lock_guard pl(ping.mu);
      ps = ping.sub;
    }
    if (ps) (void)ps->Unsubscribe();
    if (ackSubscription) (void)ackSubscription->Unsubscribe();
  }
  // Timed pending acks are settled here; those not yet timed are still in
  // publishAsync, which settles them; those a sweep took are settled by it.
  if (ackSweep) ackSweep.Stop();
  ackSweep = base::Timer();
  std::vector<std::pair<std::string, AckPtr>> pending;
  for (auto it = pubAckMap.begin(); it != pubAckMap.end();) {
    if (it->second->timed) {
      if (it->second->handedAt) handed.erase(it->second->handedAt);
      pending.emplace_back(it->first, std::move(it->second));
      it = pubAckMap.erase(it);
    } else {
      ++it;
    }
  }
  if (!pending.empty()) {
    base::Go([pending = std::move(pending)] {
      for (const auto& [guid, a] : pending) {
        if (a->ah)
          a->ah(guid, ErrConnectionClosed);
        else if (a->ch)
          (void)a->ch.TrySend(ErrConnectionClosed);
      }
    });
  }
  pubAckCloseChan.Close();
}

base::Error Conn::Close() {
  std::unique_lock l(mu);
  if (fullyClosed) return {};
  bool closeCoreOnExit = false;
  if (!closed) {
    closed = true;
    cleanupOnClose();
    if (!opts.AllowCloseRetry) {
      fullyClosed = true;
      closeCoreOnExit = ncOwned;
    }
  }
  auto closeCore = [&] {
    if (closeCoreOnExit) nc->Close();
  };
  pb::CloseRequest req{.ClientID = clientID};
  auto reply = nc->Request(closeRequests, req.Marshal(), opts.ConnectTimeout);
  if (!reply) {
    closeCore();
    return IsTimeoutOrNoResponders(reply.error()) ? ErrCloseReqTimeout : reply.error();
  }
  pb::CloseResponse cr;
  if (base::Error err = cr.Unmarshal((*reply)->Data)) {
    closeCore();
    return err;
  }
  fullyClosed = true;
  if (opts.AllowCloseRetry) closeCoreOnExit = ncOwned;
  closeCore();
  if (!cr.Error.empty()) return base::Error::New(cr.Error);
  return {};
}

std::shared_ptr<rivu::Conn> Conn::RivuConn() {
  std::shared_lock l(mu);
  if (closed) return nullptr;
  return nc;
}

}  // namespace torvan::broker::client::divo
