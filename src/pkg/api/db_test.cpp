/*
 * Runs the store through its public calls, with each test that opens a store doing so in a
 * temporary directory of its own and comparing what comes back by its binary form or its error
 * text. The LMDB command line tools and the LMDB C interface look at the file from outside the DB
 * class, or plant bytes in it. One test starts this program a second time to read in a new
 * process, and another has a child process hold the file's lock while Init waits. Saves and reads
 * work only between a successful Init and Close.
 */
#include "pkg/api/db.h"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/api/test_helpers.h"

// POSIX leaves the declaration of this variable to the program; the spawned lock holder gets this
// process's environment through it.
extern char** environ;

namespace torvan::pkg::api {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-03-14 09:05:00 UTC.
const timebucket::Time t0 = timebucket::Time{} + std::chrono::seconds(1773479100);

// Owns a fresh directory and removes it with its contents at the end of the scope. Tests declare
// it before their DB, so the DB is destroyed first and its file is still there at that moment.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string tmpl = ::testing::TempDir() + "pkg_api_db_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testing::RunCommand;

// The values one process saves and another reads back.
std::map<std::string, EntitiesGroup> groups() {
  // The times are constants because two processes build this value separately and compare the
  // bytes. A Created taken from the clock would make them differ.
  EntitiesGroup ch, cl;
  ch.Created = cl.Created = 1700000000000;
  Entity e;
  e.Time = 1700000000000;
  e.Type = "queues";
  e.Name = "orders";
  // The "send" side is stored in In, so this gives In.Messages = 3 and raises the entity's
  // LastSeen to 1700000000500.
  e.SetClient("send", "c1").SetValues("send", "messages", 3).SetValues("send", "last_seen", 1700000000500);
  ch.AddEntity("queues", e);
  Entity c = e;
  c.Type = "queues/orders";
  c.Name = "c1";
  cl.AddEntity("queues/orders", c);
  // This must come after AddEntity, which has already raised LastSeen to 1700000000500; a save or
  // read that recomputed it would bring that number back in place of 42.
  ch.LastSeen = 42;  // stored as it is, not recomputed
  return {{"channels", ch}, {"clients", cl}};
}

Topology topology() {
  Topology t;
  t.Hosts = {"node-a", "node-b"};
  t.AddRecord({"c1", "node-a", "orders", "send", "queues", 1700000000000});
  return t;
}

// Two points under one key, at 09:05:17 and 09:10:00. The caller's n goes into both, so maps built
// with different n can be told apart after a read.
timebucket::TimeBucketsMap buckets(int64_t n) {
  timebucket::TimeBucketsMap m;
  m.Add("queues/orders", t0 + 17s, timebucket::TimeBucketItem{}.SetInMessages(n));
  m.Add("queues/orders", t0 + 5min, timebucket::TimeBucketItem{}.SetOutVolume(n));
  return m;
}

TEST(DB, FirstStartMakesDirectoryFileAndBuckets) {
  TempDir tmp;
  // Neither "store" nor "node-a" exists yet, so Init has to make the parent directory as well.
  std::string dir = tmp.path() + "/store/node-a";
  DB db;
  ASSERT_FALSE(db.Init(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/torvan.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(db.Path(), dir + "/torvan.db");

  EXPECT_EQ(db.GetLastEntities().error().Text(), "last entities not found");
  EXPECT_EQ(db.GetLastTopology().error().Text(), "last topology not found");
  EXPECT_EQ(db.GetTimeBucketsChannelsMap().error().Text(), "last timebucket not found");
  EXPECT_EQ(db.GetTimeBucketsClientsMap().error().Text(), "last timebucket not found");
  auto m = buckets(1);
  // Both maps report a missing value with the same text, so saving one and reading the other shows
  // that they are kept apart.
  ASSERT_FALSE(db.SaveTimeBucketsChannelsMap(m));
  EXPECT_TRUE(db.GetTimeBucketsChannelsMap());
  EXPECT_EQ(db.GetTimeBucketsClientsMap().error().Text(), "last timebucket not found");
  ASSERT_FALSE(db.Close());

  // The -a option reports every named sub-database, and -n takes the path as the data file itself
  // rather than as a directory.
  std::string stat = RunCommand("mdb_stat -a -n " + dir + "/torvan.db 2>&1");
  for (const char* b : {"topology", "timebucket", "entities"})
    EXPECT_NE(stat.find(std::string("Status of ") + b), std::string::npos) << stat;
}

// Covers both closed states: a DB that was never opened and one that was opened and closed again.
TEST(DB, ClosedStoreRefusesEveryCall) {
  TempDir tmp;
  DB db;
  EXPECT_EQ(db.SaveLastTopology(topology()).Text(), "database not open");
  ASSERT_FALSE(db.Init(tmp.path()));
  ASSERT_FALSE(db.Close());
  // A second Close is not an error.
  ASSERT_FALSE(db.Close());
  auto m = buckets(1);
  EXPECT_EQ(db.SaveLastTopology(topology()).Text(), "database not open");
  EXPECT_EQ(db.SaveLastEntitiesGroup(groups()).Text(), "database not open");
  EXPECT_EQ(db.SaveTimeBucketsClientsMap(m).Text(), "database not open");
  EXPECT_EQ(db.GetLastTopology().error().Text(), "database not open");
  EXPECT_EQ(db.GetTimeBucketsChannelsMap().error().Text(), "database not open");
}

// A save of the value already stored commits nothing (the store's last
// transaction stays); a changed value is written and read back.
TEST(DB, EqualValueIsNotWrittenAgain) {
  TempDir tmp;
  DB db;
  ASSERT_FALSE(db.Init(tmp.path()));
  // LMDB raises the last transaction ID with each committed write, so an unchanged ID means that
  // nothing was written. The tool runs as a separate process because LMDB does not allow one
  // process to open the same file twice at a time. Without the expected line the whole output is
  // returned, which then shows up in the failure message.
  auto lastTxn = [&] {
    std::string out = RunCommand("mdb_stat -e -n " + db.Path() + " 2>&1");
    auto at = out.find("Last transaction ID: ");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  };
  auto g = groups();
  Topology t = topology();
  ASSERT_FALSE(db.SaveLastEntitiesGroup(g));
  ASSERT_FALSE(db.SaveLastTopology(t));
  const std::string saved = lastTxn();
  ASSERT_FALSE(db.SaveLastEntitiesGroup(g));
  ASSERT_FALSE(db.SaveLastTopology(t));
  EXPECT_EQ(lastTxn(), saved);
  // Messages goes from 3 to 4 while the LastSeen values of the group stay as they were, so a
  // comparison by LastSeen alone would miss this change.
  g["channels"].GetEntity("queues", "orders")->In.Messages++;
  t.Records[0].LastSeen++;
  ASSERT_FALSE(db.SaveLastEntitiesGroup(g));
  ASSERT_FALSE(db.SaveLastTopology(t));
  EXPECT_NE(lastTxn(), saved);
  EXPECT_EQ(ToBinary(*db.GetLastEntities()), ToBinary(g));
  EXPECT_EQ(db.GetLastTopology()->ToBinary(), t.ToBinary());
  // After a restart, the value read back is known as the stored one.
  ASSERT_FALSE(db.Close());
  DB again;
  ASSERT_FALSE(again.Init(tmp.path()));
  // Taken after Init, so that a transaction committed while opening is not counted against the
  // save below.
  const std::string last = lastTxn();
  auto back = again.GetLastTopology();
  ASSERT_TRUE(back);
  ASSERT_FALSE(again.SaveLastTopology(*back));
  EXPECT_EQ(lastTxn(), last);
  back->Records[0].LastSeen++;
  ASSERT_FALSE(again.SaveLastTopology(*back));
  EXPECT_EQ(again.GetLastTopology()->ToBinary(), back->ToBinary());
}

// The file's pages that saves and reads went through are not left in this
// process's resident set: a growing value moves to fresh pages at every
// save, and the process took in the whole file over time.
TEST(DB, SavesLeaveNoPagesOfTheFileResident) {
  TempDir tmp;
  DB db;
  ASSERT_FALSE(db.Init(tmp.path()));
  // The Rss of the mappings of the file, from /proc/self/smaps: a mapping's
  // header line "start-end perms offset dev inode path", then its fields.
  auto residentKiB = [&] {
    std::ifstream in("/proc/self/smaps");
    int64_t kib = 0;
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
      unsigned long start, end;
      // Only a header line yields two hex numbers joined by a dash. A field line such as
      // "AnonHugePages:" yields one at most, because 'A' is a hex digit but no dash follows. The
      // flag then holds for the field lines up to the next header.
      if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2)
        ours = line.ends_with(" " + db.Path());
      else if (ours && line.rfind("Rss:", 0) == 0)
        kib += std::atoll(line.c_str() + 4);
    }
    return kib;
  };
  Topology t;
  // Client names are new in every round, so the saved value grows by 2000 records each time, up to
  // 40000.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 2000; ++i)
      t.AddRecord({fmt::format("client-{}-{}", round, i), "node-a", "channel", "send", "queues", i});
    ASSERT_FALSE(db.SaveLastTopology(t));
    ASSERT_TRUE(db.GetLastTopology());
  }
  // The limit below means something only if the file is far larger than it: more than 1 MiB
  // against 64 KiB, which is 16 pages of 4 KiB.
  ASSERT_GT(std::filesystem::file_size(db.Path()), size_t{1} << 20);
  EXPECT_LE(residentKiB(), 64) << "KiB of " << db.Path() << " resident";
}

// Saves in this process, then reads in a new one (this program again, with
// the child test selected).
TEST(DB, NewProcessReadsWhatWasSaved) {
  TempDir tmp;
  {
    DB db;
    ASSERT_FALSE(db.Init(tmp.path()));
    // The different numbers, 5 and 7, would expose channels and clients being swapped on the way.
    auto ch = buckets(5), cl = buckets(7);
    ASSERT_FALSE(db.SaveLastEntitiesGroup(groups()));
    ASSERT_FALSE(db.SaveLastTopology(topology()));
    ASSERT_FALSE(db.SaveTimeBucketsChannelsMap(ch));
    ASSERT_FALSE(db.SaveTimeBucketsClientsMap(cl));
    ASSERT_FALSE(db.Close());
  }
  // The link resolves to the running test binary, wherever it was started from.
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string out = RunCommand("TORVAN_DB_CHILD_DIR=" + tmp.path() + " " + self +
                        " --gtest_filter=DBChild.ReadsSavedValues 2>&1; echo rc=$?");
  // The exit status alone proves too little: a filter that matches no test, or a skipped test,
  // also ends with 0 but reports "0 tests" as passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// The second process's half of the test above. In an ordinary run the variable is not set and the
// test skips itself.
TEST(DBChild, ReadsSavedValues) {
  const char* dir = std::getenv("TORVAN_DB_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run by DB.NewProcessReadsWhatWasSaved";
  DB db;
  ASSERT_FALSE(db.Init(dir));
  auto g = db.GetLastEntities();
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(ToBinary(*g), ToBinary(groups()));
  EXPECT_EQ(g->at("channels").LastSeen, 42);
  auto t = db.GetLastTopology();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ToBinary(), topology().ToBinary());
  // The restored series continue the same grid as a live one.
  for (auto [get, n] : {std::pair{&DB::GetTimeBucketsChannelsMap, 5}, std::pair{&DB::GetTimeBucketsClientsMap, 7}}) {
    // Both getters have the same signature, so one loop body calls them through a member pointer.
    // Restore then turns the stored streams back into series that can take new points.
    auto m = (db.*get)();
    ASSERT_TRUE(m) << m.error().Text();
    m->Restore();
    auto live = buckets(n);
    for (auto* x : {&*m, &live}) x->Add("queues/orders", t0 + 9min, timebucket::TimeBucketItem{}.SetInMessages(1));
    const auto& a = m->Channels.at("queues/orders").series;
    const auto& b = live.Channels.at("queues/orders").series;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.All(i), b.All(i)) << i;
    // The buckets are counted from the first point and not from the full minute. The point added
    // at 09:14:00 falls into the bucket that starts 8 minutes after 09:05:17, at 09:13:17.
    EXPECT_EQ(a.All(0).back().Timestamp, t0 + 17s + 8min);
    EXPECT_EQ(a.Total().InMessages, 1);  // the total restarts
  }
}

TEST(DB, FileHeldByAnotherProcessTimesOut) {
  TempDir tmp;
  std::string file = tmp.path() + "/torvan.db";
  pid_t pid = 0;
  // The flock command creates the file if needed and keeps the lock while sleep runs. The 30
  // seconds bound the holder's life should this test end early.
  std::vector<std::string> args = {"flock", file, "sleep", "30"};
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // In a process group of its own, so that the holder and its command end
  // together.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawnp(&pid, "flock", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  // Wait until the other process holds the lock.
  bool held = false;
  // Waits at most about 5 seconds. A probe that gets the lock gives it back on close, and the
  // flock command, which waits for a busy lock, is only delayed by it.
  for (int i = 0; i < 500 && !held; ++i) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      ::close(fd);
    }
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held);
  DB db;
  auto start = std::chrono::steady_clock::now();
  base::Error err = db.Init(tmp.path());
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child was killed and reaped, because a failing ASSERT returns at once
  // and would leave the child behind.
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Timeout());
  EXPECT_EQ(err.Text(), "timeout");
  // Shows that Init kept waiting for the lock instead of giving up at the first refusal.
  EXPECT_GE(took, 900ms);
  // A failed Init leaves the DB closed, yet the same object can be opened later, as the last check
  // shows.
  EXPECT_EQ(db.GetLastTopology().error().Text(), "database not open");
  // Once the other process is gone the file opens.
  EXPECT_FALSE(db.Init(tmp.path()));
}

TEST(DB, UndecodableValueFailsAndStays) {
  TempDir tmp;
  std::string file = tmp.path() + "/torvan.db";
  {
    DB db;
    ASSERT_FALSE(db.Init(tmp.path()));
    ASSERT_FALSE(db.Close());
  }
  // Plant bytes another program might have left.
  {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // LMDB accepts this setting only before mdb_env_open, and named sub-databases cannot be opened
    // without it.
    mdb_env_set_maxdbs(env, 3);
    ASSERT_EQ(mdb_env_open(env, file.c_str(), MDB_NOSUBDIR, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    // Without MDB_CREATE the open succeeds only if Init has already made this sub-database.
    ASSERT_EQ(mdb_dbi_open(txn, "topology", 0, &dbi), 0);
    // The first byte equals kFormat, so the reader gets past its format check and the failure
    // comes from the msgpack part, where 0xc1 is a byte the standard leaves unused.
    std::string k = "__last__", v = "\x01\x92\xc1garbage";
    MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
  DB db;
  ASSERT_FALSE(db.Init(tmp.path()));
  auto t = db.GetLastTopology();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text().rfind("binary: ", 0), 0u) << t.error().Text();
  ASSERT_FALSE(db.Close());
  // With -p, printable bytes appear as they are and others as a backslash and two hex digits,
  // hence the expected text. The failed read must not have removed or replaced the value.
  std::string dump = RunCommand("mdb_dump -n -p -s topology " + file + " 2>&1");
  EXPECT_NE(dump.find("\\01\\92\\c1garbage"), std::string::npos) << dump;
}

// LMDB refuses writes beyond its configured map size, so a single value of more than 8 MiB has to
// be stored with the map enlarged where needed.
TEST(DB, MapGrowsForLargeValues) {
  TempDir tmp;
  DB db;
  ASSERT_FALSE(db.Init(tmp.path()));
  Topology big;
  for (int i = 0; i < 200000; ++i)
    big.AddRecord({fmt::format("client-{:08}", i), "node-a", fmt::format("channel-{}", i % 1000), "send", "queues", i});
  ASSERT_GT(big.ToBinary().size(), size_t{8} << 20);
  ASSERT_FALSE(db.SaveLastTopology(big));
  auto back = db.GetLastTopology();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Records.size(), big.Records.size());
}

// Saves and reads from several tasks while another closes the store: every
// call either succeeds or reports the closed store.
TEST(DB, ConcurrentCallsAndClose) {
  TempDir tmp;
  DB db;
  ASSERT_FALSE(db.Init(tmp.path()));
  base::WaitGroup wg;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // Counted before the task starts; otherwise the wait could see zero and return while tasks
    // still use db.
    wg.Add(1);
    base::Go([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto m = buckets(i + 1);
        base::Error err = t % 2 ? db.SaveTimeBucketsClientsMap(m) : db.SaveLastTopology(topology());
        if (!err) ok++;
        else EXPECT_EQ(err.Text(), "database not open");
        auto r = db.GetLastTopology();
        if (!r) {
          // Reads may run before the first topology save, so a missing value is as valid an answer
          // as a closed store.
          EXPECT_TRUE(r.error().Text() == "database not open" || r.error().Text() == "last topology not found");
        }
      }
      wg.Done();
    });
  }
  wg.Add(1);
  base::Go([&] {
    base::SleepFor(5ms);
    EXPECT_FALSE(db.Close());
    wg.Done();
  });
  // A deadlock between the calls and Close shows up as a failure after 60 seconds instead of a
  // hanging run.
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(60s)));
  EXPECT_GT(ok.load(), 0);
}

TEST(DB, TimeBucketMapBinaryRejectsMalformedInput) {
  auto m = buckets(3);
  // Backup fills the BackupData streams that ToBinary writes, 8 for the key here.
  m.Backup();
  std::string b = ToBinary(m);
  auto back = TimeBucketsMapFromBinary(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Channels.at("queues/orders").BackupData.size(), 8u);
  // Cuts the encoding at every seventh length, starting with the empty text; no shortened form may
  // decode.
  for (size_t n = 0; n < b.size(); n += 7) EXPECT_FALSE(TimeBucketsMapFromBinary(b.substr(0, n))) << n;
}

// The live encoding is what a save stores: the bytes of Backup and ToBinary,
// for fresh keys, a restored map (whose stored form may lack streams or
// carry a damaged one) and an empty map.
TEST(DB, LiveEncodingIsTheBackupEncoding) {
  auto fresh = buckets(3);
  fresh.Add("events/x/client", t0 - 3h, timebucket::TimeBucketItem{}.SetInMessages(1));
  auto stored = buckets(5);
  stored.Backup();
  // Indexing creates the key with no BackupData at all.
  stored.Channels["queues/empty"];  // a key stored without streams
  stored.Channels.at("queues/orders").BackupData.at(2).Resolution = {};
  auto restored = TimeBucketsMapFromBinary(ToBinary(stored));
  ASSERT_TRUE(restored);
  restored->Restore();
  restored->Add("queues/orders", t0 + 2h, timebucket::TimeBucketItem{}.SetInVolume(9));
  const timebucket::TimeBucketsMap empty;
  for (const auto* m : std::vector<const timebucket::TimeBucketsMap*>{&fresh, &*restored, &empty}) {
    // Backup writes into the map it is called on, so it runs on a copy and the live encoding is
    // still taken from the untouched original.
    auto copy = *m;
    copy.Backup();
    EXPECT_EQ(ToBinaryLive(*m, 64), ToBinary(copy));
  }
}

}  // namespace
}  // namespace torvan::pkg::api
