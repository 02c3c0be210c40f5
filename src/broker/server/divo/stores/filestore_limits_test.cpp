/*
 * Runs the store against real files in a temporary directory and checks which messages, slice
 * files, log lines and open descriptors remain. Stores are built over shared state from the
 * fixture, filled through Store and often reopened with recovery on the same directory. Small
 * slice limits make rotation and slice removal happen within a few messages. Work done by the
 * background task is awaited by polling, while work that Close waits for is checked right after
 * it.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "broker/server/divo/stores/filestore_msgs.h"
#include "base/timer.h"
#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using namespace std::chrono_literals;

class MsgLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TempRoot("fslim");
    fs::create_directory(root + "/foo");
    log = std::make_shared<Recorder>();
  }
  void TearDown() override { fs::remove_all(root); }

  fileStoreSharedPtr shared(FileStoreOptions o) {
    return SharedState(root, o, log);
  }
  // DoSync is off, so the many small writes do not each wait for the disk.
  static FileStoreOptions base() {
    FileStoreOptions o = DefaultFileStoreOptions();
    o.DoSync = false;
    return o;
  }
  // A timestamp of 0 stands for the current time; tests of expiry pass one in the past.
  static MsgPtr msg(uint64_t seq, size_t size = 10, int64_t ts = 0) {
    auto m = std::make_shared<pb::MsgProto>();
    m->Sequence = seq;
    m->Subject = "foo";
    m->Data = std::string(size, 'd');
    m->Timestamp = ts ? ts : nowNanos();
    return m;
  }
  // Counts the process's descriptors whose link target lies under root. A descriptor may close
  // between the listing and the reading of its link, so that error is swallowed instead of thrown.
  int storeFilesOpen() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().rfind(root + "/", 0) == 0) n++;
    }
    return n;
  }
  // Polls every 20 ms and tries once more after the deadline, so a condition that turns true
  // during the last sleep still counts.
  template <typename F>
  static bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
    for (auto end = base::Now() + limit; base::Now() < end; base::SleepFor(20ms))
      if (f()) return true;
    return f();
  }

  std::string root;
  std::shared_ptr<Recorder> log;
};

TEST_F(MsgLimitsTest, CountAndByteLimitsKeepTheNewest) {
  struct Case {
    const char* name;
    int64_t maxMsgs, maxBytes;
    size_t size;
    FirstAndLast want;
  };
  // What one message adds to the store's byte total. The check of st.bytes relies on all 20
  // messages having this same size.
  const int64_t rec = int64_t(msg(1, 100)->Size()) + msgIndexOverhead;
  // Twenty messages are stored in each case, so the expected first sequence is 20 - kept + 1: 14
  // for a limit of 7 messages, 18 for three records' worth of bytes.
  Case cases[] = {
      {"MaxMsgs 1", 1, 0, 100, {20, 20}},
      {"MaxMsgs 7", 7, 0, 100, {14, 20}},
      {"MaxBytes 3 records", 0, 3 * rec, 100, {18, 20}},
      {"one message above MaxBytes stays", 0, 10, 100, {20, 20}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/foo");
    fs::create_directory(root + "/foo");
    log->clear();
    MsgStoreLimits lim;
    lim.MaxMsgs = c.maxMsgs;
    lim.MaxBytes = c.maxBytes;
    auto o = base();
    o.SliceMaxMsgs = 3;
    auto ms = FileMsgStore::New(shared(o), "foo", lim, false);
    ASSERT_TRUE(ms);
    for (uint64_t s = 1; s <= 20; s++) ASSERT_TRUE((*ms)->Store(msg(s, c.size)));
    EXPECT_EQ(*(*ms)->FirstAndLastSequence(), c.want);
    auto st = *(*ms)->State();
    EXPECT_EQ(st.count, int64_t(c.want.last - c.want.first + 1));
    EXPECT_EQ(st.bytes, uint64_t(st.count * rec));
    // Many messages were dropped, yet the warning came once.
    EXPECT_EQ(log->count("Reached limits for store \"foo\""), 1u);
    EXPECT_FALSE(*(*ms)->Lookup(c.want.first - 1));
    EXPECT_EQ((**(*ms)->Lookup(c.want.first)).Sequence, c.want.first);
    EXPECT_EQ((**(*ms)->FirstMsg()).Sequence, c.want.first);
    // Slices whose messages are all gone were deleted.
    size_t dats = 0;
    for (auto& e : fs::directory_iterator(root + "/foo")) dats += e.path().extension() == ".dat";
    EXPECT_EQ(dats, (*ms)->sliceCount());
    // The window may begin and end inside a slice. For 14 to 20 with three messages per slice, the
    // slices are 13-15, 16-18 and 19-20: three, within the bound of 6 / 3 + 2 = 4.
    EXPECT_LE((*ms)->sliceCount(), (c.want.last - c.want.first) / 3 + 2);
    ASSERT_FALSE((*ms)->Close());
    // Recovery brings the same window back (removed records still in a kept
    // slice are removed again).
    auto again = FileMsgStore::New(shared(o), "foo", lim, true);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*(*again)->FirstAndLastSequence(), c.want);
    EXPECT_EQ(log->count("Reached limits"), 1u);  // not again at recovery
  }
}

TEST_F(MsgLimitsTest, RecoveryEnforcesLimitsAndAge) {
  auto o = base();
  // Messages 1 to 12 are ten seconds old and 13 to 15 are new, so the count limit of 10 leaves 6
  // to 15 and the later age limit of 5 s leaves 13 to 15.
  const int64_t old = nowNanos() - int64_t(10e9);
  {
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 15; s++) ASSERT_TRUE((*ms)->Store(msg(s, 10, s <= 12 ? old : 0)));
  }
  MsgStoreLimits lim;
  lim.MaxMsgs = 10;
  {
    auto ms = FileMsgStore::New(shared(o), "foo", lim, true);
    ASSERT_TRUE(ms);
    EXPECT_EQ(*(*ms)->FirstAndLastSequence(), (FirstAndLast{6, 15}));
    EXPECT_FALSE(log->has("Reached limits"));
  }
  lim.MaxAge = 5s;
  auto ms = FileMsgStore::New(shared(o), "foo", lim, true);
  ASSERT_TRUE(ms);
  EXPECT_EQ(*(*ms)->FirstAndLastSequence(), (FirstAndLast{13, 15}));
}

TEST_F(MsgLimitsTest, ExpiryByTheBackgroundTask) {
  MsgStoreLimits lim;
  lim.MaxAge = 1s;
  auto o = base();
  // Slices hold 1-2, 3-4 and 5-6. Message 6 shares its slice with message 5, so that slice
  // outlives the first round of expiry and is the one found as number 3 below.
  o.SliceMaxMsgs = 2;
  auto ms = FileMsgStore::New(shared(o), "foo", lim, false);
  const int64_t now = nowNanos();
  for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE((*ms)->Store(msg(s, 10, now - int64_t(3e9))));
  ASSERT_TRUE((*ms)->Store(msg(6, 10, now)));
  // Old ones go within a round of the task; message 6 a second later.
  EXPECT_TRUE(eventually([&] { return *(*ms)->FirstSequence() == 6; }));
  EXPECT_EQ((*ms)->sliceCount(), 1u);
  EXPECT_TRUE(eventually([&] { return (*ms)->State()->count == 0; }));
  // The only slice stays; first is last + 1 and the next message follows.
  EXPECT_EQ(*(*ms)->FirstAndLastSequence(), (FirstAndLast{7, 6}));
  EXPECT_TRUE(fs::exists(root + "/foo/msgs.3.dat"));
  // Sequence 7 equals the emptied store's first, which takes Store through the branch that sets
  // the first message and its expiration anew.
  ASSERT_TRUE((*ms)->Store(msg(7, 10, nowNanos())));
  EXPECT_EQ((**(*ms)->Lookup(7)).Sequence, 7u);
  EXPECT_EQ((**(*ms)->FirstMsg()).Sequence, 7u);
}

TEST_F(MsgLimitsTest, ArchiveScriptGetsRemovedSlicesAndCloseWaits) {
  const std::string script = root + "/archive.sh";
  const std::string out = root + "/argv.txt";
  // The sleep keeps the script running when Close is called, so its output can be found only if
  // Close waited. The variable is printed last: a line that ends right after the final bar shows
  // the script did not receive it.
  WriteFile(script, "#!/bin/sh\nsleep 0.3\necho \"$1|$2|$3|${RIVU_STREAMING_ENCRYPTION_KEY}\" >> " +
                        out + "\necho done-$1\n");
  fs::permissions(script, fs::perms::owner_all);
  setenv("RIVU_STREAMING_ENCRYPTION_KEY", "secret", 1);
  auto o = base();
  o.SliceMaxMsgs = 2;
  o.SliceArchiveScript = script;
  MsgStoreLimits lim;
  lim.MaxMsgs = 2;
  auto ms = FileMsgStore::New(shared(o), "foo", lim, false);
  // With two messages per slice and a limit of two, storing message 4 empties slice 1; message 5
  // removes message 3 but slice 2 still holds message 4, so one slice is archived.
  for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE((*ms)->Store(msg(s)));
  ASSERT_FALSE((*ms)->Close());  // waits for the scripts
  unsetenv("RIVU_STREAMING_ENCRYPTION_KEY");
  std::string got = ReadFile(out);
  const std::string d = root + "/foo/msgs.";
  EXPECT_NE(got.find("foo|" + d + "1.dat.bak|" + d + "1.idx.bak|\n"), std::string::npos) << got;
  EXPECT_TRUE(fs::exists(d + "1.dat.bak"));
  EXPECT_FALSE(fs::exists(d + "1.dat"));
  EXPECT_TRUE(log->has("Output of archive script for foo (" + d + "1.dat.bak and " + d +
                       "1.idx.bak): done-foo"));

  // A script that cannot run is logged with its error.
  fs::remove_all(root + "/foo");
  fs::create_directory(root + "/foo");
  o.SliceArchiveScript = root + "/missing.sh";
  ms = FileMsgStore::New(shared(o), "foo", lim, false);
  for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE((*ms)->Store(msg(s)));
  ASSERT_FALSE((*ms)->Close());
  EXPECT_TRUE(log->has("Error invoking archive script \"" + root + "/missing.sh\""));
}

TEST_F(MsgLimitsTest, IdleSliceFilesAreClosed) {
  // Zero means no descriptor limit, in which case the write slice is exempt from idle closing.
  for (int64_t limit : {0, 2}) {
    SCOPED_TRACE(limit);
    fs::remove_all(root + "/foo");
    fs::create_directory(root + "/foo");
    auto o = base();
    o.SliceMaxMsgs = 3;
    o.FileDescriptorsLimit = limit;
    auto ms = FileMsgStore::New(shared(o), "foo", {}, false);
    for (uint64_t s = 1; s <= 30; s++) ASSERT_TRUE((*ms)->Store(msg(s)));
    // Once the cache let go of them, lookups reopen the old slices.
    ASSERT_TRUE(eventually([&] { return (*ms)->cacheSize() == 0; }));
    // Thirty messages at three per slice make ten slices, so these lookups open far more files
    // than the checks below allow to remain.
    for (uint64_t s = 1; s <= 30; s++) ASSERT_EQ((**(*ms)->Lookup(s)).Sequence, s);
    // Without a limit the write slice stays open; with one every file closes.
    const int want = limit ? 0 : 2;
    EXPECT_TRUE(eventually([&] { return storeFilesOpen() <= want; })) << storeFilesOpen();
    EXPECT_LE(storeFilesOpen(), 2);
    EXPECT_EQ((**(*ms)->Lookup(2)).Sequence, 2u);  // reopened on use
    // Storing must also work when idle closing has shut the write slice's files.
    ASSERT_TRUE((*ms)->Store(msg(31)));
  }
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
