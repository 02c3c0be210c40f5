// Partitioning: servers of one cluster ID split the channels between them.
// Each serves the channels named by its per-channel limits, and checks with
// the others, at start and whenever new message servers appear, that no
// channel is served twice.
#include <fmt/format.h>

#include "base/text.h"
#include "base/timer.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/msg.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/util/channels.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::server {

namespace {

// The channel-list sender's view of a messaging connection.
class listConn final : public util::ChannelsListConn {
 public:
  explicit listConn(ConnPtr c) : c_(std::move(c)) {}
  Error Publish(const std::string& subject, const std::string& reply, std::string_view data) override {
    // Goes out as a request because each server that gets the list answers on the reply subject.
    return c_->PublishRequest(subject, reply, data);
  }
  Error FlushTimeout(base::Duration timeout) override { return c_->FlushTimeout(timeout); }
  int64_t MaxPayload() override { return c_->MaxPayload(); }

 private:
  ConnPtr c_;
};

// The stored values mean nothing; only whether some entry covers the name counts.
bool matches(util::Sublist<int>& sl, const std::string& name) { return !sl.Match(name)->empty(); }

}  // namespace

// Fills both forms of the same set: the list is what gets sent and walked, the sublist answers
// whether a name is covered. It runs before the list subscription exists, because that callback
// reads both without a lock.
void partitions::createChannelsMapAndSublist(const stores::PerChannelMap& perChannel) {
  channels.reserve(perChannel.size());
  for (const auto& [name, lim] : perChannel) {
    channels.push_back(name);
    (void)sl.Insert(name, 1);
  }
}

bool partitions::owns(const std::string& channel) { return matches(sl, channel); }

Error DivoServer::initPartitions() {
  if (opts.StoreLimits.PerChannel.empty()) return Error::New("divo: no configured channel");
  auto c = createRivuClientConn("pc");
  if (!c) return c.error();
  // Inside this class the plain name means the member set below, so the type has to be spelled out
  // in full.
  auto p = std::make_shared<::torvan::broker::server::divo::server::partitions>();
  p->serverID = serverID;
  p->log = log;
  p->nc = *c;
  partitions = p;
  p->createChannelsMapAndSublist(opts.StoreLimits.PerChannel);
  p->sendListSubject = "_DIVO.part." + opts.ID;
  // The callbacks hold only a weak reference: the object owns the connection that keeps them, and
  // a strong one would close a cycle.
  std::weak_ptr<::torvan::broker::server::divo::server::partitions> wp = p;
  // Listening starts before the first check, so two servers starting together can still answer
  // each other.
  auto sub = p->nc->Subscribe(p->sendListSubject, [wp](const rivu::MsgPtr& m) {
    if (auto pp = wp.lock()) pp->processChannelsListRequests(m);
  });
  if (!sub) return Error::New(fmt::format("unable to subscribe: {}", sub.error().Text()));
  (void)(*sub)->SetPendingLimits(-1, -1);
  p->processChanSub = *sub;
  auto inbox = p->nc->SubscribeSync(rivu::NewInbox());
  if (!inbox) return Error::New(fmt::format("unable to subscribe: {}", inbox.error().Text()));
  p->inboxSub = *inbox;
  // Held until the first check ends: a topology callback that fires meanwhile waits, and two
  // checks never read the same inbox at once.
  std::lock_guard g(p->mu);
  p->nc->SetDiscoveredServersHandler([wp](rivu::Conn*) {
    if (auto pp = wp.lock()) pp->topologyChanged();
  });
  return p->checkChannelsUniqueInCluster();
}

// Subscribes to one publish subject per configured channel instead of the whole publish root: root
// "p" with channel "foo" gives "p.foo". The first failure ends the loop and is returned.
Error partitions::initSubscriptions(DivoServer& s) {
  std::weak_ptr<DivoServer> ws = s.weak_from_this();
  for (const auto& name : channels) {
    auto sub = s.nc->Subscribe(fmt::format("{}.{}", s.info.Publish, name), [ws](const rivu::MsgPtr& m) {
      if (auto self = ws.lock()) self->processClientPublish(m);
    });
    if (!sub)
      return Error::New(
          fmt::format("could not subscribe to publish subject {}, {}", base::Quote(name), sub.error().Text()));
    (void)(*sub)->SetPendingLimits(-1, -1);
    pubSubs.push_back(*sub);
  }
  return {};
}

Error partitions::checkChannelsUniqueInCluster() {
  listConn conn(nc);
  if (auto err = util::SendChannelsList(channels, sendListSubject, inboxSub->Subject, conn, serverID))
    return Error::New(fmt::format("unable to send channels list: {}", err.Text()));
  // The number of servers that will answer is unknown, so a quiet spell of partitionsReplyWait
  // counts as agreement. Every empty reply starts that wait anew; the first reply naming a channel
  // ends the check with an error.
  for (;;) {
    auto r = inboxSub->NextMsg(partitionsReplyWait);
    if (!r) {
      if (r.error().Is(rivu::ErrTimeout)) return {};
      return Error::New(fmt::format("unable to get partitioning reply: {}", r.error().Text()));
    }
    spb::CtrlMsg m;
    if (auto err = m.Unmarshal((*r)->Data))
      return Error::New(fmt::format("unable to decode partitioning response: {}", err.Text()));
    if (m.Data.empty()) continue;
    return Error::New(fmt::format("channel {} causes conflict with channels on server {}", base::Quote(m.Data),
                                  base::Quote(m.ServerID)));
  }
}

// Runs without mu on purpose: this server may hold it while waiting for replies to its own check,
// and must still answer others then.
void partitions::processChannelsListRequests(const rivu::MsgPtr& m) {
  if (m->Data.empty() || m->Reply.empty()) return;
  spb::CtrlMsg req;
  if (auto err = req.Unmarshal(m->Data)) {
    log->Errorf("Error processing partitioning request: %v", err);
    return;
  }
  // The server's own request comes back on this subject, and would conflict with itself on every
  // channel.
  if (req.ServerID == serverID) return;
  auto names = util::DecodeChannels(req.Data);
  if (!names) {
    log->Errorf("Error processing partitioning request: %v", names.error());
    return;
  }
  // A received name covered by one of ours, then one of ours covered by a
  // received wildcard.
  std::string conflict;
  // Needed for the second direction. If we own "foo.bar" and they send "foo.>", looking up their
  // name among ours finds nothing, but our "foo.bar" matches their entry.
  util::Sublist<int> theirs;
  for (const auto& n : *names) {
    if (matches(sl, n)) {
      conflict = n;
      break;
    }
    (void)theirs.Insert(n, 1);
  }
  if (conflict.empty())
    for (const auto& c : channels)
      if (matches(theirs, c)) {
        conflict = c;
        break;
      }
  spb::CtrlMsg resp;
  resp.MsgType = spb::CtrlMsg_Type::Partitioning;
  resp.ServerID = serverID;
  // Left empty when nothing overlaps, which the requester reads as no conflict.
  resp.Data = conflict;
  if (auto err = nc->Publish(m->Reply, resp.Marshal()))
    log->Errorf("Error sending reply to partitioning request: %v", err);
}

void partitions::topologyChanged() {
  // Kept through the delay and the check, so notices are handled one by one and shutdown waits for
  // the one in progress.
  std::lock_guard g(mu);
  if (isShutdown) return;
  // The new servers get time to finish their start.
  base::SleepFor(partitionsTopologyDelay);
  if (isShutdown) return;
  // Any error ends the process, a failed send or an undecodable reply as much as a real conflict.
  if (auto err = checkChannelsUniqueInCluster()) {
    log->Fatalf("Partitioning error: %v", err);
    endProcess(*log, err.Text());
  }
}

void partitions::shutdown() {
  {
    std::lock_guard g(mu);
    // A repeated call returns here, so the connection is closed once.
    if (isShutdown) return;
    isShutdown = true;
  }
  // Closed without mu: the connection's callback task may be waiting for it.
  nc->Close();
}

}  // namespace torvan::broker::server::divo::server
