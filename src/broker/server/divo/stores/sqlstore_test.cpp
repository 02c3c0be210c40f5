/*
 * Runs the SQL store against the server kinds in sqltest::kKinds and checks it from two sides:
 * through the store's own methods and by querying the tables directly with q(). The fixture starts
 * a test on a reset database, and a test that checks recovery closes its store, opens another on
 * the same tables and calls Recover. Caching mode needs a Flush or Close before the tables show
 * the data, while direct mode shows it at once. The last two tests check statement texts and
 * sequence encoding without a server.
 */
#include "broker/server/divo/stores/sqlstore.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/stores/cryptostore.h"
#include "broker/server/divo/stores/filestore_testutil.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

using namespace std::chrono_literals;
using sqltest::Servers;
using sqltest::TestDB;
using testutil::Recorder;

// A ts of 0 stands for the current time, so a test that needs an old message has to pass its own
// timestamp.
MsgPtr msg(uint64_t seq, int64_t ts = 0, std::string data = "hello") {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "foo";
  m->Data = std::move(data);
  m->Timestamp = ts ? ts : nowNanos();
  return m;
}

// The lambda captures by value because the option is applied later, after opt has returned and its
// parameters are gone.
SQLStoreOption opt(bool noCaching, int64_t bulk = 0) {
  return [=](SQLStoreOptions& o) {
    o.NoCaching = noCaching;
    o.BulkInsertLimit = bulk;
    return Error();
  };
}

// Recovery compares this cluster ID with the id column of ServerInfo, so tests that reopen a store
// rely on it staying the same.
spb::ServerInfo serverInfo() {
  spb::ServerInfo i;
  i.ClusterID = "test-cluster";
  i.Discovery = "_DIVO.discover";
  return i;
}

class SQLStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db = &Servers::Get(GetParam());
    // GTEST_SKIP returns from SetUp at once, so Reset does not run on a server that cannot be
    // used, and the test body is skipped too.
    if (!db->skip.empty()) GTEST_SKIP() << db->skip;
    db->Reset();
  }
  // A failed open is recorded as a test failure and gives a null pointer, so a caller that wants
  // to stop there must assert on the result.
  SQLStorePtr open(std::vector<SQLStoreOption> opts = {}, const StoreLimits* lim = nullptr) {
    auto s = NewSQLStore(log, db->driver, db->source, lim, opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  std::string q(const std::string& sql) { return db->Client(sql); }
  // A byte column as text in the client's output.
  std::string str(const std::string& col) {
    // PostgreSQL would print a byte column in its own notation, so encode() turns it into text
    // first. COALESCE makes NULL an empty string, so one expected output fits the different
    // servers.
    return "COALESCE(" + (GetParam() == "postgres" ? "encode(" + col + ", 'escape')" : col) + ", '')";
  }
  TestDB* db = nullptr;
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
};

TEST_P(SQLStoreTest, RecoveryOfEmptyPartialAndForeignState) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "SQL");
  // An empty database is not an error: Recover succeeds and its value is null.
  EXPECT_EQ(s->Recover().value(), nullptr);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here. A
  // Result works the other way round, which is why the store itself is checked with ASSERT_TRUE.
  ASSERT_FALSE(s->Close());
  EXPECT_FALSE(s->Close()) << "a second close does nothing";

  // A channel row without a ServerInfo row is a partial state, and recovery must report it instead
  // of treating the database as empty.
  q("INSERT INTO Channels (id, name, maxmsgs, maxbytes, maxage) VALUES (1, 'foo', 0, 0, 0);");
  s = open();
  EXPECT_EQ(s->Recover().error(), NoStateRecoveredError);
  ASSERT_FALSE(s->Close());

  db->Reset();
  s = open();
  ASSERT_FALSE(s->Init(serverInfo()));
  ASSERT_FALSE(s->Close());
  q("UPDATE ServerInfo SET version=2;");
  s = open();
  EXPECT_EQ(s->Recover().error().Text(), "sql: unsupported version: 2 (supports [1..1])");
  ASSERT_FALSE(s->Close());
  // The version goes back to 1 so that recovery gets past the version check and reaches the
  // comparison of IDs.
  q("UPDATE ServerInfo SET version=1, id='other';");
  s = open();
  EXPECT_EQ(s->Recover().error().Text(),
            "sql: id \"other\" in column does not match cluster ID in data \"test-cluster\"");
  ASSERT_FALSE(s->Close());
}

// Everything a server stores comes back, in both modes.
TEST_P(SQLStoreTest, StoreAndRecoverEverything) {
  // The same steps and expectations run in both modes, so a difference in behaviour between
  // caching and direct writes shows up here.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "caching");
    db->Reset();
    auto s = open({opt(direct)});
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Recover().value());
    ASSERT_FALSE(s->Init(serverInfo()));
    auto info2 = serverInfo();
    info2.Discovery = "again";
    ASSERT_FALSE(s->Init(info2)) << "a second Init updates the row";
    spb::ClientInfo ci;
    ci.ID = "me";
    ci.HbInbox = "hb.1";
    ASSERT_TRUE(s->AddClient(ci));
    ci.HbInbox = "hb.2";
    ASSERT_TRUE(s->AddClient(ci)) << "the same client replaces its row";
    ci.ID = "gone";
    ASSERT_TRUE(s->AddClient(ci));
    ASSERT_FALSE(s->DeleteClient("gone"));
    auto ch = s->CreateChannel("foo").value();
    EXPECT_EQ(s->CreateChannel("foo").error(), AlreadyExistsError);
    for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(ch->Msgs->Store(msg(i, 0, "m" + std::to_string(i))).value(), i);
    // The return value alone does not show that the message was ignored; the count of 5 rows after
    // Close does.
    EXPECT_EQ(ch->Msgs->Store(msg(3)).value(), 3u) << "an old sequence is not stored again";
    ASSERT_FALSE(ch->Msgs->Flush());
    EXPECT_EQ(ch->Msgs->Lookup(2).value()->Data, "m2");
    spb::SubState sub;
    sub.ClientID = "me";
    sub.Inbox = "in";
    sub.DurableName = "dur";
    ASSERT_FALSE(ch->Subs->CreateSub(sub));
    EXPECT_EQ(sub.ID, 1u);
    // Sequences 1 to 4 are delivered and 2 is acknowledged, so 1, 3 and 4 stay pending. Direct
    // mode keeps three rows, caching mode one row listing the three. Recovery must make the same
    // set of both.
    for (uint64_t i = 1; i <= 4; i++) ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, i));
    ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 2));
    sub.MaxInFlight = 7;
    ASSERT_FALSE(ch->Subs->UpdateSub(sub));
    ASSERT_FALSE(s->Close());
    // The tables are read after Close because caching mode may still hold messages and pending
    // sequences in memory before it.
    EXPECT_EQ(q("SELECT hbinbox FROM Clients;"), "hb.2\n");
    EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "5\n");

    s = open({opt(direct)});
    auto rs = s->Recover().value();
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Info->Discovery, "again");
    ASSERT_EQ(rs->Clients.size(), 1u);
    EXPECT_EQ(rs->Clients[0]->HbInbox, "hb.2");
    ASSERT_EQ(rs->Channels.size(), 1u);
    auto& rc = rs->Channels.at("foo");
    EXPECT_EQ(rc->Channel->Msgs->FirstAndLastSequence().value(), (FirstAndLast{1, 5}));
    EXPECT_EQ(rc->Channel->Msgs->State().value().count, 5);
    EXPECT_EQ(rc->Channel->Msgs->LastMsg().value()->Data, "m5");
    ASSERT_EQ(rc->Subscriptions.size(), 1u);
    EXPECT_EQ(rc->Subscriptions[0]->Sub->MaxInFlight, 7);
    // The subscription was not given a LastSent by the test; recovery derives 4 from the pending
    // rows.
    EXPECT_EQ(rc->Subscriptions[0]->Sub->LastSent, 4u);
    EXPECT_EQ(rc->Subscriptions[0]->Pending, (PendingAcks{1, 3, 4}));
    // Sequences and IDs continue.
    ASSERT_EQ(rc->Channel->Msgs->Store(msg(6)).value(), 6u);
    spb::SubState sub2;
    ASSERT_FALSE(rc->Channel->Subs->CreateSub(sub2));
    EXPECT_EQ(sub2.ID, 2u);
    auto ch2 = s->CreateChannel("bar").value();
    ASSERT_FALSE(s->Close());
    // Channel foo took ID 1 before the restart, so 2 shows that channel IDs continue from the
    // recovered ones as well.
    EXPECT_EQ(q("SELECT id FROM Channels WHERE name='bar';"), "2\n");
  }
}

// The recovery trims to lowered limits and continues sequences after rows
// removed by age.
TEST_P(SQLStoreTest, RecoveryTrimming) {
  // One hour back, far beyond the 60 seconds allowed for the channel below, so the age check does
  // not depend on how fast the test runs.
  int64_t old = nowNanos() - int64_t(3600) * 1000000000;
  {
    // The first store runs with default limits and is closed before the second opens, so the
    // trimming happens during recovery and not while storing.
    auto s = open();
    ASSERT_FALSE(s->Recover().value());
    ASSERT_FALSE(s->Init(serverInfo()));
    auto aged = s->CreateChannel("aged").value();
    for (uint64_t i = 1; i <= 10; i++) ASSERT_TRUE(aged->Msgs->Store(msg(i, old)));
    auto many = s->CreateChannel("many").value();
    for (uint64_t i = 1; i <= 50; i++) ASSERT_TRUE(many->Msgs->Store(msg(i)));
    auto big = s->CreateChannel("big").value();
    for (uint64_t i = 1; i <= 5; i++) ASSERT_TRUE(big->Msgs->Store(msg(i, 0, std::string(100 * i, 'x'))));
    ASSERT_FALSE(s->Close());
  }
  StoreLimits l = DefaultStoreLimits().Clone();
  // The global limits are cleared so that the limits per channel below decide what is trimmed.
  l.MaxMsgs = 0;
  l.MaxBytes = 0;
  l.MaxAge = {};
  {
    ChannelLimits a;
    a.MaxAge = 60s;
    l.PerChannel["aged"] = std::make_shared<ChannelLimits>(a);
    ChannelLimits m;
    m.MaxMsgs = 10;
    l.PerChannel["many"] = std::make_shared<ChannelLimits>(m);
    ChannelLimits b;
    b.MaxBytes = 50;  // below the newest message alone
    l.PerChannel["big"] = std::make_shared<ChannelLimits>(b);
  }
  auto s = open({}, &l);
  auto rs = s->Recover().value();
  ASSERT_TRUE(rs);
  auto aged = rs->Channels.at("aged")->Channel->Msgs;
  // A first sequence one above the last means the channel is empty. The last one stays 10 although
  // the rows are gone, so the next message is 11 and no number is used twice.
  EXPECT_EQ(aged->FirstAndLastSequence().value(), (FirstAndLast{11, 10}));
  EXPECT_EQ(aged->Store(msg(11)).value(), 11u);
  auto many = rs->Channels.at("many")->Channel->Msgs;
  // Of 50 messages the newest 10 stay, which makes 50 - 10 + 1 = 41 the first sequence.
  EXPECT_EQ(many->FirstAndLastSequence().value(), (FirstAndLast{41, 50}));
  auto big = rs->Channels.at("big")->Channel->Msgs;
  EXPECT_EQ(big->FirstAndLastSequence().value(), (FirstAndLast{5, 5})) << "the newest message is kept";
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(q("SELECT maxmsgs FROM Channels WHERE name='many';"), "10\n") << "the new limits are stored";
  // The channels were created in the order aged, many, big, so ID 2 is many.
  EXPECT_EQ(q("SELECT COUNT(*) FROM Messages WHERE id=2;"), "10\n");
}

// Caching mode: sequences acknowledged across flushes leave no pending row.
TEST_P(SQLStoreTest, CachedPendingRowsAndReferenceCounts) {
  auto s = open();
  ASSERT_FALSE(s->Recover().value());
  ASSERT_FALSE(s->Init(serverInfo()));
  auto ch = s->CreateChannel("foo").value();
  spb::SubState sub;
  ASSERT_FALSE(ch->Subs->CreateSub(sub));
  // Sequence 9 is added and acknowledged before a flush, so it leaves the cached set again. The
  // flush then updates lastsent to 9 and writes no pending row.
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 9));
  ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 9));
  ASSERT_FALSE(ch->Subs->Flush());
  EXPECT_EQ(q("SELECT COUNT(*) FROM SubsPending;"), "0\n") << "delivered and acknowledged between flushes";
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 1));
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 2));
  ASSERT_FALSE(ch->Subs->Flush());
  // lastsent is 9 although the row lists 1 and 2, because it is the highest sequence seen for the
  // subscription. The seq column stays 0 in rows written by caching mode.
  auto rows = q("SELECT seq, lastsent, " + str("pending") + ", " + str("acks") + " FROM SubsPending;");
  EXPECT_TRUE(rows == "0|9|[1,2]|\n" || rows == "0|9|[2,1]|\n") << rows;
  // Sequence 1 is already in row 1, so its acknowledgement has to be written as well. The flush
  // puts it in row 2, and row 1 keeps one open reference for sequence 2.
  ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 1));
  ASSERT_FALSE(ch->Subs->Flush());
  EXPECT_EQ(q("SELECT COUNT(*) FROM SubsPending WHERE acks IS NOT NULL;"), "1\n");
  // Recovery at this point: row 1 pending [1,2], row 2 acks [1].
  {
    auto s2 = open();
    auto rs = s2->Recover().value();
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->Channels.at("foo")->Subscriptions.at(0)->Pending, (PendingAcks{2}));
    ASSERT_FALSE(s2->Close());
  }
  // No flush follows, because this acknowledgement deletes rows directly. Row 1 loses its last
  // pending sequence, and with it row 2, whose only content was the acknowledgement of 1, is no
  // longer needed.
  ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 2));
  EXPECT_EQ(q("SELECT COUNT(*) FROM SubsPending;"), "0\n");
  ASSERT_FALSE(s->Close());
}

TEST_P(SQLStoreTest, RecoveryCancelsAcknowledgedSequences) {
  {
    auto s = open();
    ASSERT_FALSE(s->Recover().value());
    ASSERT_FALSE(s->Init(serverInfo()));
    auto ch = s->CreateChannel("foo").value();
    spb::SubState sub;
    ASSERT_FALSE(ch->Subs->CreateSub(sub));
    ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 1));
    ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 2));
    ASSERT_FALSE(ch->Subs->Flush());
    // This acknowledgement is left in the cache on purpose: Close has to flush it, or recovery
    // would find 1 pending again.
    ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 1));
    ASSERT_FALSE(s->Close());
  }
  // An acknowledgement of a sequence no earlier row lists is skipped.
  q("INSERT INTO SubsPending (subid, " + std::string(GetParam() == "mysql" ? "`row`" : "row") +
    ", seq, lastsent, pending, acks) VALUES (1, 9, 0, 2, NULL, '[77]');");
  // Rows written by caching mode must be readable in both modes. Pending starts as 1 and 2, the
  // stored acknowledgement removes 1, and 77 matches nothing, so 2 remains in both passes.
  for (bool direct : {false, true}) {
    auto s = open({opt(direct)});
    auto rs = s->Recover().value();
    ASSERT_TRUE(rs);
    auto& subs = rs->Channels.at("foo")->Subscriptions;
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]->Pending, (PendingAcks{2}));
    EXPECT_EQ(subs[0]->Sub->LastSent, 2u);
    ASSERT_FALSE(s->Close());
  }
}

TEST_P(SQLStoreTest, DirectModePendingRows) {
  auto s = open({opt(true)});
  ASSERT_FALSE(s->Recover().value());
  auto ch = s->CreateChannel("foo").value();
  spb::SubState sub;
  ASSERT_FALSE(ch->Subs->CreateSub(sub));
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 4));
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 5));
  // There is no Flush before this query, since direct mode inserts a row per sequence right away.
  EXPECT_EQ(q("SELECT seq FROM SubsPending ORDER BY seq;"), "4\n5\n");
  // 5 equals the highest sequence sent, so this acknowledgement also writes lastsent. The one for
  // 4 below is lower and must leave the column at 5.
  ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 5));
  EXPECT_EQ(q("SELECT lastsent FROM Subscriptions;"), "5\n");
  ASSERT_FALSE(ch->Subs->AckSeqPending(sub.ID, 4));
  EXPECT_EQ(q("SELECT lastsent FROM Subscriptions;"), "5\n") << "a lower acknowledgement only deletes its row";
  EXPECT_EQ(q("SELECT COUNT(*) FROM SubsPending;"), "0\n");
  // Messages go straight to the table.
  ASSERT_TRUE(ch->Msgs->Store(msg(1)));
  EXPECT_EQ(q("SELECT seq FROM Messages;"), "1\n");
  // The subscription with the highest ID is marked, not removed, until the
  // channel's next creation.
  spb::SubState mid;
  ASSERT_FALSE(ch->Subs->CreateSub(mid));
  ASSERT_FALSE(ch->Subs->DeleteSub(mid.ID));
  // The marked row is still there, with its deleted flag set. PostgreSQL prints booleans as t and
  // f, the other servers as 1 and 0.
  EXPECT_EQ(q("SELECT subid, deleted FROM Subscriptions ORDER BY subid;"),
            GetParam() == "postgres" ? "1|f\n2|t\n" : "1|0\n2|1\n");
  ASSERT_FALSE(ch->Subs->DeleteSub(sub.ID));
  EXPECT_EQ(q("SELECT subid FROM Subscriptions;"), "2\n") << "a lower ID is removed";
  ASSERT_FALSE(s->Close());
  s = open({opt(true)});
  // The first store did not call Init, so ServerInfo has no row yet. Without this call Recover
  // would fail with NoStateRecoveredError, because a channel exists.
  ASSERT_FALSE(s->Init(serverInfo()));
  auto rs = s->Recover().value();
  auto ch2 = rs->Channels.at("foo")->Channel;
  // The marked row keeps its ID reserved but must not come back as a live subscription.
  EXPECT_TRUE(rs->Channels.at("foo")->Subscriptions.empty());
  spb::SubState sub2;
  ASSERT_FALSE(ch2->Subs->CreateSub(sub2));
  EXPECT_EQ(sub2.ID, 3u) << "the marked ID is not handed out again after a restart";
  // ID 3 is the highest at this point, so it is marked too, and creating ID 4 then clears it away.
  ASSERT_FALSE(ch2->Subs->DeleteSub(sub2.ID));
  spb::SubState sub3;
  ASSERT_FALSE(ch2->Subs->CreateSub(sub3));
  EXPECT_EQ(q("SELECT subid FROM Subscriptions;"), "4\n") << "the next creation removes marked rows";
  ASSERT_FALSE(s->Close());
}

// Multi-row inserts: one insert per message below 5; 5-row and 2-row
// statements for 7 messages at 5; all within one transaction.
TEST_P(SQLStoreTest, BulkInsertShapes) {
  for (int64_t limit : {0, 4, 5, 64}) {
    SCOPED_TRACE(limit);
    db->Reset();
    auto s = open({opt(false, limit)});
    ASSERT_FALSE(s->Recover().value());
    auto ch = s->CreateChannel("foo").value();
    ASSERT_TRUE(ch->Msgs->Store(msg(1, 0, "one")));
    // The first message is flushed alone, so a batch of a single message is covered before the
    // batch of seven.
    ASSERT_FALSE(ch->Msgs->Flush());
    EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "1\n");
    for (uint64_t i = 2; i <= 8; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i, 0, "m" + std::to_string(i))));
    // Seven cached messages show that the earlier flush emptied the cache and that nothing was
    // written since.
    EXPECT_EQ(std::static_pointer_cast<SQLMsgStore>(ch->Msgs)->cachedCount(), 7u);
    ASSERT_FALSE(ch->Msgs->Flush());
    // Eight rows between 1 and 8 leave no room for a gap, as the table refuses a repeated
    // sequence.
    EXPECT_EQ(q("SELECT COUNT(*), MIN(seq), MAX(seq) FROM Messages;"), "8|1|8\n");
    // At a limit of 5, sequences 2 to 6 fill the first statement and 7 opens the second, so values
    // bound to the wrong row would show here.
    EXPECT_EQ(ch->Msgs->Lookup(7).value()->Data, "m7");
    ASSERT_FALSE(s->Close());
  }
}

// A flush that fails writes nothing of its batch and keeps it for the next.
TEST_P(SQLStoreTest, FailedFlushKeepsMessages) {
  for (int64_t limit : {0, 5}) {
    db->Reset();
    auto s = open({opt(false, limit)});
    ASSERT_FALSE(s->Recover().value());
    auto ch = s->CreateChannel("foo").value();
    for (uint64_t i = 1; i <= 7; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i)));
    // The planted row collides with message 6. Messages 1 to 5 are inserted before the collision,
    // so the count of 1 afterwards proves that the transaction was rolled back.
    q("INSERT INTO Messages VALUES (1, 6, 0, 1, NULL);");
    EXPECT_TRUE(ch->Msgs->Flush()) << "duplicate key";
    EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "1\n");
    q("DELETE FROM Messages;");
    // With the planted row gone, the same seven messages must go in without being stored again.
    ASSERT_FALSE(ch->Msgs->Flush());
    EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "7\n");
    ASSERT_FALSE(s->Close());
  }
}

TEST_P(SQLStoreTest, CacheLimitsAndExpiry) {
  StoreLimits l = DefaultStoreLimits().Clone();
  l.MaxMsgs = 1;
  auto s = open({}, &l);
  ASSERT_FALSE(s->Recover().value());
  auto ch = s->CreateChannel("foo").value();
  ASSERT_TRUE(ch->Msgs->Store(msg(1)));
  ASSERT_TRUE(ch->Msgs->Store(msg(2)));
  auto ms = std::static_pointer_cast<SQLMsgStore>(ch->Msgs);
  EXPECT_EQ(ms->cachedCount(), 1u) << "the oldest cached message is dropped without a statement";
  EXPECT_EQ(ch->Msgs->FirstAndLastSequence().value(), (FirstAndLast{2, 2}));
  EXPECT_EQ(log->count("Reached limits"), 1u);
  ASSERT_FALSE(ch->Msgs->Empty());
  // After Empty the next sequence may jump ahead, and the first sequence follows it to 100 instead
  // of staying near the old range.
  ASSERT_TRUE(ch->Msgs->Store(msg(100)));
  EXPECT_EQ(ch->Msgs->FirstAndLastSequence().value(), (FirstAndLast{100, 100}));
  ASSERT_TRUE(ch->Msgs->Store(msg(101)));
  EXPECT_EQ(log->count("Reached limits"), 2u) << "logged again after Empty";
  ASSERT_FALSE(ch->Msgs->Flush());
  EXPECT_EQ(q("SELECT seq FROM Messages;"), "101\n");
  // No message is as late as one second from now, so the answer is one past the last sequence, 101
  // + 1 = 102.
  EXPECT_EQ(ch->Msgs->GetSequenceFromTimestamp(nowNanos() + 1000000000).value(), 102u);
  ASSERT_FALSE(s->Close());

  // The 1025th message writes the 1024 cached ones first.
  db->Reset();
  s = open();
  ASSERT_FALSE(s->Recover().value());
  ch = s->CreateChannel("foo").value();
  ms = std::static_pointer_cast<SQLMsgStore>(ch->Msgs);
  // An empty channel answers 0 for a timestamp lookup.
  EXPECT_EQ(ch->Msgs->GetSequenceFromTimestamp(0).value(), 0u);
  for (uint64_t i = 1; i <= 1025; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i)));
  EXPECT_EQ(ms->cachedCount(), 1u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "1024\n");
  ASSERT_FALSE(s->Close());

  // Every message expires: maxseq becomes the last sequence, the timer ends.
  db->Reset();
  StoreLimits a = DefaultStoreLimits().Clone();
  a.MaxAge = 1s;
  s = open({opt(true)}, &a);
  ASSERT_FALSE(s->Recover().value());
  ch = s->CreateChannel("foo").value();
  ms = std::static_pointer_cast<SQLMsgStore>(ch->Msgs);
  // The messages are already half a second old, so with a limit of 1 second they expire about half
  // a second after being stored.
  int64_t old = nowNanos() - 500000000;
  for (uint64_t i = 1; i <= 3; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i, old)));
  // Lookups hide messages older than the age limit by the cached clock.
  ASSERT_TRUE(ch->Msgs->Store(msg(4, nowNanos() - int64_t(3600) * 1000000000)));
  base::SleepFor(1200ms);
  bool done = false;
  // The timer runs in the background, so its end is polled for up to 300 steps of 10 ms, about 3
  // seconds, instead of being expected at a fixed moment.
  for (int i = 0; i < 300 && !done; i++) {
    done = !ms->hasExpireTimer();
    base::SleepFor(10ms);
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(ch->Msgs->FirstAndLastSequence().value(), (FirstAndLast{5, 4}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "0\n");
  // maxseq keeps the 4 in the channel's row, because with an empty Messages table nothing else
  // would tell where numbering has to continue.
  EXPECT_EQ(q("SELECT maxseq FROM Channels;"), "4\n");
  ASSERT_FALSE(s->Close());
}

TEST_P(SQLStoreTest, LookupHidesExpiredByCachedClock) {
  StoreLimits a = DefaultStoreLimits().Clone();
  a.MaxAge = 1h;
  auto s = open({opt(true)}, &a);
  ASSERT_FALSE(s->Recover().value());
  auto ch = s->CreateChannel("foo").value();
  // Stamped two hours ago against a limit of one hour, so the message is expired from the start,
  // while message 2 is fresh.
  ASSERT_TRUE(ch->Msgs->Store(msg(1, nowNanos() - int64_t(7200) * 1000000000)));
  ASSERT_TRUE(ch->Msgs->Store(msg(2)));
  // An expired message reads as a null value and not as an error, the opposite of the damaged row
  // in the next test.
  EXPECT_EQ(ch->Msgs->Lookup(1).value(), nullptr);
  EXPECT_NE(ch->Msgs->Lookup(2).value(), nullptr);
  ASSERT_FALSE(s->Close());
}

// A damaged row is an error, never a half-read message; the count limit
// steps over a row removed behind the store's back.
TEST_P(SQLStoreTest, DamagedAndMissingRows) {
  StoreLimits l = DefaultStoreLimits().Clone();
  l.MaxMsgs = 2;
  auto s = open({opt(true)}, &l);
  ASSERT_FALSE(s->Recover().value());
  auto ch = s->CreateChannel("foo").value();
  ASSERT_TRUE(ch->Msgs->Store(msg(1)));
  ASSERT_TRUE(ch->Msgs->Store(msg(2)));
  // A single ff byte cannot be decoded as a message. PostgreSQL needs its own notation for a byte
  // literal.
  q("UPDATE Messages SET data=" + std::string(GetParam() == "postgres" ? "'\\xff'" : "X'ff'") + " WHERE seq=2;");
  EXPECT_FALSE(ch->Msgs->Lookup(2)) << "a decoding error";
  EXPECT_FALSE(ch->Msgs->LastMsg());
  q("DELETE FROM Messages WHERE seq=1;");
  // The store still counts messages 1 and 2, so the third exceeds the limit of 2. It then has to
  // drop message 1, whose row is gone, and still move the first sequence to 2.
  ASSERT_EQ(ch->Msgs->Store(msg(3)).value(), 3u);
  EXPECT_EQ(ch->Msgs->FirstAndLastSequence().value(), (FirstAndLast{2, 3}));
  EXPECT_EQ(ch->Msgs->State().value().count, 2);
  ASSERT_FALSE(s->Close());
}

TEST_P(SQLStoreTest, DeepChannelDelete) {
  auto s = open();
  ASSERT_FALSE(s->Recover().value());
  // This channel must survive the deletion, which shows that the deletes are restricted to the
  // right channel.
  auto keep = s->CreateChannel("keep").value();
  ASSERT_TRUE(keep->Msgs->Store(msg(1)));
  auto ch = s->CreateChannel("foo").value();
  // 1200 is more than the cache holds: 1024 are written on the way and the remaining 176 by the
  // Flush below.
  for (uint64_t i = 1; i <= 1200; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i, 0, "x")));
  spb::SubState sub;
  ASSERT_FALSE(ch->Subs->CreateSub(sub));
  ASSERT_FALSE(ch->Subs->AddSeqPending(sub.ID, 1));
  ASSERT_FALSE(ch->Subs->Flush());
  ASSERT_FALSE(ch->Msgs->Flush());
  ASSERT_FALSE(keep->Msgs->Flush());
  // Confirms that a pending row exists, since a later count of 0 would otherwise prove nothing.
  EXPECT_EQ(q("SELECT COUNT(*) FROM SubsPending;"), "1\n");
  ASSERT_FALSE(s->DeleteChannel("foo"));
  // The name is gone as soon as DeleteChannel returns, even while its rows are still being
  // removed.
  EXPECT_EQ(s->DeleteChannel("foo"), NotFoundError);
  bool gone = false;
  // The rows disappear in the background, so the tables are polled for up to 500 steps of 20 ms,
  // about 10 seconds. The one message and one channel left over belong to keep.
  for (int i = 0; i < 500 && !gone; i++) {
    gone = q("SELECT COUNT(*) FROM Messages;") == "1\n" && q("SELECT COUNT(*) FROM Channels;") == "1\n" &&
           q("SELECT COUNT(*) FROM SubsPending;") == "0\n" && q("SELECT COUNT(*) FROM Subscriptions;") == "0\n";
    if (!gone) base::SleepFor(20ms);
  }
  EXPECT_TRUE(gone);
  ASSERT_FALSE(s->Close());
}

// The encryption wrapper over the SQL store: payloads never reach the table
// in the clear, and deletion finds the channel behind the wrapper.
TEST_P(SQLStoreTest, EncryptedOverSQL) {
  // Clears the variable so that a key from the environment plays no part in the test.
  unsetenv(CryptoKeyEnv);
  std::string key = "sql-secret-key";
  auto cs = NewCryptoStore(open(), "AES", key).value();
  ASSERT_FALSE(cs->Recover().value());
  ASSERT_FALSE(cs->Init(serverInfo()));
  auto ch = cs->CreateChannel("foo").value();
  ASSERT_TRUE(ch->Msgs->Store(msg(1, 0, "clear-payload")));
  ASSERT_FALSE(ch->Msgs->Flush());
  EXPECT_EQ(q("SELECT COUNT(*) FROM Messages;"), "1\n");
  // Reads the column past the wrapper, to see what was stored. The Lookup below goes through the
  // wrapper and must give the original text.
  auto dump = q("SELECT data FROM Messages;");
  EXPECT_EQ(dump.find("clear-payload"), std::string::npos);
  EXPECT_EQ(ch->Msgs->Lookup(1).value()->Data, "clear-payload");
  ASSERT_FALSE(cs->DeleteChannel("foo"));
  ASSERT_FALSE(cs->Close());
}

TEST_P(SQLStoreTest, OpenFailuresNameNoSecret) {
  std::string source = db->source;
  if (GetParam() == "sqlite3")
    source = "/nonexistent/dir/store.db";
  else
    source += " password=hunter2-secret";
  // No server is expected on port 1, so connecting fails while the source still carries a password
  // that the error text must not repeat.
  if (GetParam() == "postgres") source = "host=127.0.0.1 port=1 dbname=x user=x password=hunter2-secret";
  if (GetParam() == "mysql") source = "host=127.0.0.1 port=1 user=x password=hunter2-secret";
  auto s = NewSQLStore(log, db->driver, source);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().find("hunter2"), std::string::npos) << s.error().Text();
  // An unknown driver name must come back as an error too.
  EXPECT_FALSE(NewSQLStore(log, "nodriver", "x"));
}

// The kind becomes the suffix of the test name, so a failure tells which server it came from.
// GoogleTest accepts letters, digits and underscores there, which limits how a new kind can be
// spelled.
INSTANTIATE_TEST_SUITE_P(Servers, SQLStoreTest, ::testing::ValuesIn(sqltest::kKinds),
                         [](const auto& i) { return i.param; });

// The index is the statement number the stores pass to stmt(), so inserting a statement in the
// middle of the list would shift the ones after it. PostgreSQL uses numbered placeholders, the
// others question marks.
TEST(SQLStatementsTest, Dialects) {
  auto pg = SQLStatements("postgres"), my = SQLStatements("mysql"), lite = SQLStatements("sqlite3");
  EXPECT_EQ(pg[9], "INSERT INTO Messages VALUES ($1, $2, $3, $4, $5)");
  EXPECT_EQ(pg[26], "INSERT INTO SubsPending (subid, row, seq) VALUES ($1, $2, $3)");
  EXPECT_EQ(pg[29], "DELETE FROM SubsPending WHERE subid=$1 AND row=$2");
  // Adds up sizes from the newest message back and takes the lowest sequence whose total still
  // fits. With sizes 500, 400 and 300 from the newest and a limit of 900, the totals are 500, 900
  // and 1200, so the second newest is chosen. If none fits, the result is 0.
  EXPECT_EQ(pg[44],
            "SELECT COALESCE(MIN(seq), 0) FROM (SELECT seq, SUM(size) OVER (PARTITION BY id ORDER BY seq DESC) AS "
            "total FROM Messages WHERE id=$1)t WHERE t.total<=$2");
  // row is a reserved word in MySQL and has to be quoted there.
  EXPECT_EQ(my[26], "INSERT INTO SubsPending (subid, `row`, seq) VALUES (?, ?, ?)");
  EXPECT_EQ(my[44], kSQLStmt44UserVars);
  EXPECT_EQ(my[0], "SELECT id, tick from StoreLock FOR UPDATE");
  // SQLite has no FOR UPDATE clause, so its lock statement is a plain SELECT.
  EXPECT_EQ(lite[0], "SELECT id, tick from StoreLock");
  EXPECT_EQ(lite[44], kSQLStmt44Window);
  EXPECT_EQ(my[38], "SELECT `row`, seq, lastsent, pending, acks FROM SubsPending WHERE subid=? ORDER BY `row`");
  // Apart from statements 0 and 44, SQLite and MySQL must share the same text, so a change made
  // for one has to work on the other.
  for (size_t i = 0; i < kSQLStmtCount; i++)
    if (i != 0 && i != 44) EXPECT_EQ(lite[i], my[i]) << i;
}

TEST(SQLSeqsTest, EncodeDecode) {
  EXPECT_EQ(sqlEncodeSeqs({}), "[]");
  EXPECT_EQ(sqlEncodeSeqs({10, 11, 12}), "[10,11,12]");
  std::vector<uint64_t> got;
  // The numbers arrive in the order of the text and are not sorted, so a caller must not depend on
  // ascending order.
  ASSERT_FALSE(sqlDecodeSeqs("[12,10,11]", [&](uint64_t s) { got.push_back(s); }));
  EXPECT_EQ(got, (std::vector<uint64_t>{12, 10, 11}));
  // These cover empty text, missing brackets, a missing number, a letter, text after the end and a
  // number that does not fit in 64 bits.
  for (auto bad : {"", "[", "[1,", "[1,,2]", "[a]", "12", "[1]x", "[99999999999999999999]"})
    EXPECT_TRUE(sqlDecodeSeqs(bad, [](uint64_t) {})) << bad;
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
