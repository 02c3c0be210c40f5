/*
 * Checks the subscription store against real files in a temporary root. Some tests write subs.dat
 * record by record and let New replay it; others drive the store's methods and compare file sizes
 * and counters with sums worked out from the record layout. In those sums a file starts with a
 * 4-byte version header and a record has an 8-byte header before its payload, while the store's
 * own fileSize leaves the version header out.
 */
#include "broker/server/divo/stores/filestore_subs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;
using namespace testutil;
using namespace std::chrono_literals;

class SubStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TempRoot("fssubs");
    fs::create_directory(root + "/foo");
    log = std::make_shared<Recorder>();
  }
  void TearDown() override { fs::remove_all(root); }

  fileStoreSharedPtr shared(FileStoreOptions o = base()) {
    return SharedState(root, o, log);
  }
  static FileStoreOptions base() {
    FileStoreOptions o = DefaultFileStoreOptions();
    o.DoSync = false;
    return o;
  }
  // Writes subs.dat from records given as (type, encoded payload).
  void writeSubsFile(const std::vector<std::pair<uint8_t, std::string>>& recs) {
    // The file is opened for appending, so the records of an earlier case would otherwise stay in
    // front.
    fs::remove(root + "/foo/subs.dat");
    auto f = openFileWithFlags(root + "/foo/subs.dat", O_RDWR | O_CREAT | O_APPEND);
    ASSERT_TRUE(f);
    CRCTable crc;
    std::vector<char> buf;
    // Gives an already encoded payload the MarshalTo that writeRecord needs, so a test can put
    // chosen bytes under a chosen type, even an unknown one.
    struct raw {
      std::string b;
      size_t MarshalTo(std::span<char> out) const {
        memcpy(out.data(), b.data(), b.size());
        return b.size();
      }
    };
    for (auto& [t, p] : recs) ASSERT_TRUE(writeRecord(**f, buf, t, raw{p}, p.size(), crc));
  }
  static std::string state(uint64_t id) {
    spb::SubState s;
    s.ID = id;
    s.ClientID = "me";
    return s.Marshal();
  }
  static std::string upd(uint64_t id, uint64_t seq) {
    spb::SubStateUpdate u;
    u.ID = id;
    u.Seqno = seq;
    return u.Marshal();
  }
  static std::string del(uint64_t id) {
    spb::SubStateDelete d;
    d.ID = id;
    return d.Marshal();
  }

  std::string root;
  std::shared_ptr<Recorder> log;
};

TEST_F(SubStoreTest, RecoveryReplaysRecords) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> recs;
    size_t subs;
    uint64_t lastSent;
    PendingAcks pending;
    int64_t numRecs, delRecs;
    uint64_t maxSubID;
  };
  // The first row counts 3 records (created, sent 10, sent 11) and 1 obsolete for the
  // acknowledgement, with 11 still pending. In the last row the changed state carries no LastSent
  // and replaces the 4 reached before, while the pending 4 stays.
  std::vector<Case> cases = {
      {"sent and acked", {{1, state(1)}, {5, upd(1, 10)}, {5, upd(1, 11)}, {4, upd(1, 10)}}, 1, 11, {11}, 3, 1, 1},
      {"created then removed", {{1, state(3)}, {3, del(3)}}, 0, 0, {}, 1, 1, 3},
      {"remove of an unknown ID", {{3, del(7)}}, 0, 0, {}, 0, 0, 7},
      {"updates of unknown IDs", {{1, state(1)}, {4, upd(9, 1)}, {5, upd(9, 2)}}, 1, 0, {}, 1, 0, 1},
      {"changed state keeps pending", {{1, state(2)}, {5, upd(2, 4)}, {2, state(2)}}, 1, 0, {4}, 3, 1, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeSubsFile(c.recs);
    auto ss = FileSubStore::New(shared(), "foo", {}, true);
    ASSERT_TRUE(ss) << ss.error().Text();
    auto subs = (*ss)->Subscriptions();
    ASSERT_EQ(subs.size(), c.subs);
    if (c.subs) {
      EXPECT_EQ(subs[0]->Sub->LastSent, c.lastSent);
      EXPECT_EQ(subs[0]->Pending, c.pending);
    }
    auto k = (*ss)->Counters();
    EXPECT_EQ(k.numRecs, c.numRecs);
    EXPECT_EQ(k.delRecs, c.delRecs);
    EXPECT_EQ(k.maxSubID, c.maxSubID);
    spb::SubState next;
    ASSERT_FALSE((*ss)->CreateSub(next));
    // IDs seen only in a removal count as used: after the lone removal of 7 the next ID is 8.
    EXPECT_EQ(next.ID, c.maxSubID + 1);
    EXPECT_FALSE((*ss)->Close());
  }
}

TEST_F(SubStoreTest, RecoveryFailuresAndTornTail) {
  // The record is whole and its checksum fits, so the type check is what rejects it.
  writeSubsFile({{6, state(1)}});
  auto r = FileSubStore::New(shared(), "foo", {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unable to recover subscription store for [foo]: unexpected record type: 6");

  writeSubsFile({{1, state(1)}, {5, upd(1, 3)}});
  const std::string path = root + "/foo/subs.dat";
  const std::string whole = ReadFile(path);
  // Two bytes less leave the last record with a whole header and a short payload.
  WriteFile(path, whole.substr(0, whole.size() - 2));
  r = FileSubStore::New(shared(), "foo", {}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unexpected EOF"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(log->has("Unexpected EOF for file \"" + path + "\""));
  EXPECT_TRUE(log->has(" Type: 5"));
  EXPECT_EQ(FileSize(path), int64_t(whole.size() - 2));  // nothing cut without the option

  auto o = base();
  o.TruncateUnexpectedEOF = true;
  r = FileSubStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Subscriptions().size(), 1u);
  // The torn record was the sent one, so the subscription comes back with nothing pending.
  EXPECT_TRUE((*r)->Subscriptions()[0]->Pending.empty());
  EXPECT_EQ(FileSize(path), int64_t(4 + 8 + state(1).size()));
  (*r)->Close();

  // A zero tail is cut at the first zero header.
  WriteFile(path, ReadFile(path) + std::string(16, '\0'));
  r = FileSubStore::New(shared(), "foo", {}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(FileSize(path), int64_t(4 + 8 + state(1).size()));
}

TEST_F(SubStoreTest, CreateLimitsAndCompaction) {
  const std::string path = root + "/foo/subs.dat";
  auto o = base();
  // 0 turns the size check off, which leaves the percentage and the interval to decide.
  o.CompactMinFileSize = 0;
  o.CompactFragmentation = 50;
  SubStoreLimits lim;
  lim.MaxSubscriptions = 2;
  auto ss = FileSubStore::New(shared(o), "foo", lim, false);
  ASSERT_TRUE(ss);
  EXPECT_EQ(FileSize(path), 4);
  spb::SubState a, b, c;
  ASSERT_FALSE((*ss)->CreateSub(a));
  ASSERT_FALSE((*ss)->CreateSub(b));
  // Moves the buffered records to the file, so that its size can be compared before and after the
  // refused creation.
  ASSERT_FALSE((*ss)->Flush());
  const int64_t size2 = FileSize(path);
  EXPECT_EQ((*ss)->CreateSub(c), TooManySubscriptionsError);
  ASSERT_FALSE((*ss)->Flush());
  EXPECT_EQ(FileSize(path), size2);  // nothing written
  ASSERT_FALSE((*ss)->DeleteSub(b.ID));  // 1 × 100 / 2 = 50: compacted to subscription 1
  ASSERT_FALSE((*ss)->DeleteSub(a.ID));
  (*ss)->Close();

  // The example of the 33 % / 66 % rule, with no earlier compaction.
  fs::remove(path);
  ss = FileSubStore::New(shared(o), "foo", {}, false);
  ASSERT_TRUE(ss);
  spb::SubState s;
  ASSERT_FALSE((*ss)->CreateSub(s));
  ASSERT_FALSE((*ss)->AddSeqPending(s.ID, 1));
  ASSERT_FALSE((*ss)->AddSeqPending(s.ID, 2));
  ASSERT_FALSE((*ss)->AckSeqPending(s.ID, 1));  // 1 × 100 / 3 = 33: nothing happens
  auto k = (*ss)->Counters();
  EXPECT_EQ(k.numRecs, 3);
  EXPECT_EQ(k.delRecs, 1);
  ASSERT_FALSE((*ss)->AckSeqPending(s.ID, 2));  // 66: compacted
  // The compacted SubState record includes LastSent, so s needs the same value for its Size to
  // match the file.
  s.LastSent = 2;  // as the store holds it
  k = (*ss)->Counters();
  // Nothing is pending any more, so the new log is a single SubState record and none of it is
  // obsolete.
  EXPECT_EQ(k.numRecs, 1);
  EXPECT_EQ(k.delRecs, 0);
  EXPECT_EQ(FileSize(path), int64_t(4 + 8 + s.Size()));
  EXPECT_EQ(k.fileSize, int64_t(8 + s.Size()));
  // The next write goes to the new file.
  ASSERT_FALSE((*ss)->AddSeqPending(s.ID, 3));
  EXPECT_FALSE((*ss)->Close());
  // A second Close returns at once without an error.
  EXPECT_FALSE((*ss)->Close());
  auto again = FileSubStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(again);
  auto subs = (*again)->Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->Pending, (PendingAcks{3}));
  EXPECT_EQ(subs[0]->Sub->LastSent, 3u);
  // No temporary file is left in the root.
  for (auto& e : fs::directory_iterator(root)) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(SubStoreTest, TimersAndFlushAfterClosedFile) {
  auto o = base();
  o.AutoSync = 50ms;
  // With a single descriptor allowed, opening other.dat below makes the manager close subs.dat.
  o.FileDescriptorsLimit = 1;
  auto sh = shared(o);
  auto ss = FileSubStore::New(sh, "foo", {}, false);
  ASSERT_TRUE(ss);
  spb::SubState s;
  ASSERT_FALSE((*ss)->CreateSub(s));
  // Polls for up to 200 × 10 ms = 2 s, so a slow machine does not fail the test.
  for (int i = 0; i < 200 && (*ss)->Counters().synced == 0; i++) base::SleepFor(10ms);
  EXPECT_EQ((*ss)->Counters().synced, 1);  // the sync timer flushed the activity
  EXPECT_EQ(FileSize(root + "/foo/subs.dat"), int64_t(4 + 8 + s.Size()));
  // The files manager closes the file (its callback flushes); Flush reopens it.
  ASSERT_FALSE((*ss)->AddSeqPending(s.ID, 1));
  const int64_t withPending = int64_t(4 + 8 + s.Size() + 8 + upd(s.ID, 1).size());
  auto other = sh->fm->createFile("other.dat", O_RDWR | O_CREAT, nullptr);  // limit 1
  ASSERT_TRUE(other);
  // The pending record is in the file although Flush was not called: a flush has to come before
  // the handle is closed.
  EXPECT_EQ(FileSize(root + "/foo/subs.dat"), withPending);
  // Gives the only descriptor back, so that Flush can open subs.dat again.
  sh->fm->closeLockedFile(other->get());
  EXPECT_FALSE((*ss)->Flush());
  EXPECT_EQ(FileSize(root + "/foo/subs.dat"), withPending);
  EXPECT_FALSE((*ss)->Close());
  // Flush on a closed store reports success and does not open the file.
  EXPECT_FALSE((*ss)->Flush());
  // No timers at all: AutoSync 0 and BufferSize 0 write straight to the file.
  o.AutoSync = 0s;
  o.BufferSize = 0;
  // Recovery closes the file, so the write below also covers reopening without a buffer.
  auto direct = FileSubStore::New(shared(o), "foo", {}, true);
  ASSERT_TRUE(direct);
  const int64_t before = FileSize(root + "/foo/subs.dat");
  ASSERT_FALSE((*direct)->AddSeqPending(s.ID, 2));
  // With no buffer the record is in the file when the call returns.
  EXPECT_GT(FileSize(root + "/foo/subs.dat"), before);
  EXPECT_FALSE((*direct)->Close());
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
