// The file store against damaged files and failed writes: every start finds
// the damage, logs it with the file's name, and serves what is intact; a
// write that fails part way (a full disk) never leaves a file that a later
// start cannot read.
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "broker/server/divo/stores/filestore.h"
#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

constexpr uint64_t kMsgs = 10;  // two slices of five

spb::ServerInfo serverInfo() {
  spb::ServerInfo i;
  i.ClusterID = "damage";
  i.Discovery = "_DIVO.discover.damage";
  return i;
}

spb::ClientInfo client(const std::string& id) {
  spb::ClientInfo c;
  c.ID = id;
  c.HbInbox = "_INBOX." + id;
  return c;
}

std::string body(uint64_t seq) { return "message-" + std::to_string(seq) + std::string(40, 'x'); }

MsgPtr msg(uint64_t seq) {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "foo";
  m->Data = body(seq);
  m->Timestamp = 1000 + static_cast<int64_t>(seq);
  return m;
}

FileStoreOption settings(bool truncate, int64_t bufferSize = 0) {
  return [=](FileStoreOptions& o) {
    o.DoSync = false;
    o.DoCRC = true;
    o.TruncateUnexpectedEOF = truncate;
    o.SliceMaxMsgs = 5;
    if (bufferSize > 0) o.BufferSize = bufferSize;
    return Error();
  };
}

void flip(const std::string& path, int64_t offset) {
  std::string b = ReadFile(path);
  ASSERT_LT(offset, static_cast<int64_t>(b.size())) << path;
  b[static_cast<size_t>(offset)] ^= 0x5a;
  WriteFile(path, b);
}

void cut(const std::string& path, int64_t bytes) { fs::resize_file(path, fs::file_size(path) - bytes); }

// The data-file offset of the k-th record (from 0), read from the index.
int64_t recordOffset(const std::string& idx, int k) {
  std::string b = ReadFile(idx);
  int64_t off = 0;
  for (int i = 0; i < 8; i++)
    off |= static_cast<int64_t>(static_cast<uint8_t>(b[4 + 32 * k + 8 + i])) << (8 * i);
  return off;
}

struct damageCase {
  const char* name;
  std::function<void(const std::string& root)> damage;
  const char* logged;          // part of the file name the log must hold
  std::set<uint64_t> missing;  // messages lost to the damage
  std::set<std::string> clients;
  bool hasSub;
  std::set<uint64_t> pending;
};

class FileStoreDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pristine = TempRoot("fsdamage");
    log = std::make_shared<Recorder>();
    auto s = NewFileStore(log, pristine, nullptr, {settings(false)});
    ASSERT_TRUE(s);
    ASSERT_FALSE(*(*s)->Recover());
    ASSERT_FALSE((*s)->Init(serverInfo()));
    ASSERT_TRUE((*s)->AddClient(client("A")));
    ASSERT_TRUE((*s)->AddClient(client("B")));
    auto ch = (*s)->CreateChannel("foo");
    ASSERT_TRUE(ch);
    for (uint64_t q = 1; q <= kMsgs; q++) ASSERT_TRUE((*ch)->Msgs->Store(msg(q)));
    spb::SubState sub;
    sub.ClientID = "B";
    sub.DurableName = "dur";
    ASSERT_FALSE((*ch)->Subs->CreateSub(sub));
    for (uint64_t q = 8; q <= 10; q++) ASSERT_FALSE((*ch)->Subs->AddSeqPending(sub.ID, q));
    ASSERT_FALSE((*ch)->Subs->AckSeqPending(sub.ID, 8));
    ASSERT_FALSE((*s)->Close());
  }
  void TearDown() override {
    fs::remove_all(pristine);
    if (!root.empty()) fs::remove_all(root);
  }

  std::string pristine, root;
  std::shared_ptr<Recorder> log;
};

// One flipped byte in each kind of file, torn tails and missing files: each
// start succeeds, names the damaged file in the log, and serves everything
// the damage did not reach; new messages are taken after it.
TEST_F(FileStoreDamageTest, EveryCaseStartsAndServesWhatIsIntact) {
  const std::set<std::string> both{"A", "B"};
  const std::set<uint64_t> none;
  const std::vector<damageCase> cases = {
      {"server.dat payload",
       [](const std::string& r) { flip(r + "/server.dat", 14); }, "server.dat", none, both, true, {9, 10}},
      {"server.dat version word",
       [](const std::string& r) { flip(r + "/server.dat", 0); }, "server.dat", none, both, true, {9, 10}},
      {"clients.dat last record",
       [](const std::string& r) { flip(r + "/clients.dat", int64_t(fs::file_size(r + "/clients.dat")) - 2); },
       "clients.dat", none, {"A"}, true, {9, 10}},
      {"subs.dat last record",
       [](const std::string& r) { flip(r + "/foo/subs.dat", int64_t(fs::file_size(r + "/foo/subs.dat")) - 1); },
       "subs.dat", none, both, true, {8, 9, 10}},
      {"subs.dat version word",
       [](const std::string& r) { flip(r + "/foo/subs.dat", 1); }, "subs.dat", none, both, true, {9, 10}},
      {"record inside a slice",
       [](const std::string& r) { flip(r + "/foo/msgs.1.dat", recordOffset(r + "/foo/msgs.1.idx", 2) + 12); },
       "msgs.1.dat", {3}, both, true, {9, 10}},
      {"last record of the last slice",
       [](const std::string& r) { flip(r + "/foo/msgs.2.dat", int64_t(fs::file_size(r + "/foo/msgs.2.dat")) - 3); },
       "msgs.2.dat", {10}, both, true, {9, 10}},
      {"offset in an index entry",
       [](const std::string& r) { flip(r + "/foo/msgs.1.idx", 4 + 32 * 2 + 8); }, "msgs.1.idx", none, both, true,
       {9, 10}},
      {"data file version word, index gone",
       [](const std::string& r) {
         flip(r + "/foo/msgs.1.dat", 0);
         fs::remove(r + "/foo/msgs.1.idx");
       },
       "msgs.1.dat", none, both, true, {9, 10}},
      {"torn tail of the last slice",
       [](const std::string& r) { cut(r + "/foo/msgs.2.dat", 5); }, "msgs.2.dat", {10}, both, true, {9, 10}},
      {"torn tail of subs.dat",
       [](const std::string& r) { cut(r + "/foo/subs.dat", 3); }, "subs.dat", none, both, true, {8, 9, 10}},
      {"torn tail of clients.dat",
       [](const std::string& r) { cut(r + "/clients.dat", 3); }, "clients.dat", none, {"A"}, true, {9, 10}},
      {"missing index",
       [](const std::string& r) { fs::remove(r + "/foo/msgs.2.idx"); }, "", none, both, true, {9, 10}},
      {"missing subs.dat",
       [](const std::string& r) { fs::remove(r + "/foo/subs.dat"); }, "subs.dat", none, both, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root = pristine + "-" + std::to_string(n++);
    fs::copy(pristine, root, fs::copy_options::recursive);
    c.damage(root);
    log->clear();
    auto s = NewFileStore(log, root, nullptr, {settings(true)});
    ASSERT_TRUE(s);
    auto r = (*s)->Recover();
    if (!r && r.error().Is(NoStateRecoveredError)) {
      // What the streaming server does: a fresh server record, then again.
      ASSERT_FALSE((*s)->Init(serverInfo()));
      r = (*s)->Recover();
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    std::set<std::string> clients;
    for (auto& cl : (*r)->Clients) clients.insert(cl->ID);
    EXPECT_EQ(clients, c.clients);
    ASSERT_EQ((*r)->Channels.count("foo"), 1u);
    auto& rc = (*r)->Channels["foo"];
    ASSERT_EQ(rc->Subscriptions.size(), c.hasSub ? 1u : 0u);
    if (c.hasSub) {
      std::set<uint64_t> pending(rc->Subscriptions[0]->Pending.begin(), rc->Subscriptions[0]->Pending.end());
      EXPECT_EQ(pending, c.pending);
    }
    auto& ms = *rc->Channel->Msgs;
    for (uint64_t q = 1; q <= kMsgs; q++) {
      auto m = ms.Lookup(q);
      ASSERT_TRUE(m) << q << ": " << m.error().Text();
      if (c.missing.count(q)) {
        EXPECT_FALSE(*m) << q;
      } else {
        ASSERT_TRUE(*m) << q;
        EXPECT_EQ((*m)->Data, body(q));
      }
    }
    // Found at the start, or (a record inside a slice) when it is read.
    if (*c.logged) {
      bool named = false;
      for (auto& l : log->lines())
        named |= l.rfind("ERR", 0) == 0 && l.find(c.logged) != std::string::npos;
      EXPECT_TRUE(named) << "no error line names " << c.logged;
    }
    // Writing goes on after what is left.
    auto last = ms.LastSequence();
    ASSERT_TRUE(last);
    ASSERT_TRUE(ms.Store(msg(*last + 1)));
    auto m = ms.Lookup(*last + 1);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->Data, body(*last + 1));
    EXPECT_FALSE((*s)->Close());

    // And the store it leaves starts cleanly, strict this time.
    log->clear();
    auto again = NewFileStore(log, root, nullptr, {settings(false)});
    ASSERT_TRUE(again);
    auto r2 = (*again)->Recover();
    ASSERT_TRUE(r2) << r2.error().Text();
    EXPECT_FALSE((*again)->Close());
    fs::remove_all(root);
  }
  root.clear();
}

// A damaged record is not repaired without TruncateUnexpectedEOF: the start
// fails with the checksum error, the log names the file and the way out, and
// the file is left as it is.
TEST_F(FileStoreDamageTest, WithoutTruncationDamageFailsTheStartAndChangesNothing) {
  root = pristine + "-strict";
  fs::copy(pristine, root, fs::copy_options::recursive);
  const std::string subs = root + "/foo/subs.dat";
  flip(subs, int64_t(fs::file_size(subs)) - 1);
  const std::string before = ReadFile(subs);
  auto s = NewFileStore(log, root, nullptr, {settings(false)});
  ASSERT_TRUE(s);
  auto r = (*s)->Recover();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("corrupted data"), std::string::npos) << r.error().Text();
  // The log names the file and the way out.
  EXPECT_TRUE(log->has("Corrupted record in file \"" + subs + "\""));
  EXPECT_TRUE(log->has("or move it out of the store"));
  (*s)->Close();
  EXPECT_EQ(ReadFile(subs), before);
}

// Writes that fail part way, as on a full disk (the file size limit makes
// each write that crosses it stop there, with EFBIG): the subscription and
// message files are cut back to their last whole record, so once space is
// back new records follow whole ones and a strict start reads every file;
// subscription records taken before a flush failed are written once it can.
TEST(FileStoreWriteFailure, FilesStayReadableAndLaterWritesAreKept) {
  std::string root = TempRoot("fsfull");
  auto log = std::make_shared<Recorder>();
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);

  uint64_t subID = 0, seq = 0;
  // Sequences whose pending record was taken, or refused, while writes failed.
  std::set<uint64_t> taken, refused;
  std::set<uint64_t> storedAfter;  // messages stored once space was back
  {
    // A write buffer that still grows: growing flushes it.
    auto s = NewFileStore(log, root, nullptr, {settings(false, 64 * 1024)});
    ASSERT_TRUE(s);
    ASSERT_FALSE(*(*s)->Recover());
    ASSERT_FALSE((*s)->Init(serverInfo()));
    ASSERT_TRUE((*s)->AddClient(client("A")));
    auto ch = (*s)->CreateChannel("foo");
    ASSERT_TRUE(ch);
    spb::SubState sub;
    sub.ClientID = "A";
    sub.DurableName = "dur";
    ASSERT_FALSE((*ch)->Subs->CreateSub(sub));
    subID = sub.ID;
    auto& ms = *(*ch)->Msgs;
    auto& ss = *(*ch)->Subs;
    // subs.dat grows past every slice file, so it is the file that meets
    // the limit first.
    for (; seq < 400; seq++) {
      if (seq % 40 == 0) {
        ASSERT_TRUE(ms.Store(msg(seq / 40 + 1)));
      }
      ASSERT_FALSE(ss.AddSeqPending(subID, seq + 1));
    }
    ASSERT_FALSE(ss.Flush());
    const auto size = fs::file_size(root + "/foo/subs.dat");
    rlimit lim = saved;
    lim.rlim_cur = size + 300;  // records of ~12 bytes: the limit falls inside one
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int failed = 0;
    uint64_t q = ms.LastSequence().value();
    // Records pile up in the buffer until it grows (and flushes), then
    // explicit flushes.
    auto pend = [&](uint64_t q) {
      if (ss.AddSeqPending(subID, q)) {
        failed++;
        refused.insert(q);
      } else {
        taken.insert(q);
      }
    };
    for (int i = 0; i < 1500; i++) pend(1000 + i);
    for (int i = 0; i < 100; i++) {
      pend(3000 + i);
      if (i % 7 == 0 && ss.Flush()) failed++;
      if (i % 20 == 0 && ms.Store(msg(q + 1))) q++;
    }
    // The message slices are under the limit until a big message comes.
    auto big = std::make_shared<pb::MsgProto>(*msg(q + 1));
    big->Data = std::string(16 * 1024, 'b');
    // Taken into the write buffer, it fails when the buffer goes out.
    if (ms.Store(big)) EXPECT_TRUE(ms.Flush());
    EXPECT_GT(failed, 0) << "no write met the limit";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    // Space again: what is written now is kept.
    for (uint64_t k = 0; k < 20; k++) ASSERT_FALSE(ss.AddSeqPending(subID, 5000 + k));
    ASSERT_FALSE(ss.AckSeqPending(subID, 5000));
    for (int k = 0; k < 3; k++) {
      auto r = ms.Store(msg(ms.LastSequence().value() + 1));
      ASSERT_TRUE(r) << r.error().Text();
      storedAfter.insert(*r);
    }
    ASSERT_FALSE((*s)->Close());
  }
  sigaction(SIGXFSZ, &old, nullptr);

  log->clear();
  auto s = NewFileStore(log, root, nullptr, {settings(false)});
  ASSERT_TRUE(s);
  auto r = (*s)->Recover();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(*r);
  for (auto& l : log->lines()) EXPECT_EQ(l.rfind("ERR", 0), std::string::npos) << l;
  auto& rc = (*r)->Channels["foo"];
  ASSERT_TRUE(rc);
  ASSERT_EQ(rc->Subscriptions.size(), 1u);
  const auto& pending = rc->Subscriptions[0]->Pending;
  for (uint64_t k = 1; k < 20; k++) EXPECT_TRUE(pending.count(5000 + k)) << 5000 + k;
  EXPECT_FALSE(pending.count(5000));
  // Nothing taken was lost (records a failed flush held went out once it
  // could), and nothing refused was kept.
  EXPECT_FALSE(refused.empty());
  for (uint64_t q : taken) EXPECT_TRUE(pending.count(q)) << q;
  for (uint64_t q : refused) EXPECT_FALSE(pending.count(q)) << q;
  for (uint64_t q : storedAfter) {
    auto m = rc->Channel->Msgs->Lookup(q);
    ASSERT_TRUE(m && *m) << q;
    EXPECT_EQ((*m)->Data, body(q));
  }
  EXPECT_FALSE((*s)->Close());
  fs::remove_all(root);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
