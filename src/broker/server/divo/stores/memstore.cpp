/*
 * Keeps a channel's messages in a deque, oldest first, and updates the first and last sequence,
 * the count and the byte total under the same exclusive lock. Store appends and then trims from
 * the front while a limit is exceeded; the age timer trims through the same removeFirstMsg. The
 * timer's callback takes the lock itself, so a generation number and a wait group settle who gives
 * back its count when Empty or Close stops it.
 */
#include "broker/server/divo/stores/memstore.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::stores {

// ---- MemoryStore ----

Result<std::shared_ptr<MemoryStore>> MemoryStore::New(LoggerPtr log, const StoreLimits* limits) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<MemoryStore> s(new MemoryStore());
  if (Error err = s->init(std::string(TypeMemory), std::move(log), limits)) return base::Unexpected(err);
  return s;
}

Result<ChannelPtr> MemoryStore::CreateChannel(const std::string& channel) {
  // Held from the checks to the insertion, so two callers cannot both create one name or both take
  // the last free slot.
  std::unique_lock g(mu);
  if (channels.contains(channel)) return base::Unexpected(AlreadyExistsError);
  if (limits.MaxChannels > 0 && static_cast<int64_t>(channels.size()) >= limits.MaxChannels)
    return base::Unexpected(TooManyChannelsError);
  const ChannelLimits cl = getChannelLimits(channel);
  auto c = std::make_shared<Channel>();
  c->Msgs = std::make_shared<MemoryMsgStore>(channel, log, cl);
  c->Subs = std::make_shared<MemorySubStore>(log, cl);
  channels.emplace(channel, c);
  return c;
}

// ---- MemoryMsgStore ----

MemoryMsgStore::MemoryMsgStore(std::string s, LoggerPtr l, const MsgStoreLimits& lim) {
  init(std::move(s), std::move(l), lim);
}

MemoryMsgStore::~MemoryMsgStore() {
  // A callback still due holds only a weak reference and finds the store gone.
  if (ageTimer) ageTimer.Stop();
}

Result<uint64_t> MemoryMsgStore::Store(MsgPtr m) {
  if (!m) return uint64_t{0};
  std::unique_lock g(mu);
  const uint64_t seq = m->Sequence;
  // A sequence at or below the last is reported as stored but changes nothing, even if that
  // message was dropped since.
  if (seq <= last) return seq;
  if (msgs.empty()) first = seq;  // the first message, or the first after everything expired
  last = seq;
  totalCount++;
  const uint64_t size = m->Size();
  totalBytes += size;
  // Read before m is moved: the braces below evaluate left to right and would find it empty.
  const int64_t timestamp = m->Timestamp;
  msgs.push_back(Entry{std::move(m), seq, timestamp, size});
  if (limits.MaxAge > base::Duration::zero() && !ageTimer) armAgeTimer(msgExpireIn(timestamp));
  if (limits.MaxMsgs > 0 || limits.MaxBytes > 0) {
    // Never drops the newest message: a single message above the byte limit stays.
    while (totalCount > 1 && ((limits.MaxMsgs > 0 && totalCount > limits.MaxMsgs) ||
                              (limits.MaxBytes > 0 && totalBytes > static_cast<uint64_t>(limits.MaxBytes)))) {
      removeFirstMsg();
      // Warns once until Empty clears the flag. One message is already gone here, so with MaxMsgs
      // 2 the third message logs msgs=2/2.
      if (!hitLimit) {
        hitLimit = true;
        logger::Warnf(log.get(),
                      "Reached limits for store %s (msgs=%d/%d bytes=%s/%s), dropping old messages to make "
                      "room for new ones",
                      base::Quote(subject), totalCount, limits.MaxMsgs,
                      util::FriendlyBytes(static_cast<int64_t>(totalBytes)), util::FriendlyBytes(limits.MaxBytes));
      }
    }
  }
  return last;
}

void MemoryMsgStore::removeFirstMsg() {
  totalBytes -= msgs.front().size;
  totalCount--;
  msgs.pop_front();
  // An emptied store keeps last and sets first to last + 1, which tells it from one that never
  // held a message.
  first = msgs.empty() ? last + 1 : msgs.front().seq;
}

MsgPtr MemoryMsgStore::lookup(uint64_t seq) const {
  if (msgs.empty() || seq < first || seq > last) return nullptr;
  // Consecutive sequences: direct index. Otherwise (gaps) a binary search.
  const uint64_t idx = seq - first;
  // With 2, 5 and 9 stored, sequence 3 gives index 1, which holds 5; the comparison rejects it and
  // the search finds nothing.
  if (idx < msgs.size() && msgs[idx].seq == seq) return msgs[idx].msg;
  auto it = std::lower_bound(msgs.begin(), msgs.end(), seq, [](const Entry& e, uint64_t s) { return e.seq < s; });
  if (it != msgs.end() && it->seq == seq) return it->msg;
  return nullptr;
}

Result<MsgPtr> MemoryMsgStore::Lookup(uint64_t seq) {
  std::shared_lock g(mu);
  return lookup(seq);
}

Result<MsgPtr> MemoryMsgStore::FirstMsg() {
  std::shared_lock g(mu);
  return msgs.empty() ? MsgPtr() : msgs.front().msg;
}

Result<MsgPtr> MemoryMsgStore::LastMsg() {
  std::shared_lock g(mu);
  return msgs.empty() ? MsgPtr() : msgs.back().msg;
}

Result<uint64_t> MemoryMsgStore::GetSequenceFromTimestamp(int64_t t) {
  std::shared_lock g(mu);
  if (first == 0) return uint64_t{0};
  if (msgs.empty()) return last + 1;
  if (msgs.front().timestamp >= t) return first;
  if (msgs.back().timestamp == t) return last;
  if (msgs.back().timestamp < t) return last + 1;
  // Timestamps of a channel never decrease.
  auto it = std::partition_point(msgs.begin(), msgs.end(), [t](const Entry& e) { return e.timestamp < t; });
  return it == msgs.end() ? last + 1 : it->seq;
}

Error MemoryMsgStore::Empty() {
  std::unique_lock g(mu);
  stopAgeTimer();
  // With last back at 0, Store accepts sequence 1 again instead of taking it for a repeat.
  first = last = 0;
  totalCount = 0;
  totalBytes = 0;
  hitLimit = false;
  // The swap releases the deque's memory, which clear() may keep.
  std::deque<Entry>().swap(msgs);
  return {};
}

Error MemoryMsgStore::Close() {
  std::unique_lock g(mu);
  if (closed) return {};
  closed = true;
  stopAgeTimer();
  // The callback needs mu to reach wg.Done, so waiting with the lock held would deadlock.
  g.unlock();
  // An expiry already under way ends first.
  wg.Wait();
  return {};
}

bool MemoryMsgStore::hasAgeTimer() const {
  std::shared_lock g(mu);
  return static_cast<bool>(ageTimer);
}

void MemoryMsgStore::armAgeTimer(int64_t in) {
  std::weak_ptr<MemoryMsgStore> self = weak_from_this();
  if (self.expired()) return;  // not owned by a shared_ptr: no timer can reach it
  const uint64_t gen = ++timerGen;
  wg.Add(1);
  ageTimer = base::AfterFunc(std::chrono::nanoseconds(in), [self, gen] {
    if (auto s = self.lock()) s->expireMsgs(gen);
  });
}

void MemoryMsgStore::stopAgeTimer() {
  if (ageTimer) {
    // A stop that keeps the timer from firing takes its count; a callback
    // already on its way finds the generation changed and takes it itself.
    if (ageTimer.Stop()) wg.Done();
    ageTimer = base::Timer();
  }
  ++timerGen;
}

void MemoryMsgStore::expireMsgs(uint64_t gen) {
  std::unique_lock g(mu);
  if (closed || gen != timerGen) {
    wg.Done();
    return;
  }
  // Read once for both the loop and the delay: what survives the loop is younger than maxAge, so
  // the delay is above zero.
  const int64_t now = nowNanos();
  const int64_t maxAge = limits.MaxAge.count();
  while (!msgs.empty() && now - msgs.front().timestamp >= maxAge) removeFirstMsg();
  if (msgs.empty()) {
    // Clearing the timer lets the next Store arm a new one.
    ageTimer = base::Timer();
    ++timerGen;
    wg.Done();
    return;
  }
  // Re-arms the same timer: the count it holds carries over.
  const int64_t age = now - msgs.front().timestamp;
  // With a limit of 400 ms and an oldest message aged 350 ms, it fires in 50 ms. The generation is
  // unchanged, so that callback is accepted.
  ageTimer.Reset(std::chrono::nanoseconds(maxAge - age));
}

}  // namespace torvan::broker::server::divo::stores
