/*
 * Exercises a raft log kept in a single file, with entries, stable values and channel IDs side by
 * side. The tests build records with entry(), open the log through open() in a directory of their
 * own, and compare what was stored with what is read back, either by pointer (served from the
 * cache) or field by field (read from the file). Several tests close and reopen the same path to
 * show what really reached the disk. A path can be held by one open log at a time, so the order of
 * closing and reopening matters throughout.
 */
#include "broker/server/divo/raft/raftlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "broker/server/divo/stores/filestore_testutil.h"

namespace torvan::broker::server::divo::raft {
namespace {

namespace fs = std::filesystem;

// mkdtemp overwrites the X's in place, so the template has to be a writable array. Tests declare
// the TempDir before the log, so the log is destroyed first and the directory is removed after it.
struct TempDir {
  fs::path p;
  TempDir() {
    char t[] = "/tmp/raftlog_test_XXXXXX";
    p = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(p); }
  std::string file() const { return (p / "raft.log").string(); }
};

// Term and AppendedAt are derived from the index, so a record returned under the wrong index shows
// up in expectSame: index 1 gives term 1, index 5 gives term 2, index 258 gives term 87.
LogEntryPtr entry(uint64_t idx, std::string data, uint8_t type = LogCommand) {
  auto e = std::make_shared<LogEntry>();
  e->Index = idx;
  e->Term = idx / 3 + 1;
  e->Type = type;
  e->Data = std::move(data);
  e->Extensions = "ext";
  e->AppendedAt = 1700000000000000000 + static_cast<int64_t>(idx);
  return e;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed open is
// reported here and comes back as null, which the bare EXPECT_TRUE(open(...)) checks rely on.
std::unique_ptr<RaftLog> open(const std::string& f, RaftLogOptions o = {},
                              logger::LoggerPtr log = nullptr) {
  auto r = RaftLog::Open(std::move(log), f, std::move(o));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? std::move(*r) : nullptr;
}

void expectSame(const LogEntry& a, const LogEntry& b) {
  EXPECT_EQ(a.Index, b.Index);
  EXPECT_EQ(a.Term, b.Term);
  EXPECT_EQ(a.Type, b.Type);
  EXPECT_EQ(a.Data, b.Data);
  EXPECT_EQ(a.Extensions, b.Extensions);
  EXPECT_EQ(a.AppendedAt, b.AppendedAt);
}

TEST(RaftLog, IndexesCacheAndMissingEntries) {
  TempDir d;
  auto rl = open(d.file(), {.LogCacheSize = 4});
  EXPECT_EQ(rl->FirstIndex().value(), 0u);
  EXPECT_EQ(rl->LastIndex().value(), 0u);
  std::vector<LogEntryPtr> es;
  for (uint64_t i = 1; i <= 5; ++i) es.push_back(entry(i, "op" + std::to_string(i)));
  // An Error tests true when it holds a failure, while a Result tests true on success.
  // ASSERT_FALSE on a store or delete therefore means that it worked, and on a GetLog that it
  // failed.
  ASSERT_FALSE(rl->StoreLogs(es));
  EXPECT_EQ(rl->FirstIndex().value(), 1u);
  EXPECT_EQ(rl->LastIndex().value(), 5u);
  // Index 5 is in the ring (shared record); index 1's slot now holds 5, so 1
  // is read from the file as a new record.
  EXPECT_EQ(rl->GetLog(5).value().get(), es[4].get());
  auto one = rl->GetLog(1);
  ASSERT_TRUE(one);
  EXPECT_NE(one->get(), es[0].get());
  expectSame(**one, *es[0]);
  // 0 lies below the first entry and 6 just past the last. 9 is four above 5, so in a ring of four
  // it falls on the slot holding 5; the lookup must compare the index and not just take what the
  // slot holds.
  for (uint64_t missing : {0ull, 6ull, 9ull}) {
    auto r = rl->GetLog(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "log not found");
  }
  // Reopened without cache: everything comes from the file.
  rl.reset();
  // The reset has to come before this line: open() runs before the assignment drops the old log,
  // and a second open of a held file fails.
  rl = open(d.file());
  for (auto& e : es) expectSame(*rl->GetLog(e->Index).value(), *e);
}

TEST(RaftLog, DeleteRangeEmptiesCacheAndLogs) {
  TempDir d;
  auto rec = std::make_shared<stores::testutil::Recorder>();
  auto rl = open(d.file(), {.LogCacheSize = 16}, rec);
  std::vector<LogEntryPtr> es;
  for (uint64_t i = 1; i <= 10; ++i) es.push_back(entry(i, "x"));
  ASSERT_FALSE(rl->StoreLogs(es));
  EXPECT_EQ(rl->GetLog(8).value().get(), es[7].get());

  ASSERT_FALSE(rl->DeleteRange(9, 3));  // nothing deleted, cache still emptied
  EXPECT_TRUE(rec->has("Deleting raft logs from 9 to 3"));
  EXPECT_EQ(rec->count("Deletion took "), 1u);
  // A different pointer with the entry still present shows that the record was read from the file
  // again.
  EXPECT_NE(rl->GetLog(8).value().get(), es[7].get());
  EXPECT_EQ(rl->LastIndex().value(), 10u);

  ASSERT_FALSE(rl->DeleteRange(0, 4));
  // Leaves a hole in the middle: 5, 6, 9 and 10 remain, so the first index is 5 and the last is
  // still 10.
  ASSERT_FALSE(rl->DeleteRange(7, 8));
  EXPECT_EQ(rl->FirstIndex().value(), 5u);
  for (uint64_t i : {1, 4, 7, 8}) EXPECT_EQ(rl->GetLog(i).error().Text(), "log not found") << i;
  for (uint64_t i : {5, 6, 9, 10}) EXPECT_TRUE(rl->GetLog(i)) << i;
  // The upper bound is the largest index there is, so counting one past it would wrap to 0.
  // Entries 9 and 10 go, and the last index falls back over the hole to 6.
  ASSERT_FALSE(rl->DeleteRange(9, UINT64_MAX));
  EXPECT_EQ(rl->LastIndex().value(), 6u);

  // Ranges that span many pages, at the start and at the end of the log.
  es.clear();
  // 590 entries of 300 bytes come to 177,000 bytes of data, far more than one page. They start at
  // 11, so 7 to 10 stay missing.
  for (uint64_t i = 11; i <= 600; ++i) es.push_back(entry(i, std::string(300, 'p')));
  ASSERT_FALSE(rl->StoreLogs(es));
  ASSERT_FALSE(rl->DeleteRange(1, 400));
  EXPECT_EQ(rl->FirstIndex().value(), 401u);
  ASSERT_FALSE(rl->DeleteRange(500, 600));
  EXPECT_EQ(rl->LastIndex().value(), 499u);
  // Everything (a snapshot taken right after the last entry).
  ASSERT_FALSE(rl->DeleteRange(401, 499));
  // An emptied log reports 0 for both ends, the same as a new one.
  EXPECT_EQ(rl->LastIndex().value(), 0u);
  EXPECT_EQ(rl->FirstIndex().value(), 0u);
}

TEST(RaftLog, FailedEntryStoresNoneOfTheBatch) {
  TempDir d;
  auto rl = open(d.file(), {.LogCacheSize = 8});
  ASSERT_FALSE(rl->StoreLog(entry(1, "kept")));
  // Fails the third of four entries, when 2 and 3 have come before it in the batch, so the checks
  // below would notice a partial write.
  rl->testEncodeFault = [](const LogEntry& e) {
    return e.Index == 4 ? base::Error::New("injected") : base::Error();
  };
  std::vector<LogEntryPtr> es{entry(2, "a"), entry(3, "b"), entry(4, "c"), entry(5, "d")};
  base::Error err = rl->StoreLogs(es);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("injected"), std::string::npos);
  EXPECT_EQ(rl->LastIndex().value(), 1u);
  // The cache has room for the whole batch, so this also shows that a failed store leaves none of
  // its entries there.
  for (uint64_t i = 2; i <= 5; ++i) EXPECT_EQ(rl->GetLog(i).error().Text(), "log not found");
  EXPECT_EQ(rl->GetLog(1).value()->Data, "kept");
}

TEST(RaftLog, StableValuesAndChannelIDs) {
  TempDir d;
  auto rl = open(d.file());
  for (auto key : {"CurrentTerm", "LastVoteCand"}) {
    auto r = rl->GetUint64(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "not found");
    EXPECT_EQ(rl->Get(key).error().Text(), "not found");
  }
  // Eight different bytes make the byte order visible: Get on the same key returns the raw value,
  // most significant byte first.
  ASSERT_FALSE(rl->SetUint64("CurrentTerm", 0x0102030405060708ull));
  EXPECT_EQ(rl->GetUint64("CurrentTerm").value(), 0x0102030405060708ull);
  EXPECT_EQ(rl->Get("CurrentTerm").value(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // An empty value counts as stored: Get returns it, not the "not found" of an absent key.
  ASSERT_FALSE(rl->Set("LastVoteCand", ""));
  EXPECT_EQ(rl->Get("LastVoteCand").value(), "");
  ASSERT_FALSE(rl->Set("LastVoteCand", "node-b"));
  EXPECT_EQ(rl->Get("LastVoteCand").value(), "node-b");

  // Unlike stable values, an unknown channel is no error and reads as 0; deleting one succeeds
  // too.
  EXPECT_EQ(rl->GetChannelID("foo").value(), 0u);
  ASSERT_FALSE(rl->SetChannelID("foo", 12));
  ASSERT_FALSE(rl->SetChannelID("foo", 40));
  ASSERT_FALSE(rl->SetChannelID("bar", 7));
  EXPECT_EQ(rl->GetChannelID("foo").value(), 40u);
  ASSERT_FALSE(rl->DeleteChannelID("foo"));
  ASSERT_FALSE(rl->DeleteChannelID("never"));
  EXPECT_EQ(rl->GetChannelID("foo").value(), 0u);
  EXPECT_EQ(rl->GetChannelID("bar").value(), 7u);
}

TEST(RaftLog, EncryptionSealsCommandDataOnly) {
  TempDir d;
  // Keeps the result independent of a key set in the environment the test runs in.
  unsetenv(stores::CryptoKeyEnv);
  // Written plain first: still readable once encryption is on.
  {
    auto rl = open(d.file());
    ASSERT_FALSE(rl->StoreLog(entry(1, "before")));
  }
  // Opens without encryption to see the stored bytes as they are. It holds the file during the
  // call, so it may run only while no other log is open on it.
  auto plainOf = [&](uint64_t idx) {
    auto rl = open(d.file());
    return rl->GetLog(idx).value()->Data;
  };
  std::vector<LogEntryPtr> es{entry(2, "secret op"), entry(3, ""), entry(4, "config", LogChange)};
  {
    auto rl = open(d.file(), {.Encrypt = true, .EncryptionCipher = "CHACHA", .EncryptionKey = "k3y"});
    ASSERT_FALSE(rl->StoreLogs(es));
    EXPECT_EQ(es[0]->Data, "secret op");  // the caller's record stays plain
    EXPECT_EQ(rl->GetLog(1).value()->Data, "before");
    for (auto& e : es) expectSame(*rl->GetLog(e->Index).value(), *e);
  }
  std::string sealed = plainOf(2);
  // The 9 plain bytes become 38, the first of which is the code of the cipher used.
  ASSERT_EQ(sealed.size(), std::string("secret op").size() + 29);
  EXPECT_EQ(sealed[0], stores::CryptoCodeChaChaPoly);
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  EXPECT_EQ(plainOf(3), "");
  EXPECT_EQ(plainOf(4), "config");
  {
    // The configured cipher does not limit what can be read: entry 2 was sealed with CHACHA and
    // opens under AES, as the key is the same.
    auto rl = open(d.file(), {.Encrypt = true, .EncryptionCipher = "AES", .EncryptionKey = "k3y"});
    EXPECT_EQ(rl->GetLog(2).value()->Data, "secret op");
  }
  {
    // With another key the read fails; it does not hand back the sealed bytes as data.
    auto rl = open(d.file(), {.Encrypt = true, .EncryptionCipher = "AES", .EncryptionKey = "other"});
    EXPECT_FALSE(rl->GetLog(2));
  }
  auto bad = RaftLog::Open(nullptr, d.file(), {.Encrypt = true, .EncryptionCipher = "ROT13", .EncryptionKey = "k"});
  EXPECT_FALSE(bad);
  // The failed open released the file.
  EXPECT_TRUE(open(d.file()));
}

TEST(RaftLog, CloseLockAndFileMode) {
  TempDir d;
  auto rl = open(d.file());
  EXPECT_EQ(fs::status(d.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = RaftLog::Open(nullptr, d.file(), {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("in use"), std::string::npos);
  EXPECT_FALSE(rl->Close());
  EXPECT_FALSE(rl->Close());
  EXPECT_TRUE(rl->GetLog(1).error().Is(ErrLogClosed));
  EXPECT_TRUE(rl->StoreLog(entry(1, "x")).Is(ErrLogClosed));
  EXPECT_TRUE(rl->SetUint64("k", 1).Is(ErrLogClosed));
  EXPECT_FALSE(rl->LastIndex());
  // The closed RaftLog object still exists here, so it is Close, not the destructor, that gives up
  // the file.
  EXPECT_TRUE(open(d.file()));
}

TEST(RaftLog, MapGrowsWhenFull) {
  TempDir d;
  auto rl = open(d.file(), {.MapSize = 1 << 20});
  // 128 entries of 64 KiB make 8 MiB of data against a 1 MiB map, so the map has to grow several
  // times over while batches are being stored.
  std::string big(64 << 10, 'z');
  for (uint64_t i = 1; i <= 64; ++i) {
    std::vector<LogEntryPtr> batch{entry(2 * i - 1, big), entry(2 * i, big)};
    ASSERT_FALSE(rl->StoreLogs(batch)) << i;
  }
  EXPECT_EQ(rl->LastIndex().value(), 128u);
  EXPECT_EQ(rl->GetLog(77).value()->Data, big);
  ASSERT_FALSE(rl->DeleteRange(1, 100));
  EXPECT_EQ(rl->FirstIndex().value(), 101u);
}

// The file is plain LMDB: its own dump tool lists "logs" keyed by 8-byte
// big-endian index, each value one MessagePack array of six fields.
TEST(RaftLog, DumpToolReadsEntries) {
  if (std::system("command -v mdb_dump >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mdb_dump";
  TempDir d;
  {
    auto rl = open(d.file());
    // 258 is 0x0102, so its key shows the byte order, and its index no longer fits the one-byte
    // MessagePack form that index 1 uses.
    ASSERT_FALSE(rl->StoreLogs(std::vector<LogEntryPtr>{entry(1, "A"), entry(258, "B")}));
  }
  // -n tells the tool that the path is the database file itself and not a directory; -s picks the
  // named database.
  std::string cmd = "mdb_dump -n -s logs " + d.file();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  // Key, then value: fixarray(6), index, term, type 0, bin8 len 1 "A" ...
  EXPECT_NE(out.find(" 0000000000000001\n 96010100c40141"), std::string::npos) << out;
  EXPECT_NE(out.find(" 0000000000000102\n 96cd0102"), std::string::npos) << out;
}

// Term and vote reach the file before the call returns, even with entry
// syncing off; entries written with Sync off survive the process dying.
TEST(RaftLog, VoteAndEntriesSurviveKill9) {
  TempDir d;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit or the signal, so no destructor runs in it; TempDir's would
  // delete the directory the parent is about to read. The different exit codes tell which step
  // failed.
  if (pid == 0) {
    auto r = RaftLog::Open(nullptr, d.file(), {.Sync = false});
    if (!r) _exit(2);
    if ((*r)->SetUint64("CurrentTerm", 9) || (*r)->Set("LastVoteCand", "x-1")) _exit(3);
    if ((*r)->StoreLog(entry(1, "op"))) _exit(4);
    raise(SIGKILL);
    _exit(5);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  auto rl = open(d.file());
  EXPECT_EQ(rl->GetUint64("CurrentTerm").value(), 9u);
  EXPECT_EQ(rl->Get("LastVoteCand").value(), "x-1");
  EXPECT_EQ(rl->GetLog(1).value()->Data, "op");
}

// Engine writes and reads beside server lookups, from several threads.
TEST(RaftLog, ConcurrentStoreReadAndDelete) {
  TempDir d;
  auto rl = open(d.file(), {.LogCacheSize = 32});
  std::atomic<uint64_t> last{0};
  std::atomic<uint64_t> deleted{0};  // entries up to here may be gone
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 400; i += 4) {
      std::vector<LogEntryPtr> b;
      for (uint64_t j = i; j < i + 4; ++j) b.push_back(entry(j, "d" + std::to_string(j)));
      if (rl->StoreLogs(b)) failed = true;
      last = i + 3;
      // True for i = 101, 201 and 301, which delete up to 51, 151 and 251.
      if (i % 100 == 1 && i > 1) {
        // Raised before the delete starts. Set afterwards, a reader could miss an entry while the
        // old bound still said it must be there.
        deleted = i - 50;
        if (rl->DeleteRange(1, i - 50)) failed = true;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      while (last.load() < 400) {
        uint64_t l = last.load();
        if (l == 0) continue;
        // A reader that fell behind may ask for an entry deleted meanwhile;
        // one it gets must be the one stored.
        auto r = rl->GetLog(l);
        // A found entry must carry its own data; a missing one is fine only up to the deleted
        // bound. For example, a reader still holding 48 may find it gone once 1 to 51 are deleted.
        if (r ? (*r)->Data != "d" + std::to_string(l) : l > deleted.load()) failed = true;
        // Each reader has a channel of its own, so it must read back exactly what it has just set.
        if (rl->SetChannelID("ch" + std::to_string(t), l) || rl->GetChannelID("ch" + std::to_string(t)).value() != l)
          failed = true;
        if (!rl->FirstIndex()) failed = true;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace torvan::broker::server::divo::raft
