// Several tasks on two channels sharing one files manager with a small
// descriptor limit: each store's file opens close the other's idle files, so
// close callbacks run in the other store's calls.
#include <atomic>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/go.h"
#include "broker/server/divo/stores/filestore.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;

TEST(FileMsgStoreRace, StoreLookupFlushAcrossStores) {
  char tmpl[] = "/tmp/fsraceXXXXXX";
  std::string root = mkdtemp(tmpl);
  auto sh = std::make_shared<fileStoreShared>();
  sh->opts = DefaultFileStoreOptions();
  sh->opts.FileDescriptorsLimit = 2;
  // 300 messages at 5 to a slice make about 60 slices per channel, so files are opened and closed
  // throughout the run.
  sh->opts.SliceMaxMsgs = 5;
  sh->opts.BufferSize = 4096;
  sh->opts.DoSync = false;
  // The limit of 2 is just enough for the data and index file of one slice, while two stores
  // compete for it through this one manager.
  sh->fm = std::make_shared<filesManager>(root, 2);
  sh->rootDir = root;
  std::vector<std::shared_ptr<FileMsgStore>> stores;
  for (const char* ch : {"a", "b"}) {
    fs::create_directory(root + "/" + ch);
    auto ms = FileMsgStore::New(sh, ch, {}, false);
    ASSERT_TRUE(ms);
    stores.push_back(*ms);
  }
  constexpr uint64_t kMsgs = 300;
  base::WaitGroup wg;
  // Tasks count failures instead of asserting: an ASSERT would return from the lambda before
  // wg.Done, and Wait would never end.
  std::atomic<int> failures{0};
  for (auto& ms : stores) {
    wg.Add(2);
    // The store pointer is captured by value, as the loop variable ends with each iteration; the
    // counters captured by reference outlive the tasks because of wg.Wait.
    base::Go([&, ms] {
      for (uint64_t s = 1; s <= kMsgs; s++) {
        auto m = std::make_shared<pb::MsgProto>();
        m->Sequence = s;
        m->Data = std::string(100, 'x');
        m->Timestamp = static_cast<int64_t>(s);
        if (!ms->Store(m)) failures++;
        if (s % 16 == 0 && !ms->Flush().ok()) failures++;
      }
      wg.Done();
    });
    base::Go([&, ms] {
      for (int round = 0; round < 3; round++)
        for (uint64_t s = 1; s <= kMsgs; s += 3) {
          // The reader runs beside the writer, so a null message just means that it isn't stored
          // yet. Only an error or a wrong sequence counts as a failure.
          auto r = ms->Lookup(s);
          if (!r) failures++;
          else if (*r && (*r)->Sequence != s) failures++;
          (void)ms->GetSequenceFromTimestamp(static_cast<int64_t>(s));
        }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);
  for (auto& ms : stores) {
    // With the writers finished, a missing message is no longer excusable, so every sequence must
    // now be found.
    for (uint64_t s = 1; s <= kMsgs; s++) {
      auto r = ms->Lookup(s);
      ASSERT_TRUE(r && *r) << s;
      EXPECT_EQ((*r)->Sequence, s);
    }
    EXPECT_TRUE(ms->Close().ok());
  }
  fs::remove_all(root);
}

// The whole store at once: per channel a writer (with count or age limits,
// so the limiter removes messages and slices), a reader and a subscription
// task; clients come and go; the background tasks close idle files; and a
// small descriptor limit makes every store's opens close the others' files.
TEST(FileStoreRace, ChannelsSubscriptionsClientsAndBackgroundTasks) {
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/fsrace2XXXXXX";
  std::string root = mkdtemp(tmpl);
  StoreLimits lim;
  auto aged = std::make_shared<ChannelLimits>();
  // The writer's four pauses of 50 ms stretch its run to at least 200 ms, and the wait after the
  // tasks is longer than this age, so expiry has work during the test.
  aged->MaxAge = 300ms;
  lim.AddPerChannel("aged", aged);
  auto counted = std::make_shared<ChannelLimits>();
  // Of 200 messages 160 have to go, while the reader is looking them up.
  counted->MaxMsgs = 40;
  lim.AddPerChannel("counted", counted);
  auto st = NewFileStore(nullptr, root, &lim,
                         {FileDescriptorsLimit(4), SliceConfig(10, 0, {}, ""), BufferSize(2048),
                          AutoSync(100ms), CompactMinFileSize(0),
                          [](FileStoreOptions& o) {
                            o.DoSync = false;
                            return Error();
                          }});
  ASSERT_TRUE(st) << st.error().Text();
  FileStorePtr s = *st;
  ASSERT_TRUE(s->Recover());
  spb::ServerInfo info;
  info.ClusterID = "race";
  // An Error converts to true when it holds a failure, so success is asserted with FALSE here, the
  // reverse of the Result checks.
  ASSERT_FALSE(s->Init(info));
  constexpr uint64_t kMsgs = 200;
  base::WaitGroup wg;
  std::atomic<int> failures{0};
  for (const char* name : {"aged", "counted", "plain"}) {
    auto ch = s->CreateChannel(name);
    ASSERT_TRUE(ch);
    ChannelPtr c = *ch;
    wg.Add(3);
    base::Go([&, c] {
      for (uint64_t q = 1; q <= kMsgs; q++) {
        auto m = std::make_shared<pb::MsgProto>();
        m->Sequence = q;
        m->Data = std::string(64, 'x');
        // Real time is needed, since the age limit is measured against it.
        m->Timestamp = nowNanos();
        if (!c->Msgs->Store(m)) failures++;
        if (q % 8 == 0 && !c->Msgs->Flush().ok()) failures++;
        if (q % 50 == 0) base::SleepFor(50ms);
      }
      wg.Done();
    });
    base::Go([&, c] {
      for (int round = 0; round < 4; round++) {
        for (uint64_t q = 1; q <= kMsgs; q += 5) {
          auto r = c->Msgs->Lookup(q);
          // Null is accepted for two reasons here: the message is not stored yet, or a limit has
          // already removed it.
          if (!r) failures++;
          else if (*r && (*r)->Sequence != q) failures++;
        }
        (void)c->Msgs->FirstMsg();
        (void)c->Msgs->GetSequenceFromTimestamp(nowNanos() - 100'000'000);
        base::SleepFor(20ms);
      }
      wg.Done();
    });
    base::Go([&, c] {
      spb::SubState sub;
      if (c->Subs->CreateSub(sub)) failures++;
      for (uint64_t q = 1; q <= kMsgs; q++) {
        // Each sequence is acknowledged right after it becomes pending, so nothing may be left
        // pending after the recovery below.
        if (c->Subs->AddSeqPending(sub.ID, q)) failures++;
        if (c->Subs->AckSeqPending(sub.ID, q)) failures++;
        if (q % 32 == 0 && c->Subs->Flush()) failures++;
      }
      wg.Done();
    });
  }
  wg.Add(1);
  base::Go([&] {
    for (int i = 0; i < 100; i++) {
      // Seven names are reused, so adds also meet clients that still exist: c1 is added at i = 1,
      // not deleted, and added again at i = 8.
      std::string id = "c" + std::to_string(i % 7);
      spb::ClientInfo ci;
      ci.ID = id;
      if (!s->AddClient(ci)) failures++;
      if (i % 3 == 0 && s->DeleteClient(id)) failures++;
    }
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);
  base::SleepFor(1200ms);  // a round or more of every background task
  EXPECT_FALSE(s->Close());
  // Reopened with the same limits but without the small descriptor limit and the other options, so
  // what follows checks the files alone.
  auto again = NewFileStore(nullptr, root, &lim);
  ASSERT_TRUE(again);
  auto r = (*again)->Recover();
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->Channels.size(), 3u);
  auto& counted2 = (*r)->Channels["counted"];
  // The newest 40 messages remain: 200 - 39 = 161 up to 200.
  EXPECT_EQ(*counted2->Channel->Msgs->FirstAndLastSequence(), (FirstAndLast{kMsgs - 39, kMsgs}));
  EXPECT_EQ(counted2->Subscriptions.size(), 1u);
  EXPECT_TRUE(counted2->Subscriptions[0]->Pending.empty());
  // This channel has no limits of its own, so its last sequence is the last one written. What is
  // left in "aged" depends on timing and is not checked.
  EXPECT_EQ(*(*r)->Channels["plain"]->Channel->Msgs->LastSequence(), kMsgs);
  (*again)->Close();
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
