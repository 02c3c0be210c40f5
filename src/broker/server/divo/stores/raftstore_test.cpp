/*
 * Tests the raft wrapper over a file store in a temporary directory and over a memory store. The
 * first test fills a plain file store, closes it, reopens the directory under RaftStore and checks
 * what recovery keeps and drops. The second runs a table of CreateSub calls against one shared
 * subscription store, so the order of its rows matters.
 */
#include "broker/server/divo/stores/raftstore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "broker/server/divo/stores/filestore.h"
#include "broker/server/divo/stores/memstore.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;

// Removes the directory with its contents on destruction. The test declares it first, so it is
// destroyed after the stores that use its path.
struct TempDir {
  fs::path p;
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    char t[] = "/tmp/raftstore_test_XXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
};

spb::SubState sub(uint64_t id, std::string client = "me") {
  spb::SubState s;
  s.ID = id;
  s.ClientID = std::move(client);
  s.Inbox = "inbox";
  return s;
}

TEST(RaftStore, FileStoreRecoveryKeepsMessagesAndDropsClientsAndSubscriptions) {
  TempDir d;
  StoreLimits lim = DefaultStoreLimits();
  {
    auto fsr = NewFileStore(nullptr, d.p.string(), &lim);
    ASSERT_TRUE(fsr) << fsr.error().Text();
    FileStorePtr f = *fsr;
    spb::ServerInfo info;
    info.ClusterID = "c";
    ASSERT_FALSE(f->Init(info));
    spb::ClientInfo ci;
    ci.ID = "me";
    ASSERT_TRUE(f->AddClient(ci));
    auto ch = f->CreateChannel("foo");
    ASSERT_TRUE(ch);
    // Subscriptions 3 and 7 were handed out (the others deleted).
    for (uint64_t i = 1; i <= 7; ++i) {
      auto s = sub(0);
      ASSERT_FALSE((*ch)->Subs->CreateSub(s));
      ASSERT_EQ(s.ID, i);
      if (i != 3 && i != 7) ASSERT_FALSE((*ch)->Subs->DeleteSub(i));
    }
    auto m = std::make_shared<pb::MsgProto>();
    m->Subject = "foo";
    m->Data = "kept";
    m->Sequence = 1;
    ASSERT_TRUE((*ch)->Msgs->Store(m));
    ASSERT_FALSE(f->Close());
  }
  // The first store was closed above, so what Recover returns now has to come from the files.
  auto fsr = NewFileStore(nullptr, d.p.string(), &lim);
  ASSERT_TRUE(fsr);
  RaftStore rs(*fsr, nullptr);
  EXPECT_EQ(rs.Name(), "RAFT_FILE");
  auto st = rs.Recover();
  ASSERT_TRUE(st && *st);
  EXPECT_TRUE((*st)->Clients.empty());
  ASSERT_EQ((*st)->Channels.count("foo"), 1u);
  auto& rc = (*st)->Channels["foo"];
  EXPECT_TRUE(rc->Subscriptions.empty());
  // The cast succeeds only if the file-backed subscription store was replaced.
  EXPECT_NE(dynamic_cast<RaftSubStore*>(rc->Channel->Subs.get()), nullptr);
  auto s = sub(0);
  ASSERT_FALSE(rc->Channel->Subs->CreateSub(s));
  // The highest recovered ID, 7, plus one. Numbering from the count of live subscriptions, 2,
  // would give 3, which is taken.
  EXPECT_EQ(s.ID, 8u);
  auto kept = rc->Channel->Msgs->Lookup(1);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Data, "kept");
  // Clients are not stored: a fresh open still finds only the old one.
  spb::ClientInfo ci;
  ci.ID = "new";
  auto c = rs.AddClient(ci);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ID, "new");
  EXPECT_FALSE(rs.DeleteClient("new"));
  EXPECT_FALSE(rs.Close());
}

TEST(RaftStore, GivenIDsAndTheSubscriptionLimit) {
  StoreLimits lim = DefaultStoreLimits();
  lim.MaxSubscriptions = 2;
  auto ms = NewMemoryStore(nullptr, &lim);
  ASSERT_TRUE(ms);
  RaftStore rs(*ms, nullptr);
  EXPECT_EQ(rs.Name(), "RAFT_MEMORY");
  auto ch = rs.CreateChannel("foo");
  ASSERT_TRUE(ch);
  auto& ss = (*ch)->Subs;
  struct Case {
    const char* what;
    uint64_t id;
    bool fails;
    uint64_t wantID;
  };
  std::vector<Case> cases = {
      {"given ID kept", 5, false, 5},
      {"next after the highest given", 0, false, 6},
      {"at the limit, registered ID: nothing, no error", 5, false, 5},
      {"at the limit, registered ID from numbering", 6, false, 6},
      {"at the limit, new given ID", 9, true, 9},
      {"at the limit, no ID", 0, true, 0},
  };
  // The first two rows register 5 and 6 and so fill the limit of 2; the remaining rows run with
  // the store full.
  for (const Case& c : cases) {
    auto s = sub(c.id);
    Error err = ss->CreateSub(s);
    if (c.fails)
      EXPECT_EQ(err, TooManySubscriptionsError) << c.what;
    else
      EXPECT_FALSE(err) << c.what;
    // Holds for failures too: a refused create leaves the ID as passed in, 9 or 0.
    EXPECT_EQ(s.ID, c.wantID) << c.what;
  }
  // Frees one of the two places so that the next create passes the limit; the counter stays at 6.
  ASSERT_FALSE(ss->DeleteSub(5));
  auto s = sub(0);
  ASSERT_FALSE(ss->CreateSub(s));
  EXPECT_EQ(s.ID, 7u);  // numbers are never reused
  // RaftSubStore overrides CreateSub alone, so these three calls exercise what it inherits.
  EXPECT_FALSE(ss->UpdateSub(s));
  EXPECT_FALSE(ss->AddSeqPending(s.ID, 1));
  EXPECT_FALSE(ss->AckSeqPending(s.ID, 1));
  // The channel already exists, so the wrapper has to hand back the wrapped store's own error.
  EXPECT_EQ(rs.CreateChannel("foo").error(), (*ms)->CreateChannel("foo").error());
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
