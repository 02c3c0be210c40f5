// Clustering: snapshots of the replicated state, and the restore of the
// messages a snapshot names from the leader's message store.
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "base/text.h"
#include "broker/client/rivu/errors.h"
#include "broker/server/divo/server/cluster.h"

namespace torvan::broker::server::divo::server {

namespace {

// Writes v low byte first, independent of the host's byte order: 258 becomes 02 01 followed by six
// zero bytes. p needs room for 8 bytes.
void putLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// Reverses putLE64, starting from the highest byte. The cast to uint8_t stops a negative char from
// spreading its sign bits into v.
uint64_t getLE64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// Takes sub->mu itself, so the caller must not hold it; when qs is given, the caller holds qs->mu,
// because lastSent is read from it.
spb::SubscriptionSnapshot snapshotSub(const SubStatePtr& sub, const QueueStatePtr& qs) {
  spb::SubscriptionSnapshot out;
  std::shared_lock g(sub->mu);
  spb::SubState st = static_cast<const spb::SubState&>(*sub);
  // An offline durable has no ClientID; its saved one goes into the record so the durable can
  // still be matched to its client after a restore.
  if (st.ClientID.empty() && !sub->savedClientID.empty()) st.ClientID = sub->savedClientID;
  // A group's position can be ahead of a member's own: with the member at 40 and the group at 55,
  // the record says 55, so the group does not go back to 41.
  if (qs && qs->lastSent > st.LastSent) st.LastSent = qs->lastSent;
  out.State = std::move(st);
  out.AcksPending.reserve(sub->acksPending.size());
  // Just the sequences are recorded; the expiration times stay behind.
  for (auto& [seq, exp] : sub->acksPending) out.AcksPending.push_back(seq);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Persist.

Error raftFSM::Persist(std::string& out) {
  // Holds the state machine's lock throughout, so Persist and Restore exclude each other. Within
  // it the locks are taken in the order channel registry, queue group, subscription.
  std::lock_guard g(mu);
  DivoServer& s = *server;
  spb::RaftSnapshot snap;
  for (auto& [id, cl] : s.clients->getClients()) {
    std::shared_lock cg(cl->mu);
    snap.Clients.push_back(cl->info);
  }
  for (auto& [name, c] : s.channels->getAll()) {
    // Both stores are flushed before the first and last sequences are read, so the snapshot does
    // not name a range that was never flushed. A flush error abandons the snapshot.
    if (auto err = c->store->Subs->Flush()) return err;
    if (auto err = c->store->Msgs->Flush()) return err;
    auto fl = s.getChannelFirstAndlLastSeq(c);
    if (!fl) return fl.error();
    spb::ChannelSnapshot cs;
    cs.Channel = name;
    cs.First = fl->first;
    cs.Last = fl->second;
    cs.ChannelID = c->id;
    {
      std::shared_lock sg(c->ss->mu);
      cs.NextSubID = c->nextSubID;
      for (auto& sub : c->ss->psubs) cs.Subscriptions.push_back(snapshotSub(sub, nullptr));
      // An online durable is in psubs too and was recorded above; adding just the offline ones
      // keeps each durable to one record.
      for (auto& [key, d] : c->ss->durables) {
        bool offline;
        {
          // The lock ends with this block because snapshotSub locks the same mutex again, and a
          // shared_mutex must not be locked twice by one thread.
          std::shared_lock dg(d->mu);
          offline = d->ClientID.empty();
        }
        if (offline) cs.Subscriptions.push_back(snapshotSub(d, nullptr));
      }
      for (auto& [qname, qs] : c->ss->qsubs) {
        std::shared_lock qg(qs->mu);
        for (auto& m : qs->subs) cs.Subscriptions.push_back(snapshotSub(m, qs));
        // The shadow holds the position and unacknowledged messages of a durable group without
        // members, so it is recorded like a member.
        if (qs->shadow) cs.Subscriptions.push_back(snapshotSub(qs->shadow, qs));
      }
    }
    snap.Channels.push_back(std::move(cs));
  }
  std::string body = snap.MarshalPadded();
  // The record is preceded by its length in 4 bytes, low byte first: a body of 300 bytes starts
  // with 2C 01 00 00. restore reads the same layout.
  out.resize(4);
  auto n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  out += body;
  return {};
}

// ---------------------------------------------------------------------------
// Restore.

Error raftFSM::Restore(std::string_view data) {
  std::lock_guard g(mu);
  DivoServer& s = *server;
  s.log->Noticef("restoring from snapshot");
  // True until a restore has succeeded. It is cleared below only on success, so a failed first
  // restore is tried again in the same mode.
  bool atStart = restoreFromInit;
  auto moved = restore(data, atStart);
  auto* rl = s.raft ? s.raft->store.get() : nullptr;
  if (!moved) {
    s.log->Errorf("error restoring from snapshot: %s", moved.error());
    // The newest snapshot file now names a state this node does not hold:
    // a restart must restore it in full, not only refresh its channels.
    if (!atStart && rl) (void)rl->SetUint64(kRestorePendingKey, 1);
    return moved.error();
  }
  s.log->Noticef("done restoring from snapshot");
  // Reached only after a full restore. A pending mark left by an earlier failure is cleared too,
  // as the state now matches the snapshot.
  restoreFromInit = false;
  if (rl)
    if (auto p = rl->GetUint64(kRestorePendingKey); p && *p != 0) (void)rl->SetUint64(kRestorePendingKey, 0);
  return {};
}

// Restores so that a failure keeps the old state: the record is decoded and
// every channel's messages are fetched before the clients and subscriptions
// are replaced and the channels the snapshot lacks are deleted. A failure
// deletes the channels this restore created and gives the others back their
// first sequence unless their message store changed; messages fetched from
// the leader stay, as they are the group's and a later restore needs them.
Result<bool> raftFSM::restore(std::string_view data, bool atStart) {
  DivoServer& s = *server;
  std::optional<spb::RaftSnapshot> snap;
  if (!data.empty()) {
    if (data.size() < 4) return base::Unexpected(Error::New("unexpected EOF"));
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(data[static_cast<size_t>(i)]);
    // The length must fit in what follows the 4-byte prefix; bytes beyond it are ignored by the
    // substr below. The subtraction cannot wrap, since at least 4 bytes were checked above.
    if (data.size() - 4 < n) return base::Unexpected(Error::New("unexpected EOF"));
    snap.emplace();
    if (auto err = snap->Unmarshal(data.substr(4, n)))
      return base::Unexpected(Error::New(fmt::format("error decoding snapshot record: {}", err.Text())));
  }

  // An empty snapshot drops the clients and subscriptions only; the
  // channels, which it does not list, stay.
  std::set<std::string> toDelete;
  // Starts with each channel present here; the loop below strikes out those the snapshot restores,
  // and what is left is deleted at the end. At start nothing is deleted.
  if (!atStart && snap)
    for (auto& [name, c] : s.channels->getAll()) toDelete.insert(name);
  std::vector<std::pair<ChannelPtr, const spb::ChannelSnapshot*>> restored;
  struct Before {
    ChannelPtr c;
    bool created;
    uint64_t firstSeq;
    std::optional<stores::FirstAndLast> store;
  };
  std::vector<Before> touched;
  auto undo = [&](const Error& err) -> Result<bool> {
    for (auto& b : touched) {
      if (b.created) {
        s.processDeleteChannel(b.c->name);
        continue;
      }
      auto fl = b.c->store->Msgs->FirstAndLastSequence();
      // The old first sequence fits only the old messages. If it was 10 over a store of 10..50 and
      // the fetch left 30..60, putting 10 back would name messages that are gone.
      if (fl && b.store && fl->first == b.store->first && fl->last == b.store->last) b.c->firstSeq.store(b.firstSeq);
    }
    return base::Unexpected(err);
  };
  bool moved = false;
  if (snap) {
    for (auto& cs : snap->Channels) {
      ChannelPtr c;
      bool created = false;
      // At start the channel is only looked up, and one that is not found is skipped; later a
      // missing channel is created.
      if (atStart) {
        c = s.raftLookupChannel(cs.Channel, cs.ChannelID);
      } else {
        // Must be asked before the next call, which may create the channel: undo deletes exactly
        // the channels noted as created.
        created = !s.channels->get(cs.Channel);
        auto r = s.raftLookupOrCreateChannel(cs.Channel, cs.ChannelID);
        if (!r) return undo(r.error());
        c = *r;
        // A channel of a newer incarnation here: the record is stale and
        // the channel stays.
        if (!c) toDelete.erase(cs.Channel);
      }
      if (!c) continue;
      // Noted before firstSeq changes, so that undo has the old value. When the store cannot tell
      // its range, b.store stays empty and undo leaves firstSeq alone.
      Before b{c, created, c->firstSeq.load(), std::nullopt};
      if (auto fl = c->store->Msgs->FirstAndLastSequence()) b.store = *fl;
      touched.push_back(std::move(b));
      s.log->Noticef("restoring channel %s from snapshot", base::Quote(cs.Channel));
      // Set before fetching, because restoreMsgsFromSnapshot never starts below c->firstSeq.
      c->firstSeq.store(cs.First);
      bool ok = false;
      // Each attempt continues from what the store already holds, so messages stored by a failed
      // attempt need not be fetched again unless the store was emptied.
      for (int attempt = 0; attempt < kRestoreAttempts; ++attempt) {
        Error err = s.restoreMsgsFromSnapshot(c, cs.First, cs.Last, false);
        if (!err) {
          ok = true;
          break;
        }
        auto fl = c->store->Msgs->FirstAndLastSequence();
        s.log->Errorf("channel %s - unable to restore messages (snapshot %d/%d, store %d/%d, cfs %d): %s",
                      base::Quote(cs.Channel), cs.First, cs.Last, fl ? fl->first : 0, fl ? fl->last : 0,
                      c->firstSeq.load(), err);
        // Serves as the pause between attempts: a timeout means try again, any other status means
        // the server is stopping.
        if (s.shutdownCh.RecvUntil(base::DeadlineIn(restoreAttemptWait)).status != base::ChanStatus::kTimeout)
          return undo(ErrServerShuttingDown);
      }
      if (!ok) {
        if (!s.opts.Clustering.ProceedOnRestoreFailure)
          return undo(
              Error::New(fmt::format("channel {} - unable to restore messages, aborting", base::Quote(cs.Channel))));
        s.log->Errorf("channel %s - was not able to restore from the leader, proceeding anyway",
                      base::Quote(cs.Channel));
      }
      toDelete.erase(cs.Channel);
      c->lSeqChecked = false;
      // The pointer leads into snap->Channels, which must not change or move before the
      // subscriptions are recovered below.
      restored.emplace_back(c, &cs);
      moved = c->firstSeq.load() != cs.First;
    }
  }

  // The subscriptions and clients are replaced.
  for (auto& [name, c] : s.channels->getAll()) {
    // getAllSubs returns a copy, so unsubscribing may change the channel's lists while this loop
    // runs.
    for (auto& sub : c->ss->getAllSubs()) {
      std::string cid;
      {
        // The client ID is copied out and the subscription's lock released before closeMu and
        // unsubscribeSub. A failure to drop one subscription is logged and the restore goes on.
        std::shared_lock sg(sub->mu);
        cid = sub->ClientID;
      }
      std::lock_guard cg(s.closeMu);
      if (auto err = s.unsubscribeSub(c, cid, sub, false, false))
        s.log->Errorf("Unable to drop subscription %s of channel %s: %s", sub->Inbox, base::Quote(name), err);
    }
    (void)c->store->Subs->Flush();
  }
  for (auto& [id, cl] : s.clients->getClients()) (void)s.clients->unregister(id);
  if (snap) {
    for (auto& ci : snap->Clients)
      if (auto r = s.clients->registerClient(ci); !r)
        s.log->Errorf("Unable to restore client %s: %s", base::Quote(ci.ID), r.error());
    for (auto& [c, cs] : restored) {
      std::unique_lock sg(c->ss->mu);
      for (auto& ss : cs->Subscriptions) {
        if (!ss.State) continue;
        (void)s.recoverOneSub(c, *ss.State, {}, ss.AcksPending);
        // Keeps the next ID above each restored one. With IDs 3 and 5 it becomes 6; if the
        // snapshot's counter says 9, the line after the loop raises it to 9, so IDs given to
        // subscriptions that have since ended are not reused.
        if (ss.State->ID >= c->nextSubID) c->nextSubID = ss.State->ID + 1;
      }
      if (c->nextSubID < cs->NextSubID) c->nextSubID = cs->NextSubID;
    }
  }
  // Deletion comes last, after the steps that can still fail and call undo.
  for (auto& name : toDelete) s.processDeleteChannel(name);
  return moved;
}

// ---------------------------------------------------------------------------
// The leader's restore service.

Error DivoServer::subToSnapshotRestoreRequests() {
  // One encoding buffer is kept across requests. The callback holds the server weakly, so the
  // subscription does not keep it alive.
  auto buf = std::make_shared<std::string>();
  std::weak_ptr<DivoServer> ws = weak_from_this();
  auto sub = ncsr->Subscribe(fmt::format("{}.{}.>", kSnapPrefix, info.ClusterID), [ws, buf](const rivu::MsgPtr& m) {
    if (auto self = ws.lock()) self->processSnapshotRestoreRequest(m, *buf);
  });
  if (!sub) return sub.error();
  (void)(*sub)->SetPendingLimits(-1, -1);
  // The earlier subscription is dropped after the new one exists, so a failed Subscribe leaves the
  // old one serving.
  if (snapReqSub) (void)snapReqSub->Unsubscribe();
  snapReqSub = *sub;
  return {};
}

// Answers a range request with one reply per message, in sequence order, and stops after the first
// empty reply. The requester then decides where to ask next.
void DivoServer::processSnapshotRestoreRequest(const rivu::MsgPtr& m, std::string& buf) {
  if (m->Data.size() != 16) {
    log->Errorf("Invalid snapshot request, data len=%d", m->Data.size());
    return;
  }
  // A reply subject ending in .sfa asks for markers in the reply field of each answer; without it,
  // a plain publish is used and a missing message is just an empty payload.
  bool sfa = m->Reply.ends_with(".sfa");
  std::string prefix = fmt::format("{}.{}.", kSnapPrefix, info.ClusterID);
  // The channel name is all that follows the prefix, so names containing dots come through whole.
  std::string name = m->Subject.size() > prefix.size() ? m->Subject.substr(prefix.size()) : "";
  auto reply = [&](std::string_view marker, std::string_view payload) {
    return marker.empty() ? ncsr->Publish(m->Reply, payload) : ncsr->PublishRequest(m->Reply, marker, payload);
  };
  ChannelPtr c = channels->getIfNotAboutToBeDeleted(name);
  if (!c) {
    (void)reply(sfa ? "sfa" : "", "");
    return;
  }
  // Both ends are inclusive; a range whose first is above its last gets no reply.
  uint64_t first = getLE64(m->Data.data()), last = getLE64(m->Data.data() + 8);
  for (uint64_t seq = first; seq <= last;) {
    auto msg = c->store->Msgs->Lookup(seq);
    if (!msg) {
      log->Errorf("Snapshot restore request error for channel %s, error looking up message %d: %s", base::Quote(name),
                  seq, msg.error());
      return;
    }
    stores::MsgPtr send = *msg;
    std::string_view marker = sfa ? "sfa" : "";
    // A missing message is answered with the store's first one if that lies at or after seq. Asked
    // for 5..20 with 12..30 stored, the first reply is 12 marked sfa.first and the loop goes on at
    // 13. If the first message lies before seq, the reply is empty but marked sfa.first: a hole.
    // An empty store gives an empty reply marked sfa.
    if (!send && sfa) {
      auto fm = c->store->Msgs->FirstMsg();
      if (!fm) {
        log->Errorf("Snapshot restore request error for channel %s, error looking up first message: %s",
                    base::Quote(name), fm.error());
        return;
      }
      if (*fm) {
        marker = "sfa.first";
        if ((*fm)->Sequence >= seq) send = *fm;
      }
    }
    std::string_view payload;
    if (send) {
      size_t n = send->Size();
      // The first message sizes the buffer exactly; a larger one later grows it with a tenth to
      // spare, 1000 bytes giving 1100, so slowly rising sizes do not reallocate each time.
      if (buf.empty())
        buf.resize(n);
      else if (buf.size() < n)
        buf.resize(static_cast<size_t>(static_cast<double>(n) * 1.1));
      send->MarshalTo(std::span<char>(buf.data(), n));
      payload = std::string_view(buf.data(), n);
    }
    if (auto err = reply(marker, payload)) {
      log->Errorf("Snapshot restore request error for channel %s, unable to send response for seq %d: %s",
                  base::Quote(name), seq, err);
      return;
    }
    if (!send) return;
    // Continues after the message actually sent, which may lie well past seq when the first
    // available one was used.
    seq = send->Sequence + 1;
    if (shutdownCh.Closed()) return;
  }
}

// ---------------------------------------------------------------------------
// Fetching messages from the leader.

namespace {

// The requesting side of the restore service, bound to one channel's request subject.
struct Fetcher {
  DivoServer* s;
  ConnPtr conn;
  std::string subject;

  // Asks for first..last, both included, in the 16-byte form processSnapshotRestoreRequest reads.
  // It does not wait: the replies arrive on inbox.
  Error send(const std::string& inbox, uint64_t first, uint64_t last) {
    char b[16];
    putLE64(b, first);
    putLE64(b + 8, last);
    return conn->PublishRequest(subject, inbox, std::string_view(b, 16));
  }
  // Takes the next message on sub as the answer, so no replies to an earlier request may be
  // outstanding on that inbox.
  Result<rivu::MsgPtr> fetchOne(const std::string& inbox, const rivu::SubPtr& sub, uint64_t seq) {
    if (auto err = send(inbox, seq, seq)) return base::Unexpected(err);
    return sub->NextMsg(kRestoreReplyWait);
  }
  // Whether the leader answers seq with the message S again.
  Result<bool> hasLeaderSentFirstAvail(uint64_t seq, uint64_t got) {
    // A fresh inbox keeps this answer apart from replies of the running request that may still be
    // queued on the main one.
    std::string inbox = conn->NewInbox() + ".sfa";
    auto sub = conn->SubscribeSync(inbox);
    if (!sub) return base::Unexpected(sub.error());
    auto r = fetchOne(inbox, *sub, seq);
    (void)(*sub)->Unsubscribe();
    if (!r) return base::Unexpected(r.error());
    if ((*r)->Data.empty()) return false;
    pb::MsgProto m;
    if (auto err = m.Unmarshal((*r)->Data)) return base::Unexpected(err);
    return m.Sequence == got;
  }
  // The first sequence in low..high the leader has, high + 1 when none.
  Result<uint64_t> findFirstAvail(const std::string& inbox, const rivu::SubPtr& sub, uint64_t low, uint64_t high) {
    // Asks for high first: if that is missing, nothing in the range is taken to be available. The
    // halving below relies on the missing sequences coming before the present ones.
    auto r = fetchOne(inbox, sub, high);
    if (!r) return base::Unexpected(r.error());
    if ((*r)->Data.empty()) return high + 1;
    while (low <= high) {
      // With 11..20 searched and 11..14 missing: 15 is there, so high is 14; then 12, 13 and 14
      // are missing, low reaches 15 and is returned.
      uint64_t mid = low + (high - low) / 2;
      auto q = fetchOne(inbox, sub, mid);
      if (!q) return base::Unexpected(q.error());
      if (!(*q)->Data.empty()) {
        // Stops mid - 1 from wrapping round to the largest value.
        if (mid == 0) break;
        high = mid - 1;
      } else {
        low = mid + 1;
      }
    }
    return low;
  }
};

}  // namespace

// Brings the store up to last from the leader and keeps c->firstSeq at the first sequence known to
// be available. Returning no error means the range was handled, not that each sequence exists:
// those the leader lacks are skipped by moving firstSeq.
Error DivoServer::restoreMsgsFromSnapshot(const ChannelPtr& c, uint64_t first, uint64_t last, bool fromApply) {
  auto& ms = *c->store->Msgs;
  auto L = ms.LastSequence();
  if (!L) return L.error();
  uint64_t start = fromApply ? *L + 1 : first;
  // The store must stay without gaps. With first 10 and a last stored message of 14, fetching
  // starts at 15; with a last one of 4, storing 10 would leave 5..9 open, so the store is emptied
  // first.
  if (*L + 1 >= start) {
    start = *L + 1;
  } else if (*L != 0) {
    if (auto err = ms.Empty()) return err;
  }
  start = std::max(start, c->firstSeq.load());
  if (last < start) return {};
  if (testRestoreMsgsFault)
    if (auto err = testRestoreMsgsFault(c->name)) return err;

  Fetcher f{this, ncsr, fmt::format("{}.{}.{}", kSnapPrefix, info.ClusterID, c->name)};
  std::string inbox = ncsr->NewInbox() + ".sfa";
  auto sub = ncsr->SubscribeSync(inbox);
  if (!sub) return sub.error();
  // Drops the inbox on each way out of the function, including the early error returns.
  struct Unsub {
    rivu::SubPtr s;
    ~Unsub() { (void)s->Unsubscribe(); }
  } unsub{*sub};
  (void)(*sub)->SetPendingLimits(-1, -1);

  // seq is the next sequence expected, reqStart the one at which the next request is due, and
  // reqEnd the end of the latest request. stored tells whether messages were stored since the
  // store was last emptied here.
  uint64_t seq = start, reqStart = start, reqEnd = 0;
  bool stored = false;
  int empties = 0;
  while (seq <= last) {
    if (seq == reqStart) {
      // Asking in spans bounds the replies on their way. With a span of 100, 1..250 is asked as
      // 1..100, 101..200 and 201..250, each when seq reaches its start. After the last span
      // reqStart stays behind seq, so nothing more is asked.
      reqEnd = std::min(last, reqStart + kRestoreRequestSpan - 1);
      if (auto err = f.send(inbox, reqStart, reqEnd)) return err;
      if (reqEnd != last) reqStart = reqEnd + 1;
    }
    auto r = (*sub)->NextMsg(kRestoreReplyWait);
    if (!r) return r.error();
    const auto& reply = *r;
    if (!reply->Data.empty()) {
      auto m = std::make_shared<pb::MsgProto>();
      if (auto err = m->Unmarshal(reply->Data))
        return Error::New(fmt::format("error decoding message: {}", err.Text()));
      if (m->Sequence != seq) {
        // A different sequence without the .first marker might be a lost reply, not the leader's
        // first message. Asking again settles it: if the leader gives the same message for seq,
        // the jump is real; otherwise the restore fails.
        if (!reply->Reply.ends_with(".first") && reqEnd >= seq) {
          auto again = f.hasLeaderSentFirstAvail(seq, m->Sequence);
          if (!again || !*again)
            return Error::New(fmt::format("expected to restore message {}, got {} (err={})", seq, m->Sequence,
                                          again ? "<nil>" : again.error().Text()));
        }
        // The leader has nothing from seq up to this message, so what is stored below it goes as
        // well, to avoid a gap.
        if (auto err = ms.Empty()) return err;
        // The leader's first message lies beyond the snapshot: nothing in the range is left to
        // fetch, and the channel starts at last + 1.
        if (m->Sequence > last) {
          c->firstSeq.store(last + 1);
          break;
        }
        c->firstSeq.store(m->Sequence);
        seq = m->Sequence;
        // If 1..100 was asked and 150 came, the leader has ended that request, so the next one
        // starts at 151. If 40 came, the same request goes on with 41..100 and reqStart stays.
        if (reqEnd < m->Sequence) reqStart = m->Sequence + 1;
      }
      if (auto st = ms.Store(m); !st) return st.error();
      stored = true;
      empties = 0;
    } else {
      // A hole ends the run of stored messages, which must not stay in front of it. Further empty
      // replies find nothing new stored and skip this step.
      if (seq == start || stored) {
        if (auto err = ms.Empty()) return err;
        stored = false;
      }
      c->firstSeq.store(seq + 1);
      // The bare marker means the leader has no message at all for this channel, so asking further
      // is pointless.
      if (reply->Reply == "sfa") break;
      // One request per missing sequence is slow over a long hole; after ten empty replies in a
      // row the end of the hole is searched by halving.
      if (++empties == 10) {
        auto a = f.findFirstAvail(inbox, *sub, seq + 1, last);
        if (!a) return a.error();
        if (*a > last) {
          c->firstSeq.store(last + 1);
          break;
        }
        // The sequences below A are missing too: the first sequence moves
        // past them, as it does for each empty reply.
        c->firstSeq.store(*a);
        // One below A, because reqStart and seq are both raised by one next. With A at 500, seq is
        // 499 here and both reach 500, which triggers a new request.
        seq = *a - 1;
        empties = 0;
      }
      // The leader stops at an empty reply, so the rest of the range has to be asked for again.
      reqStart = seq + 1;
    }
    ++seq;
    if (shutdownCh.Closed()) return ErrServerShuttingDown;
  }
  return ms.Flush();
}

}  // namespace torvan::broker::server::divo::server
