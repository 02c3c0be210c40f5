/*
 * Turns messages on per-stream inboxes into byte streams between raft nodes. Dial and Accept both
 * build a stream with newConn, subscribe its inbox, and only then tell the peer about it, so data
 * finds a subscriber; admit then enters it in the layer's set. Arriving messages go through onMsg
 * into the stream's queue, which Read drains, with a one-slot channel as the wake-up. Dial keeps a
 * state for its inbox that the accepting side polls before it hands out its own end. Closing a
 * stream ends in forget, which removes it from the layer's tables.
 */
#include "broker/server/divo/raft/stream.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::server::divo::raft {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrTransportShutdown = base::Error::New("raft-rivu: transport is being shutdown");

namespace {

using json = nlohmann::ordered_json;

std::string acceptSubject(const std::string& addr) { return fmt::format("raft.{}.accept", addr); }

// The text between double quotes with special characters escaped.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

struct ConnectRequest {
  std::string ID, Inbox, Check;
};

// Absent fields stay empty and unknown ones are ignored; an empty check later makes Accept skip
// the confirmation. A field of another type is an error.
base::Result<ConnectRequest> parseRequest(std::string_view data) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Unexpected(base::Error::New("invalid JSON"));
  ConnectRequest r;
  for (auto [field, name] : {std::pair{&r.ID, "id"}, {&r.Inbox, "inbox"}, {&r.Check, "check"}}) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_string()) return base::Unexpected(base::Errorf("field {:?} is not a string", name));
    *field = it->get<std::string>();
  }
  return r;
}

}  // namespace

// ---- streams ----

RivuConn::RivuConn(std::shared_ptr<RivuStreamLayer> p, std::string local, std::string remote)
    : localAddr(std::move(local)), remoteAddr(std::move(remote)), parent(p) {}

// Signals only when the queue was empty, because a reader waits only then; with more queued it
// finds the data without waiting. Empty messages are queued as well, so the close marker is seen
// after the data sent before it.
void RivuConn::onMsg(const rivu::MsgPtr& m) {
  std::lock_guard l(mu);
  if (closed) return;
  bool wasEmpty = pending.empty();
  pending.push_back(std::move(m->Data));
  if (wasEmpty) ch.TrySend(base::Unit{});
}

base::Result<size_t> RivuConn::Read(char* buf, size_t len) {
  base::Deadline dl = base::kNoDeadline;
  bool first = true;
  for (;;) {
    {
      std::shared_lock r(mu);
      if (closed) return base::Unexpected(ErrEOF);
      if (!pending.empty()) break;
      // Fixed on the first pass only, so a wake-up that finds nothing does not extend the wait.
      if (first && subTimeout != base::Duration(0)) dl = base::DeadlineIn(subTimeout);
    }
    first = false;
    // The token may be stale: a chunk that arrived while nobody waited leaves one behind, and a
    // later Read takes it with the queue empty. Hence the loop checks the queue again.
    auto r = ch.RecvUntil(dl);
    if (r.status == base::ChanStatus::kTimeout) return base::Unexpected(rivu::ErrTimeout);
    if (r.status == base::ChanStatus::kClosed) return base::Unexpected(ErrEOF);
  }
  bool marker = false;
  size_t n = 0;
  {
    std::lock_guard w(mu);
    // The lock was released since the wait, and close empties the queue, so front() is valid only
    // after this check. With a single reader nothing else takes chunks out.
    if (closed) return base::Unexpected(ErrEOF);
    std::string& head = pending.front();
    if (head.empty()) {
      marker = true;
    } else {
      // A 10-byte chunk read with len 4 gives 4, 4 and 2 bytes; headOff goes to 4, then 8, and the
      // chunk is dropped at 10.
      n = std::min(len, head.size() - headOff);
      std::memcpy(buf, head.data() + headOff, n);
      headOff += n;
      if (headOff == head.size()) {
        pending.pop_front();
        headOff = 0;
      }
    }
  }
  if (marker) {
    // Called after the lock is released, since close takes it again. No marker goes back, as the
    // peer has already ended the stream.
    close(false);
    return base::Unexpected(ErrEOF);
  }
  return n;
}

RivuConn::WriteResult RivuConn::Write(std::string_view data) {
  std::shared_ptr<rivu::Conn> c;
  std::string to;
  {
    std::shared_lock r(mu);
    if (closed) return {0, ErrEOF};
    c = conn;
    to = outbox;
  }
  size_t sent = 0;
  // With a limit of 1024, 2500 bytes go out as 1024, 1024 and 452; a limit of 0 or less sends the
  // rest in one message. Empty input publishes nothing, which matters because an empty message
  // would close the stream.
  while (sent < data.size()) {
    int64_t maxp = c->MaxPayload();
    size_t chunk = maxp > 0 ? std::min(data.size() - sent, static_cast<size_t>(maxp)) : data.size() - sent;
    if (base::Error err = c->Publish(to, data.substr(sent, chunk))) return {sent, err};
    sent += chunk;
  }
  return {sent, {}};
}

// Kept as a length of time, which each Read counts from its own start. It is at least 1 because 0
// stands for no limit.
void RivuConn::SetDeadline(base::Deadline t) {
  std::lock_guard w(mu);
  if (t == base::Deadline{}) {
    subTimeout = base::Duration(0);
    return;
  }
  // A deadline already passed makes the next wait end at once.
  subTimeout = std::max(std::chrono::duration_cast<base::Duration>(t - base::Now()), base::Duration(1));
}

base::Error RivuConn::close(bool sendMarker) {
  base::Error res;
  std::string subj;
  {
    std::lock_guard w(mu);
    if (closed) return {};
    // The marker is a best effort: failures are ignored and the stream closes regardless. It needs
    // an outbox, which a dialled stream lacks until the peer has answered.
    if (sendMarker && !outbox.empty() && conn) {
      (void)conn->Publish(outbox, "");
      (void)conn->FlushTimeout(std::chrono::milliseconds(500));
    }
    if (sub) subj = sub->Subject;
    // On the shared connection only the subscription may go, as other streams and the layer still
    // use it. A connection made for this stream alone is closed whole.
    if (streamConn) {
      if (sub) res = sub->Unsubscribe();
    } else if (conn) {
      conn->Close();
    }
    closed = true;
    pending.clear();
    ch.Close();
  }
  // Runs after the stream's lock is released because forget takes the layer's locks. The parent is
  // held weakly, so the layer may already be gone.
  if (auto p = parent.lock()) p->forget(shared_from_this(), subj);
  return res;
}

// ---- layer ----

base::Result<std::shared_ptr<RivuStreamLayer>> RivuStreamLayer::New(std::string addr, std::shared_ptr<rivu::Conn> conn,
                                                                    logger::LoggerPtr log, base::Duration timeout,
                                                                    ConnMaker maker) {
  std::shared_ptr<RivuStreamLayer> l(new RivuStreamLayer());
  l->localAddr = std::move(addr);
  l->conn = std::move(conn);
  l->makeConn = std::move(maker);
  l->log = std::move(log);
  // A strong pointer in the callback would form a cycle, with the layer owning the connection and
  // subscription that in turn keep the layer alive.
  std::weak_ptr<RivuStreamLayer> weak = l;
  // The acceptor asks whether this side still waits for its dial.
  auto csub = l->conn->Subscribe(l->conn->NewInbox(), [weak](const rivu::MsgPtr& m) {
    if (m->Data.empty()) return;
    auto self = weak.lock();
    if (!self) return;
    std::string state = self->DialState(m->Data);
    (void)m->Respond(state);
  });
  if (!csub) return base::Unexpected(csub.error());
  l->csub = *csub;
  // The caller can only shorten the default of 2 s: 500 ms is taken, 5 s leaves 2 s.
  if (timeout < l->dfTimeout) l->dfTimeout = timeout;
  auto sub = l->conn->SubscribeSync(acceptSubject(l->localAddr));
  if (!sub) {
    (void)l->csub->Unsubscribe();
    return base::Unexpected(sub.error());
  }
  l->sub = *sub;
  // Both subscriptions are flushed before the layer is handed out; on failure both are undone.
  if (base::Error err = l->conn->FlushTimeout(l->dfTimeout)) {
    (void)l->csub->Unsubscribe();
    (void)l->sub->Unsubscribe();
    return base::Unexpected(err);
  }
  return l;
}

std::string RivuStreamLayer::DialState(const std::string& inbox) {
  std::lock_guard g(dialMu);
  auto it = dialInboxes.find(inbox);
  return it == dialInboxes.end() ? std::string() : it->second;
}

size_t RivuStreamLayer::NumConns() {
  std::lock_guard g(mu);
  return conns.size();
}

// The stream is not in the layer's set yet; that happens in admit, once the handshake is done.
base::Result<RivuConnPtr> RivuStreamLayer::newConn(const std::string& remote) {
  auto c = std::make_shared<RivuConn>(shared_from_this(), localAddr, remote);
  if (makeConn) {
    auto nc = makeConn(remote);
    if (!nc) return base::Unexpected(nc.error());
    c->conn = *nc;
  } else {
    c->conn = conn;
    c->streamConn = true;
  }
  return c;
}

base::Error RivuStreamLayer::subscribeInbox(const RivuConnPtr& c, const std::string& inbox) {
  // Held across Subscribe so that a message arriving at once waits in onMsg until the subscription
  // is fully set up.
  std::lock_guard w(c->mu);
  std::weak_ptr<RivuConn> weak = c;
  auto s = c->conn->Subscribe(inbox, [weak](const rivu::MsgPtr& m) {
    if (auto sc = weak.lock()) sc->onMsg(m);
  });
  if (!s) return s.error();
  // A slow reader must never make the message server drop stream bytes.
  (void)(*s)->SetPendingLimits(-1, -1);
  c->sub = *s;
  return {};
}

// The two locks are taken one after the other, never nested. The inbox is empty when the stream
// never got a subscription; erasing an accepted stream's inbox finds nothing, as only Dial adds
// entries.
void RivuStreamLayer::forget(const RivuConnPtr& c, const std::string& inbox) {
  {
    std::lock_guard g(mu);
    conns.erase(c);
  }
  if (!inbox.empty()) {
    std::lock_guard g(dialMu);
    dialInboxes.erase(inbox);
  }
}

base::Result<RivuConnPtr> RivuStreamLayer::admit(const RivuConnPtr& c) {
  bool shut = false;
  {
    // The check and the insert share one lock with Close's copy of the set, so a stream is either
    // in that copy or sees the layer closed here.
    std::lock_guard g(mu);
    if (closed)
      shut = true;
    else
      conns.insert(c);
  }
  // Closed outside the layer's lock: the stream's close takes it.
  if (shut) {
    c->Close();
    return base::Unexpected(ErrTransportShutdown);
  }
  return c;
}

base::Result<RivuConnPtr> RivuStreamLayer::Dial(const std::string& addr, base::Duration timeout) {
  if (!conn->IsConnected()) return base::Unexpected(base::Error::New("raft-rivu: dial failed, not connected"));
  std::string inbox = fmt::format("raft.{}.request.{}", localAddr, conn->NewInbox());
  json req = {{"id", localAddr}, {"inbox", inbox}, {"check", csub->Subject}};
  auto cr = newConn(addr);
  if (!cr)
    return base::Unexpected(base::Errorf("raft-rivu: unable to create connection to {}: {}", quoted(addr), cr.error().Text()));
  RivuConnPtr c = *cr;
  if (base::Error err = subscribeInbox(c, inbox)) {
    c->close(false);
    return base::Unexpected(err);
  }
  {
    // Must be in place before the request goes out: the acceptor may ask as soon as it has
    // answered, and a missing entry reads as a dial given up.
    std::lock_guard g(dialMu);
    dialInboxes[inbox] = "1";
  }
  // Drops the dial state first, so an acceptor still asking gets an empty answer and discards its
  // end.
  auto fail = [&](base::Error err) -> base::Result<RivuConnPtr> {
    {
      std::lock_guard g(dialMu);
      dialInboxes.erase(inbox);
    }
    c->close(false);
    return base::Unexpected(err);
  };
  auto reply = conn->Request(acceptSubject(addr), req.dump(), std::min(dfTimeout, timeout));
  if (!reply) return fail(reply.error());
  json resp = json::parse((*reply)->Data, nullptr, false);
  if (resp.is_discarded() || !resp.is_object() || !resp.contains("inbox") || !resp["inbox"].is_string())
    return fail(base::Error::New("invalid connect response"));
  {
    std::lock_guard w(c->mu);
    c->outbox = resp["inbox"].get<std::string>();
  }
  {
    // Set only after the outbox is known, as this state lets the acceptor return its stream and
    // start using it.
    std::lock_guard g(dialMu);
    dialInboxes[inbox] = "2";
  }
  return admit(c);
}

// A malformed request or a stream that cannot be set up is returned as an error. Once the inbox is
// subscribed, a failed handshake only drops that stream and waits for the next request.
base::Result<RivuConnPtr> RivuStreamLayer::Accept() {
  for (;;) {
    {
      std::lock_guard g(mu);
      if (closed) return base::Unexpected(ErrTransportShutdown);
    }
    // The hour is no limit for the caller: a time-out just goes round the loop, which looks at
    // closed again.
    auto m = sub->NextMsg(std::chrono::hours(1));
    if (!m) {
      if (m.error().Is(rivu::ErrTimeout)) continue;
      return base::Unexpected(m.error());
    }
    if ((*m)->Reply.empty()) return base::Unexpected(base::Error::New("invalid connect message (missing reply inbox)"));
    auto req = parseRequest((*m)->Data);
    if (!req) return base::Unexpected(base::Errorf("invalid connect message: {}", req.error().Text()));
    auto cr = newConn(req->ID);
    if (!cr) return base::Unexpected(base::Errorf("unable to create connection to {}: {}", req->ID, cr.error().Text()));
    RivuConnPtr c = *cr;
    std::string inbox = fmt::format("raft.{}.request.{}", localAddr, conn->NewInbox());
    if (base::Error err = subscribeInbox(c, inbox)) {
      c->close(false);
      return base::Unexpected(base::Errorf("unable to create inbox for remote peer {}: {}", req->ID, err.Text()));
    }
    {
      std::lock_guard w(c->mu);
      c->outbox = req->Inbox;
    }
    // With a connection of its own, the inbox subscription travels apart from the reply below, so
    // it is flushed first; otherwise the dialler could send before it is in effect.
    if (!c->streamConn && c->conn->FlushTimeout(dfTimeout)) {
      c->Close();
      continue;
    }
    if (base::Error err = conn->Publish((*m)->Reply, json{{"inbox", inbox}}.dump())) {
      logger::Errorf(log.get(), "Failed to send connect response to remote peer: error=%s", err);
      c->Close();
      continue;
    }
    if (base::Error err = conn->FlushTimeout(dfTimeout)) {
      logger::Errorf(log.get(), "Failed to flush connect response to remote peer: error=%s", err);
      c->Close();
      continue;
    }
    bool accepted = req->Check.empty();
    while (!accepted) {
      auto r = conn->Request(req->Check, req->Inbox, dfTimeout);
      if (!r) break;
      // The dialler has not handled the reply yet, so ask again; its state soon becomes "2" or
      // disappears. No reply at all also ends the loop, unaccepted.
      if ((*r)->Data == "1") continue;
      if ((*r)->Data == "2") {
        accepted = true;
        break;
      }
      logger::Warnf(log.get(), "retrying because dialed connection from remote %s is no longer valid", req->ID);
      break;
    }
    if (!accepted) {
      c->Close();
      continue;
    }
    return admit(c);
  }
}

base::Error RivuStreamLayer::Close() {
  std::set<RivuConnPtr> copy;
  {
    std::lock_guard g(mu);
    if (closed) return {};
    closed = true;
    // Works on a copy taken under the lock, because each stream's close calls forget, which takes
    // the same lock and erases from the set. The connection goes last, since streams sharing it
    // still publish their markers through it.
    copy = conns;
  }
  for (const RivuConnPtr& c : copy) c->Close();
  conn->Close();
  return {};
}

}  // namespace torvan::broker::server::divo::raft
