// The publish pipeline: request checks, the IO loop (store, flush, deliver,
// acknowledge in batches) and client pings.
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/text.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/util/sublist.h"

namespace torvan::broker::server::divo::server {

namespace {
// Carries the age of a wall-clock stamp over to the steady clock: a stamp five seconds old becomes
// Now() minus five seconds.
base::TimePoint steadyOf(int64_t wallNanos) {
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
  return base::Now() - std::chrono::nanoseconds(now - wallNanos);
}
}  // namespace

// Blocks while the channel is full, until there is room or the IO loop is told to quit; false
// means the item was not queued.
bool DivoServer::queueIOItem(IOItem it) {
  base::Chan<IOItem>::SendCase send(ioChannel, std::move(it));
  base::Chan<base::Unit>::RecvCase quit(ioChannelQuit);
  return base::Select({&send, &quit}, {}) == 0 && send.ok;
}

// The order matters: the wait group is raised and the channel made before the loop's thread can
// use them, and the ready signal holds the caller until the loop is about to take items.
void DivoServer::startIOLoop() {
  ioChannelWG.Add(1);
  ioChannel = base::MakeChan<IOItem>(kIOChannelSize);
  ioRunning = true;
  auto ready = base::MakeChan<base::Unit>(1);
  auto self = shared_from_this();
  base::Go([self, ready] { self->ioLoop(ready); });
  ready.Recv();
}

void DivoServer::sendPublishErr(const std::string& reply, const std::string& guid, const Error& err) {
  pb::PubAck pa;
  pa.Guid = guid;
  pa.Error = err.Text();
  (void)ncs->Publish(reply, pa.Marshal());
}

void DivoServer::logErrAndSendPublishErr(const IOItem& it, const Error& err) {
  log->Errorf("[Client:%s] Error processing message for subject %s: %s", it->pm.ClientID,
              base::Quote(it->m->Subject), err);
  sendPublishErr(it->m->Reply, it->pm.Guid, err);
}

void DivoServer::ackPublisher(const IOItem& it) {
  it->pa.Guid = it->pm.Guid;
  size_t n = it->pa.Size();
  // The buffer is kept between calls and grown with about a tenth to spare, so 100 bytes reserve
  // about 110. It has no lock, which works because only the IO loop acknowledges. Just the first n
  // bytes are sent, as the rest may be left from an earlier, longer one.
  if (tmpBuf.size() < n) tmpBuf.resize(static_cast<size_t>(static_cast<float>(n) * 1.1f));
  it->pa.MarshalTo(std::span<char>(tmpBuf.data(), n));
  if (trace)
    log->Tracef("[Client:%s] Acking Publisher subj=%s guid=%s", it->pm.ClientID, it->pm.Subject, it->pm.Guid);
  (void)ncs->Publish(it->m->Reply, std::string_view(tmpBuf.data(), n));
}

void DivoServer::processClientPublish(const rivu::MsgPtr& m) {
  auto it = std::make_shared<ioPendingMsg>();
  it->m = m;
  if (Error err = it->pm.Unmarshal(m->Data)) {
    spb::CtrlMsg ctrl;
    // Data that decodes as a control message instead is dropped without a log line or an answer;
    // only what fits neither type is refused.
    if (!ctrl.Unmarshal(m->Data)) return;
    log->Errorf("Unable to unmarshal PubMsg: %s", err);
    sendPublishErr(m->Reply, it->pm.Guid, ErrInvalidPubReq);
    return;
  }
  // Counted before the checks below, so refused publishes are part of the incoming totals too.
  stats.inMsgs.fetch_add(1);
  stats.inBytes.fetch_add(static_cast<int64_t>(it->pm.Data.size()));
  if (it->pm.Guid.empty() || !util::IsChannelNameValid(it->pm.Subject, false)) {
    log->Errorf("Received invalid client publish message %s", it->pm.String());
    sendPublishErr(m->Reply, it->pm.Guid, ErrInvalidPubReq);
    return;
  }
  if (debug)
    log->Tracef("[Client:%s] Received message from publisher subj=%s guid=%s", it->pm.ClientID, it->pm.Subject,
                it->pm.Guid);
  // Comes after the cheap guid and subject checks, so a malformed publish does not spend the
  // one-second limit that the partitioned check is given.
  bool valid = opts.Partitioning ? clients->isValidWithTimeout(it->pm.ClientID, it->pm.ConnID, 1s)
                                 : clients->isValid(it->pm.ClientID, it->pm.ConnID);
  if (!valid) {
    log->Errorf("Received invalid client publish message %s", it->pm.String());
    sendPublishErr(m->Reply, it->pm.Guid, ErrInvalidPubReq);
    return;
  }
  queueIOItem(std::move(it));
}

// Waits for one item, drains more up to the batch size, then stores, flushes, delivers and
// acknowledges them together. An acknowledgement therefore goes out only after the flush of its
// channel, and one flush serves all publishes of the batch to that channel.
void DivoServer::ioLoop(base::Chan<base::Unit> ready) {
  const size_t batchSize = static_cast<size_t>(std::max(1, opts.IOBatchSize));
  const auto sleep = std::chrono::microseconds(opts.IOSleepTime);
  std::vector<IOItem> pending;
  pending.reserve(batchSize);
  std::vector<IOItem> acks;
  acks.reserve(kIOChannelSize);
  std::vector<ChannelPtr> touched;
  touched.reserve(64);
  std::set<channel*> touchedSet;
  // The channels whose store failed a write in this batch, with the error,
  // and the last sequence each still holds.
  std::map<channel*, Error> failed;
  std::map<channel*, uint64_t> storedUpTo;
  // Whether a recent batch met a failed write (one log line per spell).
  bool storeFailing = false;

  // Tells the requester that the loop is parked and stays so until it reports done or the server
  // quits. Publishes already collected for the batch are not stored until then.
  auto servePause = [&](const IOItem& it) {
    (void)it->sc.TrySend(base::Unit{});
    base::Chan<base::Unit>::RecvCase done(it->sdc);
    base::Chan<base::Unit>::RecvCase quit(ioChannelQuit);
    (void)base::Select({&done, &quit}, {});
  };

  ready.Send(base::Unit{});
  for (;;) {
    IOItem first;
    {
      base::Chan<IOItem>::RecvCase item(ioChannel);
      base::Chan<base::Unit>::RecvCase quit(ioChannelQuit);
      int r = base::Select({&item, &quit}, {});
      if (r != 0 || !item.ok) break;
      first = std::move(*item.value);
    }
    if (first->dc) {
      handleChannelDelete(first->c);
      continue;
    }
    if (first->sc) {
      servePause(first);
      continue;
    }
    pending.push_back(std::move(first));
    size_t room = batchSize - 1;
    // A deletion met while draining ends the drain and runs after the batch, so publishes queued
    // ahead of it are stored and answered first, and later ones wait for the next round.
    IOItem heldDelete;
    while (room > 0 && !heldDelete) {
      size_t n = ioChannel.Len();
      if (n == 0) {
        if (sleep <= std::chrono::microseconds::zero()) break;
        // An empty channel gets one short sleep to let more publishes arrive; if it is still
        // empty, the batch goes ahead as it is.
        base::SleepFor(sleep);
        n = ioChannel.Len();
        if (n == 0) break;
      }
      size_t take = std::min(n, room);
      size_t taken = 0;
      for (; taken < take; ++taken) {
        auto r = ioChannel.TryRecv();
        if (!r.ok() || !r.value) break;
        IOItem it = std::move(*r.value);
        if (it->dc) {
          heldDelete = std::move(it);
          ++taken;
          break;
        }
        if (it->sc) {
          servePause(it);
          continue;
        }
        pending.push_back(std::move(it));
      }
      // Pauses and a held deletion count as taken as well, so they use up room without adding to
      // pending.
      room -= std::min(room, taken);
      if (taken == 0) break;
    }

    if (isClustered) {
      // The leader replicates; the apply stores on every node.
      auto waits = replicate(pending);
      // Nothing was replicated, so every publish is refused here; acks and touched stay empty and
      // the steps below have nothing to do.
      if (!waits) {
        for (auto& it : pending) logErrAndSendPublishErr(it, waits.error());
      } else {
        for (auto& [c, w] : *waits) {
          rft::ApplyResult r;
          Error err = waitReplicated(w, &r);
          if (!err && r.result.has_value())
            if (auto* e = std::any_cast<Error>(&r.result)) err = *e;  // the apply's flush
          if (err) {
            auto last = c->store->Msgs->LastSequence();
            if (!last)
              endProcess(*log, fmt::format("error during message replication ({}), unable to get store last sequence: {}",
                                           err.Text(), last.error().Text()));
            // Numbering resumes after what the store really holds. The 0 in storedUpTo makes the
            // acknowledgement loop refuse all of this channel's numbered publishes in the batch.
            c->nextSequence = *last + 1;
            failed[c.get()] = err;
            storedUpTo[c.get()] = 0;
          }
          if (touchedSet.insert(c.get()).second) touched.push_back(c);
        }
        for (auto& it : pending) acks.push_back(it);
      }
    }
    // Store, in list order.
    for (auto& it : pending) {
      if (isClustered) break;
      auto c = lookupOrCreateChannel(it->pm.Subject);
      if (!c) {
        logErrAndSendPublishErr(it, c.error());
        continue;
      }
      // The payload is not needed again: the acknowledgement and an error
      // name the publish by its other fields.
      auto msg = (*c)->pubMsgToMsgProto(std::move(it->pm), (*c)->nextSequence);
      auto stored = (*c)->store->Msgs->Store(std::move(msg));
      if (!stored) {
        // Answered here and kept out of acks, so the publisher gets a single answer.
        logErrAndSendPublishErr(it, stored.error());
        // A write error may also have cost the messages of this batch still
        // in the store's buffer: they are checked below.
        failed[c->get()] = stored.error();
        if (touchedSet.insert(c->get()).second) touched.push_back(*c);
        continue;
      }
      it->c = *c;
      // The number is used up only by a successful Store, so a failure leaves no gap: if 8 fails,
      // the next publish is tried as 8.
      it->seq = (*c)->nextSequence++;
      acks.push_back(it);
      if (touchedSet.insert(c->get()).second) touched.push_back(*c);
    }
    for (auto& c : touched) {
      if (!isClustered)
        if (auto err = c->store->Msgs->Flush())
          failed[c.get()] = Error::New(fmt::format("unable to flush msg store: {}", err.Text()));
      if (auto f = failed.find(c.get()); f != failed.end() && !isClustered) {
        // A failed write (a full disk, an I/O error) is not the end of the
        // process: the store has cut back to its last complete message, the
        // publishes it could not keep fail with the error, the channel's
        // next sequence follows what is stored, and later publishes are
        // tried again.
        auto last = c->store->Msgs->LastSequence();
        storedUpTo[c.get()] = last ? *last : 0;
        // If the batch took 8, 9 and 10 but the store ends at 8, the next sequence goes from 11
        // back to 9; publish 8 is still acknowledged, while 9 and 10 get the error. With the last
        // sequence unreadable, all of them fail.
        if (last && *last + 1 < c->nextSequence) c->nextSequence = *last + 1;
        if (!std::exchange(storeFailing, true))
          log->Errorf("Message store of channel %s failed, publishes fail until a write succeeds: %s",
                      base::Quote(c->name), f->second);
      }
      // Unclustered, delivery runs even after a failed write, for the messages the store kept;
      // clustered, a failed channel is left out of this round.
      if (!failed.contains(c.get()) || !isClustered) processMsg(c);
      if (auto err = c->store->Subs->Flush()) {
        // Delivery went out; what the store missed of it costs at most a
        // redelivery.
        log->Errorf("unable to flush sub store of channel %s: %s", base::Quote(c->name), err);
      }
      std::unique_lock g(channels->mu);
      if (c->activity) c->activity->last = steadyOf(c->lTimestamp.load());
    }
    if (failed.empty() && std::exchange(storeFailing, false)) log->Noticef("Message store writes succeed again");
    for (auto& it : acks) {
      if (auto f = failed.find(it->c.get()); f != failed.end() && it->seq > storedUpTo[it->c.get()]) {
        logErrAndSendPublishErr(it, f->second);
        continue;
      }
      ackPublisher(it);
    }
    // The maps are keyed by raw channel pointers and must not outlive the batch: after a deletion,
    // a new channel could get the same address.
    failed.clear();
    storedUpTo.clear();
    acks.clear();
    pending.clear();
    touched.clear();
    touchedSet.clear();
    if (heldDelete) handleChannelDelete(heldDelete->c);
  }
  ioChannelWG.Done();
}

void DivoServer::processClientPings(const rivu::MsgPtr& m) {
  if (m->Data.empty()) return;
  pb::Ping ping;
  // An empty or unreadable ping gets no answer at all.
  if (ping.Unmarshal(m->Data)) return;
  if (pingResponseOKBytes.empty() && pingResponseInvalidClientBytes.empty()) {
    pb::PingResponse bad;
    bad.Error = "client has been replaced or is no longer registered";
    pingResponseInvalidClientBytes = bad.Marshal();
  }
  // Looked up by connection ID, so a ping with an ID that is no longer registered gets the error
  // even if the same client has a newer connection.
  ClientPtr c = clients->lookupByConnID(ping.ConnID);
  std::string_view answer;
  if (c) {
    bool failing;
    {
      std::shared_lock g(c->mu);
      failing = c->fhb > 0;
    }
    // With failed heartbeats on record, the timer is cut to 1 ms so that the next heartbeat is due
    // almost at once. The exclusive lock is taken only in this case; the usual ping needs just the
    // shared one.
    if (failing) {
      std::unique_lock g(c->mu);
      if (c->hbt) c->hbt.Reset(1ms);
    }
    answer = pingResponseOKBytes;  // the empty response encodes to nothing
  } else {
    answer = pingResponseInvalidClientBytes;
  }
  (void)ncp->Publish(m->Reply, answer);
}

}  // namespace torvan::broker::server::divo::server
