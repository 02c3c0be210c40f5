/*
 * Exercises the memory store through its store interface: lookups, limits, expiry, sequence gaps,
 * channels and subscriptions, and then the generic store's closing and expiry-delay rules through
 * small test classes. Most message tests build a Fixture, which holds a store with adjusted
 * default limits, one channel named foo and a recorder for the log lines. Tests of expiry use
 * short age limits or stamps in the past and poll for the effect. The last test runs readers
 * against a writer while messages expire.
 */
#include "broker/server/divo/stores/memstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/stores/filestore_testutil.h"
#include "broker/server/vuzivo/logger/interface.h"

namespace torvan::broker::server::divo::stores {
namespace {

using namespace std::chrono_literals;

using testutil::Recorder;

// A stamp of 0 means the current time, so tests that need fixed stamps use values above 0.
MsgPtr msg(uint64_t seq, int64_t ts = 0, std::string data = "hello") {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "foo";
  m->Data = std::move(data);
  m->Timestamp = ts ? ts : nowNanos();
  return m;
}

// Polls `cond` every millisecond for up to 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (auto deadline = base::Now() + 10s; base::Now() < deadline; base::SleepFor(1ms))
    if (cond()) return true;
  // One more try after the deadline, in case the condition came true during the last sleep.
  return cond();
}

struct Fixture {
  explicit Fixture(std::function<void(StoreLimits&)> set = {}) {
    // Works on a clone, so a test's changes stay out of the defaults.
    StoreLimits l = DefaultStoreLimits().Clone();
    if (set) set(l);
    store = NewMemoryStore(rec, &l).value();
    ch = store->CreateChannel("foo").value();
    // CreateChannel puts a MemoryMsgStore here, so the static cast holds; the concrete type gives
    // the tests hasAgeTimer.
    ms = std::static_pointer_cast<MemoryMsgStore>(ch->Msgs);
  }
  ~Fixture() { (void)store->Close(); }
  // Initialised before the constructor's body runs, so it is ready when the body passes it on as
  // the logger.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<MemoryStore> store;
  ChannelPtr ch;
  std::shared_ptr<MemoryMsgStore> ms;

  FirstAndLast fl() { return ms->FirstAndLastSequence().value(); }
  MsgStoreState state() { return ms->State().value(); }
};

TEST(MemoryMsgStore, StoreLookupAndRepeatedSequence) {
  Fixture f;
  EXPECT_EQ(f.fl(), (FirstAndLast{0, 0}));
  EXPECT_EQ(f.ms->FirstMsg().value(), nullptr);
  MsgPtr one = msg(1), two = msg(2);
  EXPECT_EQ(f.ms->Store(one).value(), 1u);
  EXPECT_EQ(f.ms->Store(two).value(), 2u);
  EXPECT_EQ(f.ms->Store(msg(2, 0, "another")).value(), 2u);  // ignored
  EXPECT_EQ(f.ms->Store(msg(1)).value(), 1u);
  EXPECT_EQ(f.ms->Lookup(1).value(), one);  // the very record stored
  EXPECT_EQ(f.ms->Lookup(2).value(), two);
  EXPECT_EQ(f.ms->FirstMsg().value(), one);
  EXPECT_EQ(f.ms->LastMsg().value(), two);
  // 0 lies below the first sequence, 3 and 100 above the last. A miss is a successful result
  // holding null, not an error.
  for (uint64_t outside : {0u, 3u, 100u}) {
    auto r = f.ms->Lookup(outside);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr) << outside;
  }
  // The two ignored repeats add nothing to the count or the bytes.
  EXPECT_EQ(f.state(), (MsgStoreState{2, one->Size() + two->Size()}));
  EXPECT_EQ(f.ms->FirstSequence().value(), 1u);
  EXPECT_EQ(f.ms->LastSequence().value(), 2u);
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(f.ms->Flush());
}

TEST(MemoryMsgStore, CountLimitDropsOldestAndWarnsOnce) {
  Fixture f([](StoreLimits& l) {
    l.MaxMsgs = 2;
    // Zero switches the byte limit off, leaving the count as the only reason to drop.
    l.MaxBytes = 0;
  });
  // Storing 3 drops 1 and logs the warning; storing 4 drops 2 silently.
  for (uint64_t s = 1; s <= 4; s++) ASSERT_EQ(f.ms->Store(msg(s)).value(), s);
  EXPECT_EQ(f.fl(), (FirstAndLast{3, 4}));
  EXPECT_EQ(f.ms->Lookup(2).value(), nullptr);
  // Relies on messages 3 and 4 encoding to the same size as message 1, as their data and subject
  // are equal.
  const uint64_t two = msg(1)->Size() * 2;
  EXPECT_EQ(f.state(), (MsgStoreState{2, two}));
  EXPECT_EQ(f.rec->lines(), (std::vector<std::string>{
                                "WRN Reached limits for store \"foo\" (msgs=2/2 bytes=" + std::to_string(two) +
                                " B/0 B), dropping old messages to make room for new ones"}));
}

TEST(MemoryMsgStore, ByteLimitNeverDropsTheNewestMessage) {
  Fixture f([](StoreLimits& l) {
    l.MaxMsgs = 0;
    l.MaxBytes = 10;  // below one message
  });
  MsgPtr big = msg(1, 0, std::string(100, 'x'));
  ASSERT_EQ(f.ms->Store(big).value(), 1u);
  EXPECT_EQ(f.state().count, 1);
  // The trimming loop needs more than one message to run, so a lone message over the limit is
  // neither dropped nor warned about.
  EXPECT_TRUE(f.rec->lines().empty());
  // Two messages now exceed 10 bytes: 1 is dropped, and the loop stops at 2 although that one
  // alone is still too big.
  ASSERT_EQ(f.ms->Store(msg(2, 0, std::string(100, 'y'))).value(), 2u);
  EXPECT_EQ(f.fl(), (FirstAndLast{2, 2}));
  EXPECT_EQ(f.state().count, 1);
  EXPECT_EQ(f.rec->lines().size(), 1u);
}

TEST(MemoryMsgStore, ExpiryOfOldMessagesAndTimerDroppedWhenEmpty) {
  Fixture f([](StoreLimits& l) { l.MaxAge = 1s; });
  // Stored 3 s after its timestamp: the timer is armed with no delay.
  ASSERT_EQ(f.ms->Store(msg(1, nowNanos() - int64_t(3e9))).value(), 1u);
  // Nothing is stored while polling, so only the timer can have removed the message.
  ASSERT_TRUE(eventually([&] { return f.state().count == 0; }));
  EXPECT_TRUE(eventually([&] { return !f.ms->hasAgeTimer(); }));
  EXPECT_EQ(f.fl(), (FirstAndLast{2, 1}));  // first is last + 1 once every message is gone
  EXPECT_EQ(f.ms->GetSequenceFromTimestamp(nowNanos()).value(), 2u);
  EXPECT_EQ(f.state().bytes, 0u);
  // The next message arms a new timer; the store goes on at the next sequence.
  ASSERT_EQ(f.ms->Store(msg(2)).value(), 2u);
  // The expiry cleared the old timer; had it stayed set, Store would not have armed another.
  EXPECT_TRUE(f.ms->hasAgeTimer());
  EXPECT_EQ(f.fl(), (FirstAndLast{2, 2}));
}

TEST(MemoryMsgStore, ExpiryFollowsTheOldestMessage) {
  // Leaves about 350 ms between the two expiries, in which message 2 can be seen alone.
  Fixture f([](StoreLimits& l) { l.MaxAge = 400ms; });
  const int64_t now = nowNanos();
  ASSERT_TRUE(f.ms->Store(msg(1, now - int64_t(350e6))));  // due in about 50 ms
  ASSERT_TRUE(f.ms->Store(msg(2, now)));                    // due in about 400 ms
  // Message 1 is removed by the timer armed for it; the same callback then sets the timer again
  // for message 2.
  ASSERT_TRUE(eventually([&] { return f.state().count < 2; }));
  EXPECT_EQ(f.fl().first, 2u);
  EXPECT_NE(f.ms->Lookup(2).value(), nullptr);
  ASSERT_TRUE(eventually([&] { return f.state().count == 0; }));
  EXPECT_TRUE(eventually([&] { return !f.ms->hasAgeTimer(); }));
}

TEST(MemoryMsgStore, GetSequenceFromTimestamp) {
  Fixture f;
  EXPECT_EQ(f.ms->GetSequenceFromTimestamp(123).value(), 0u);  // never held a message
  // Sequences 1..5 stamped 100, 200, 200, 300, 400.
  const int64_t ts[] = {100, 200, 200, 300, 400};
  for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE(f.ms->Store(msg(s, ts[s - 1])));
  // A time between stamps gives the next later message (150 gives 2, 250 gives 4), 200, shared by
  // 2 and 3, gives 2, and a time after the newest stamp gives last + 1, here 6.
  const std::pair<int64_t, uint64_t> cases[] = {
      {50, 1},  {100, 1}, {150, 2}, {200, 2}, {250, 4},
      {300, 4}, {350, 5}, {400, 5}, {401, 6}, {1000, 6},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(f.ms->GetSequenceFromTimestamp(t).value(), want) << t;
}

TEST(MemoryMsgStore, EmptyRestartsTheChannel) {
  Fixture f([](StoreLimits& l) {
    l.MaxMsgs = 1;
    // Long enough that the timer cannot fire during the test, so only Empty can remove it.
    l.MaxAge = 1h;
  });
  ASSERT_TRUE(f.ms->Store(msg(1)));
  ASSERT_TRUE(f.ms->Store(msg(2)));  // sets hitLimit
  EXPECT_TRUE(f.ms->hasAgeTimer());
  EXPECT_FALSE(f.ms->Empty());
  EXPECT_FALSE(f.ms->hasAgeTimer());
  EXPECT_EQ(f.fl(), (FirstAndLast{0, 0}));
  EXPECT_EQ(f.state(), (MsgStoreState{0, 0}));
  // 0 as in a new store, not last + 1 as after an expiry.
  EXPECT_EQ(f.ms->GetSequenceFromTimestamp(1).value(), 0u);
  // Would be ignored as a repeat if Empty had kept the last sequence.
  ASSERT_EQ(f.ms->Store(msg(1)).value(), 1u);
  EXPECT_EQ(f.fl(), (FirstAndLast{1, 1}));
  ASSERT_TRUE(f.ms->Store(msg(2)));
  EXPECT_EQ(f.rec->lines().size(), 2u);  // hitLimit was cleared by Empty
}

TEST(MemoryMsgStore, GapsAreKeptAndNeverAnswerForAnotherSequence) {
  Fixture f([](StoreLimits& l) {
    l.MaxMsgs = 3;
    l.MaxBytes = 0;
  });
  // The last gap is so wide that code walking it one sequence at a time would stall the test.
  const uint64_t seqs[] = {1, 2, 5, 1000000000000ull};
  int64_t stamp = 0;
  // The stamps become 10, 20, 30 and 40; they start above 0 because msg() replaces 0 with the
  // current time.
  for (uint64_t s : seqs) ASSERT_EQ(f.ms->Store(msg(s, stamp += 10)).value(), s);
  // MaxMsgs 3: sequence 1 went; the first sequence names a stored message.
  EXPECT_EQ(f.fl(), (FirstAndLast{2, 1000000000000ull}));
  EXPECT_EQ(f.state().count, 3);
  // Sequence 1 was dropped and the others fall into gaps. Sequence 3 is the telling case: 3 - 2
  // gives index 1, where 5 is kept, so a lookup by index alone would return the wrong message.
  for (uint64_t s : {1ull, 3ull, 4ull, 6ull, 999999999999ull}) EXPECT_EQ(f.ms->Lookup(s).value(), nullptr) << s;
  for (uint64_t s : {2ull, 5ull, 1000000000000ull}) {
    MsgPtr m = f.ms->Lookup(s).value();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Sequence, s);
  }
  // Stamps: 2 -> 20, 5 -> 30, 10^12 -> 40.
  const std::pair<int64_t, uint64_t> cases[] = {
      {20, 2}, {25, 5}, {30, 5}, {35, 1000000000000ull}, {41, 1000000000001ull}};
  for (const auto& [t, want] : cases) EXPECT_EQ(f.ms->GetSequenceFromTimestamp(t).value(), want) << t;
  ASSERT_TRUE(f.ms->Store(msg(1000000000001ull)));
  EXPECT_EQ(f.fl().first, 5u);  // stepped over the gap at once
}

TEST(MemoryStore, ChannelsLimitsAndErrors) {
  StoreLimits l;
  l.MaxChannels = 2;
  l.MaxMsgs = 10;
  // Matches every channel, so it also sets the limit for names that foo.* does not cover.
  l.AddPerChannel(">", std::make_shared<ChannelLimits>());
  l.PerChannel[">"]->MaxMsgs = 1;
  l.AddPerChannel("foo.*", std::make_shared<ChannelLimits>());
  l.PerChannel["foo.*"]->MaxMsgs = 2;
  auto s = NewMemoryStore(nullptr, &l).value();
  EXPECT_EQ(l.PerChannel["foo.*"]->MaxSubscriptions, 0);  // the caller's record is not built in place
  EXPECT_EQ(s->Name(), "MEMORY");

  EXPECT_FALSE(s->GetChannelLimits("foo.bar"));  // not created: nothing, even though entries match
  ASSERT_TRUE(s->CreateChannel("foo.bar"));
  EXPECT_EQ(s->GetChannelLimits("foo.bar")->MaxMsgs, 2);  // foo.* beats >
  EXPECT_EQ(s->CreateChannel("foo.bar").error(), AlreadyExistsError);
  ASSERT_TRUE(s->CreateChannel("other"));
  EXPECT_EQ(s->GetChannelLimits("other")->MaxMsgs, 1);
  // Two channels exist and MaxChannels is 2.
  EXPECT_EQ(s->CreateChannel("third").error(), TooManyChannelsError);
  EXPECT_EQ(s->CreateChannel("other").error(), AlreadyExistsError);  // checked first

  EXPECT_EQ(s->DeleteChannel("nope"), NotFoundError);
  EXPECT_FALSE(s->DeleteChannel("other"));
  EXPECT_FALSE(s->GetChannelLimits("other"));
  // The same name was refused above; deleting "other" freed its place.
  ASSERT_TRUE(s->CreateChannel("third"));

  StoreLimits later;
  later.AddPerChannel("*.bar", std::make_shared<ChannelLimits>());
  later.PerChannel["*.bar"]->MaxMsgs = 3;
  later.AddPerChannel("foo.>", std::make_shared<ChannelLimits>());
  later.PerChannel["foo.>"]->MaxMsgs = 4;
  // Applies to the existing channel too. The old foo.* entry is not in the new limits, so foo.bar
  // no longer gets its 2.
  EXPECT_FALSE(s->SetLimits(later));
  EXPECT_EQ(s->GetChannelLimits("foo.bar")->MaxMsgs, 4);  // foo.> beats *.bar

  StoreLimits bad;
  // The same check guards a change of limits and the creation of a store, with the same text.
  bad.MaxMsgs = -1;
  EXPECT_EQ(s->SetLimits(bad).Text(), "max messages limit cannot be negative (-1)");
  EXPECT_EQ(NewMemoryStore(nullptr, &bad).error().Text(), "max messages limit cannot be negative (-1)");

  EXPECT_EQ(s->GetExclusiveLock().error(), NotSupportedError);
  // Success with null: nothing is kept in memory across a restart, so there is no state to
  // recover.
  EXPECT_EQ(s->Recover().value(), nullptr);
  EXPECT_FALSE(s->Init(spb::ServerInfo{}));
  spb::ClientInfo ci;
  ci.ID = "me";
  ci.PingInterval = 5;
  ClientPtr c = s->AddClient(ci).value();
  // The returned client is compared through its ClientInfo base, leaving out whatever else it
  // holds.
  EXPECT_EQ(static_cast<const spb::ClientInfo&>(*c), ci);
  EXPECT_FALSE(s->DeleteClient("me"));
  EXPECT_FALSE(s->Close());
  // Closing twice is allowed and reports no error.
  EXPECT_FALSE(s->Close());
}

TEST(MemoryStore, DefaultLimitsWhenNoneGiven) {
  auto s = NewMemoryStore(nullptr).value();
  ASSERT_TRUE(s->CreateChannel("a"));
  // Without an entry for the channel, the global part of the defaults applies.
  EXPECT_EQ(*s->GetChannelLimits("a"), DefaultStoreLimits().Global());
}

TEST(MemorySubStore, IdsGrowAndAreNeverReused) {
  StoreLimits l;
  l.MaxSubscriptions = 2;
  auto s = NewMemoryStore(nullptr, &l).value();
  ChannelPtr c = s->CreateChannel("foo").value();
  spb::SubState a, b, x, d;
  ASSERT_FALSE(c->Subs->CreateSub(a));
  ASSERT_FALSE(c->Subs->CreateSub(b));
  EXPECT_EQ(a.ID, 1u);
  EXPECT_EQ(b.ID, 2u);
  EXPECT_EQ(c->Subs->CreateSub(x), TooManySubscriptionsError);
  // A refused subscription keeps its ID at 0.
  EXPECT_EQ(x.ID, 0u);
  ASSERT_FALSE(c->Subs->DeleteSub(1));
  ASSERT_FALSE(c->Subs->DeleteSub(1));  // absent: no error
  // The deletion made room under the limit of 2, but the freed ID 1 is not given out again.
  ASSERT_FALSE(c->Subs->CreateSub(d));
  EXPECT_EQ(d.ID, 3u);
  // No message 10 was ever stored; the subscription store accepts the sequence all the same.
  EXPECT_FALSE(c->Subs->AddSeqPending(3, 10));
  EXPECT_FALSE(c->Subs->AckSeqPending(3, 10));
  EXPECT_FALSE(c->Subs->UpdateSub(d));
  EXPECT_FALSE(c->Subs->Flush());
}

// Stores whose Close fails, to show DeleteChannel keeps such a channel and
// Close reports the first failure but closes every channel.
class FailingMsgs : public genericMsgStore {
 public:
  // The counter belongs to the test and must outlive the store, which may be closed late.
  explicit FailingMsgs(Error e, int* closes) : err_(std::move(e)), closes_(closes) {}
  Error Close() override {
    // Counts attempts, failed ones included.
    ++*closes_;
    return err_;
  }

 private:
  Error err_;
  int* closes_;
};

class FakeRoot : public genericStore {
 public:
  FakeRoot() { (void)init("FAKE", nullptr, nullptr); }
  // The override refuses because channels enter this store through add(), which lets a test choose
  // the error their Close returns.
  Result<ChannelPtr> CreateChannel(const std::string& channel) override { return base::Unexpected(NotSupportedError); }
  // Takes no lock, so it belongs to the setup, before anything else uses the store.
  void add(const std::string& name, Error msgsErr, int* closes) {
    auto c = std::make_shared<Channel>();
    c->Msgs = std::make_shared<FailingMsgs>(msgsErr, closes);
    c->Subs = std::make_shared<MemorySubStore>(nullptr, SubStoreLimits{});
    channels.emplace(name, c);
  }
  size_t count() {
    std::shared_lock g(mu);
    return channels.size();
  }
};

TEST(GenericStore, CloseFailuresOnDeleteAndClose) {
  FakeRoot r;
  int closes = 0;
  const Error boom = Error::New("boom");
  r.add("bad", boom, &closes);
  r.add("good", {}, &closes);
  // A failed close leaves the channel in the map, so it can be closed again later.
  EXPECT_EQ(r.DeleteChannel("bad"), boom);
  EXPECT_EQ(r.count(), 2u);  // still registered
  EXPECT_EQ(r.Close(), boom);
  // One attempt from DeleteChannel and two from Close: the failure of "bad" did not keep "good"
  // from being closed.
  EXPECT_EQ(closes, 3);  // both channels were closed
  EXPECT_FALSE(r.Close());
  // The second Close succeeds and touches no channel.
  EXPECT_EQ(closes, 3);
}

// Makes msgExpireIn public for the test and sets the age limit directly, without a channel or a
// timer.
class ExpiryProbe : public genericMsgStore {
 public:
  explicit ExpiryProbe(base::Duration maxAge) { limits.MaxAge = maxAge; }
  using genericMsgStore::msgExpireIn;
};

TEST(GenericMsgStore, MsgExpireIn) {
  ExpiryProbe p(10s);
  const int64_t now = nowNanos();
  // At 11 s against a limit of 10 s the message is overdue; the delay is 0, never negative.
  EXPECT_EQ(p.msgExpireIn(now - int64_t(11e9)), 0);
  const int64_t in = p.msgExpireIn(now - int64_t(4e9));
  // 10 s less an age of 4 s leaves 6 s, minus the time since now was read; the lower bound allows
  // a second for a slow machine.
  EXPECT_GT(in, int64_t(5e9));
  EXPECT_LE(in, int64_t(6e9));
}

TEST(MemoryMsgStore, ConcurrentReadersWritersAndExpiry) {
  Fixture f([](StoreLimits& l) {
    l.MaxMsgs = 500;
    l.MaxAge = 20ms;
  });
  std::atomic<bool> stop{false};
  // Readers only count mismatches; the test's own thread checks the total once they have ended.
  std::atomic<int> wrong{0};
  base::WaitGroup wg;
  const int kReaders = 3;
  // Added before the readers start, so Wait cannot return before they are done.
  wg.Add(kReaders);
  for (int r = 0; r < kReaders; r++) {
    base::Go([&] {
      while (!stop.load()) {
        FirstAndLast fl = f.ms->FirstAndLastSequence().value();
        // At most 20 sequences a round, so a wide gap cannot hold up a reader. In an expired store
        // first is above last and the loop does not run.
        for (uint64_t s = fl.first; s <= fl.last && s < fl.first + 20; s++) {
          MsgPtr m = f.ms->Lookup(s).value();
          // Null is allowed, since the message may expire or be dropped after the range was read;
          // a record with another sequence is not.
          if (m && m->Sequence != s) wrong++;
        }
        (void)f.ms->GetSequenceFromTimestamp(nowNanos() - int64_t(10e6));
        (void)f.ms->State();
        (void)f.ms->LastMsg();
      }
      wg.Done();
    });
  }
  const int64_t start = nowNanos();
  for (uint64_t s = 1; s <= 3000; s++) {
    // Stamps rise by 10 microseconds a message, keeping the order that the time search depends on.
    ASSERT_TRUE(f.ms->Store(msg(s, start + int64_t(s) * 10000)));
    if (s % 500 == 0) base::SleepFor(5ms);  // let the timer run between bursts
    // The channel restarts at 1, jumps to 1500, and the outer loop goes on at 1501, so readers
    // meet both a reset and a gap from 2 to 1499.
    if (s == 1500) {
      EXPECT_FALSE(f.ms->Empty());
      ASSERT_TRUE(f.ms->Store(msg(1, start)));
      ASSERT_TRUE(f.ms->Store(msg(1500, start + 1500 * 10000)));  // a gap after an Empty
    }
  }
  stop = true;
  wg.Wait();
  EXPECT_EQ(wrong.load(), 0);
  // Close while the timer may be due; it waits for a running expiry.
  EXPECT_FALSE(f.ms->Close());
  // Close removes the timer itself, whether or not messages were left.
  EXPECT_FALSE(f.ms->hasAgeTimer());
  EXPECT_FALSE(f.ms->Close());
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
