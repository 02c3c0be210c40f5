// Several tasks on two channels sharing one files manager with a small
// descriptor limit: each store's file opens close the other's idle files, so
// close callbacks run in the other store's calls.
#include <atomic>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/go.h"
#include "broker/server/divo/stores/filestore_msgs.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;

TEST(FileMsgStoreRace, StoreLookupFlushAcrossStores) {
  char tmpl[] = "/tmp/fsraceXXXXXX";
  std::string root = mkdtemp(tmpl);
  auto sh = std::make_shared<fileStoreShared>();
  sh->opts = DefaultFileStoreOptions();
  sh->opts.FileDescriptorsLimit = 2;
  sh->opts.SliceMaxMsgs = 5;
  sh->opts.BufferSize = 4096;
  sh->opts.DoSync = false;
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
  std::atomic<int> failures{0};
  for (auto& ms : stores) {
    wg.Add(2);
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
    for (uint64_t s = 1; s <= kMsgs; s++) {
      auto r = ms->Lookup(s);
      ASSERT_TRUE(r && *r) << s;
      EXPECT_EQ((*r)->Sequence, s);
    }
    EXPECT_TRUE(ms->Close().ok());
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
