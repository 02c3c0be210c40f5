// The SQL store's lock row between two OS processes: this program runs
// itself as the other owner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/timer.h"
#include "broker/server/divo/stores/sqlstore.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

using namespace std::chrono_literals;
using sqltest::Servers;
using sqltest::TestDB;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildDriver = "TORVAN_SQL_LOCK_CHILD_DRIVER";
constexpr const char* kChildSource = "TORVAN_SQL_LOCK_CHILD_SOURCE";

// The other process: takes the lock, says so, and holds it (refreshing)
// until killed, or exits when its row is taken.
TEST(SQLLockChild, Owner) {
  const char* driver = std::getenv(kChildDriver);
  const char* source = std::getenv(kChildSource);
  if (!driver || !source) GTEST_SKIP() << "runs only as the child of SQLLock tests";
  auto s = NewSQLStore(nullptr, driver, source).value();
  auto got = s->GetExclusiveLock();
  ASSERT_TRUE(got && *got);
  std::printf("locked\n");
  std::fflush(stdout);
  base::SleepFor(30s);
}

struct Child {
  pid_t pid = 0;
  std::string out, err;
  // Starts this program as a lock owner and waits until it holds the lock.
  bool start(const TestDB& db, const std::string& tag) {
    out = db.dir + "/child-" + tag + ".out";
    err = db.dir + "/child-" + tag + ".err";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = "exec env " + std::string(kChildDriver) + "='" + db.driver + "' " + kChildSource + "='" +
                      db.source + "' '" + self + "' --gtest_filter=SQLLockChild.Owner >" + out + " 2>" + err;
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000; i++) {
      std::ifstream f(out);
      std::string s((std::istreambuf_iterator<char>(f)), {});
      if (s.find("locked") != std::string::npos) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  // Waits up to `d` for the child to end; its exit status, or -1.
  int wait(std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; Clock::now() < end; usleep(10000)) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    return -1;
  }
  void kill9() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = 0;
  }
  ~Child() { kill9(); }
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void lockScenario(const std::string& kind) {
  auto& db = Servers::Get(kind);
  SCOPED_TRACE(kind);
  db.Reset();
  Child owner;
  ASSERT_TRUE(owner.start(db, "owner")) << db.Client("SELECT * FROM StoreLock;");
  auto s = NewSQLStore(nullptr, db.driver, db.source).value();
  // A live owner keeps its row: the first poll sees the tick move.
  auto t0 = Clock::now();
  auto got = s->GetExclusiveLock();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_GE(since(t0), 1.4);
  EXPECT_LT(since(t0), 4.0);
  // A dead owner's row is taken over after three silent polls.
  owner.kill9();
  t0 = Clock::now();
  got = s->GetExclusiveLock();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_GE(since(t0), 4.4);
  EXPECT_LT(since(t0), 9.0);
  auto row = db.Client("SELECT tick FROM StoreLock;");
  EXPECT_TRUE(row == "1\n" || row == "2\n") << row;  // 1, or 2 once refreshed
  EXPECT_TRUE(*s->GetExclusiveLock()) << "the owner answers at once";
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(db.Client("SELECT id, tick FROM StoreLock;"), "|0\n") << "released at close";

  // An owner whose row another writer takes ends itself.
  Child victim;
  ASSERT_TRUE(victim.start(db, "victim"));
  db.Client("UPDATE StoreLock SET id='intruder';");
  EXPECT_EQ(victim.wait(5000ms), 2);
  std::ifstream f(victim.err);
  std::string err((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(err.find("lost store lock, aborting"), std::string::npos) << err;
}

// The three servers run their scenarios at once to keep the program short.
TEST(SQLLock, TwoProcesses) {
  std::vector<std::string> kinds;
  for (auto& k : sqltest::kKinds) {
    auto& db = Servers::Get(k);
    if (db.skip.empty())
      kinds.push_back(k);
    else
      std::printf("skipping %s: %s\n", k.c_str(), db.skip.c_str());
  }
  if (kinds.empty()) GTEST_SKIP() << "no SQL server available";
  std::vector<std::thread> ts;
  for (auto& k : kinds) ts.emplace_back([k] { lockScenario(k); });
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
