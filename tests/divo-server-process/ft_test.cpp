// Fault-tolerance mode between streaming server processes on one message
// server and one file-store directory: the lock decides the active server,
// a standby takes over after kill -9 of the active, and heartbeats of a
// second active server end one of the two.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "procs.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/subscription.h"
#include "broker/server/divo/spb/protocol.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace {

namespace dc = torvan::broker::client::divo;
namespace rivu = torvan::broker::client::rivu;
namespace spb = torvan::broker::server::divo::spb;
namespace base = torvan::base;
using divotest::HostFixture;
using divotest::sh;
using divotest::waitOut;
using torvan::testing::Proc;
using namespace std::chrono_literals;

// An activation time as heartbeats carry it, written out byte by byte.
std::string encodeTime(int64_t unixSec, uint32_t nsec) {
  uint64_t s = static_cast<uint64_t>(unixSec + 62135596800);
  std::string b(1, '\1');
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<char>(s >> (8 * i)));
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<char>(nsec >> (8 * i)));
  b += "\xff\xff";
  return b;
}

const char* kActive = "Server is active";
const char* kLockNotice = "ft: unable to get store lock at this time, going back to standby";

class FT : public HostFixture {
 protected:
  // Starts an FT server with monitoring port http[i].
  Proc& startFT(int i, const std::string& store = "FILE", const std::string& sqlSource = "") {
    std::vector<std::string> args = {"--dir", (root / "store").string(), "--http", std::to_string(http[i]),
                                     "--id", "ftc", "--ft", "g", "--store", store};
    if (!sqlSource.empty()) args.insert(args.end(), {"--sql-driver", "postgres", "--sql-source", sqlSource});
    return startServer(args);
  }
  std::string ftActive(int i) {
    return sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/streaming/isFTActive", http[i]));
  }
  // The next heartbeat on the group's subject.
  spb::CtrlMsg heartbeat() {
    spb::CtrlMsg m;
    auto sub = nc->SubscribeSync("_DIVO.ft.ftc.g");
    EXPECT_TRUE(sub);
    if (!sub) return m;
    auto got = (*sub)->NextMsg(5s);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_FALSE(m.Unmarshal((*got)->Data));
    }
    (void)(*sub)->Unsubscribe();
    return m;
  }
  void forge(const std::string& serverID, const std::string& data) {
    spb::CtrlMsg m;
    m.MsgType = spb::CtrlMsg_Type::FTHeartbeat;
    m.ServerID = serverID;
    m.Data = data;
    ASSERT_FALSE(nc->Publish("_DIVO.ft.ftc.g", m.Marshal()));
    ASSERT_FALSE(nc->Flush());
  }
  // A heartbeat is taken only while the server waits for one (it is dropped
  // while the server sends its own), so the forged one is sent again until
  // the server logs `text`.
  bool forgeUntil(Proc& p, const std::string& serverID, const std::string& data, const std::string& text) {
    auto dl = base::DeadlineIn(15s);
    while (p.CountErr(text) == 0) {
      if (base::Now() > dl) return false;
      forge(serverID, data);
      p.Pump(100ms);
    }
    return true;
  }

};

// A standby that cannot get the lock says so ever less often, and becomes
// active as soon as the lock is free.
TEST_F(FT, LockNoticeBacksOffUntilTheLockIsFree) {
  int fd = ::open((root / "store" / ".rootdir.lck").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &fl), 0);

  Proc& b = startFT(0);
  ASSERT_TRUE(waitOut(b, "READY")) << b.err();
  ASSERT_TRUE(b.WaitFor("Starting in standby mode"));
  std::vector<base::TimePoint> seen;
  auto dl = base::DeadlineIn(20s);
  while (seen.size() < 3 && base::Now() < dl) {
    b.Pump(10ms);
    if (b.CountErr(kLockNotice) > seen.size()) seen.push_back(base::Now());
  }
  ASSERT_EQ(seen.size(), 3u) << b.err();
  // Attempts come every 1.25 s; the notice waits 1 s, then 2 s.
  EXPECT_GT(seen[2] - seen[1], (seen[1] - seen[0]) * 3 / 2);
  EXPECT_EQ(b.CountErr(kActive), 0u);
  EXPECT_EQ(ftActive(0), "204");

  ::close(fd);  // the lock is released
  ASSERT_TRUE(b.WaitFor(kActive, 10s)) << b.err();
  ASSERT_TRUE(b.WaitFor("Streaming Server is ready", 10s)) << b.err();
  EXPECT_EQ(ftActive(0), "200");
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0);
}

// The standby keeps quiet while heartbeats come, takes over within about
// the missed-heartbeat interval after kill -9 of the active, and serves what
// the active stored.
TEST_F(FT, StandbyTakesOverAfterKillOfTheActive) {
  Proc& a = startFT(0);
  ASSERT_TRUE(waitOut(a, "READY")) << a.err();
  ASSERT_TRUE(a.WaitFor("Streaming Server is ready", 15s)) << a.err();
  Proc& b = startFT(1);
  ASSERT_TRUE(waitOut(b, "READY")) << b.err();
  ASSERT_TRUE(b.WaitFor("Starting in standby mode"));

  connectRivu();
  auto s = dc::Connect("ftc", "c1", {dc::RivuConn(nc)});
  ASSERT_TRUE(s) << s.error().Text();
  sc = *s;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(sc->Publish("foo", "m"));

  b.Pump(3s);  // more than two missed-heartbeat intervals
  EXPECT_EQ(b.CountErr(kLockNotice), 0u) << b.err();
  EXPECT_EQ(b.CountErr(kActive), 0u);
  EXPECT_EQ(ftActive(0), "200");
  EXPECT_EQ(ftActive(1), "204");

  a.Signal(SIGKILL);
  auto killed = base::Now();
  EXPECT_EQ(a.Wait(), 128 + SIGKILL);
  ASSERT_TRUE(b.WaitFor(kActive, 10s)) << b.err();
  auto took = base::Now() - killed;
  // 1.25 s minus 10 %, less the heartbeat gap already run; generous above
  // for a loaded machine.
  EXPECT_GT(took, 100ms);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(b.WaitFor("Streaming Server is ready", 10s)) << b.err();
  EXPECT_EQ(ftActive(1), "200");

  base::Mutex mu;
  std::vector<uint64_t> seqs;
  auto sub = sc->Subscribe(
      "foo",
      [&](const std::shared_ptr<dc::Msg>& m) {
        std::lock_guard g(mu);
        seqs.push_back(m->Sequence);
      },
      {dc::DeliverAllAvailable()});
  ASSERT_TRUE(sub) << sub.error().Text();
  auto dl = base::DeadlineIn(10s);
  for (;;) {
    {
      std::lock_guard g(mu);
      if (seqs.size() >= 3 || base::Now() > dl) break;
    }
    base::SleepFor(10ms);
  }
  std::lock_guard g(mu);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
}

// Heartbeats of another active server: a later or undecodable one is only
// logged, an equal one ends the server with the greater ID, an earlier one
// ends this server.
TEST_F(FT, HeartbeatsOfAnotherActiveServer) {
  Proc& a = startFT(0);
  ASSERT_TRUE(waitOut(a, "READY")) << a.err();
  ASSERT_TRUE(a.WaitFor(kActive, 15s)) << a.err();
  connectRivu();
  spb::CtrlMsg own = heartbeat();
  ASSERT_EQ(own.MsgType, spb::CtrlMsg_Type::FTHeartbeat);
  ASSERT_EQ(own.Data.size(), 15u);
  EXPECT_EQ(own.Data.substr(13), "\xff\xff");  // UTC

  EXPECT_TRUE(forgeUntil(a, "later", encodeTime(std::time(nullptr) + 3600, 0),
                         "ft: serverID \"later\" claims to be active"))
      << a.err();
  EXPECT_TRUE(forgeUntil(a, "short", own.Data.substr(0, 14), "Error decoding activation time: ")) << a.err();
  // Equal times: a peer of greater ID gives way, so this server stays.
  std::string greater = own.ServerID + "~";
  EXPECT_TRUE(forgeUntil(a, greater, own.Data, fmt::format("ft: serverID \"{}\" claims to be active", greater)))
      << a.err();
  EXPECT_EQ(a.CountErr("aborting"), 0u) << a.err();
  // "!" sorts before every generated ID.
  EXPECT_TRUE(forgeUntil(a, "!", own.Data, "ft: serverID \"!\" claims to be active, aborting")) << a.err();
  EXPECT_NE(a.Wait(), 0);

  Proc& b = startFT(1);
  ASSERT_TRUE(waitOut(b, "READY")) << b.err();
  ASSERT_TRUE(b.WaitFor(kActive, 15s)) << b.err();
  EXPECT_TRUE(forgeUntil(b, "earlier", encodeTime(946684800, 0),  // 2000-01-01
                         "ft: serverID \"earlier\" claims to be active, aborting"))
      << b.err();
  EXPECT_NE(b.Wait(), 0);
}

// The same on one PostgreSQL database: the lock row of a killed active
// goes stale and the standby takes it.
TEST_F(FT, PostgresStandbyTakesOverAfterKill) {
  auto& db = torvan::broker::server::divo::stores::sqltest::Servers::Get("postgres");
  if (!db.skip.empty()) GTEST_SKIP() << db.skip;
  db.Reset();
  Proc& a = startFT(0, "SQL", db.source);
  ASSERT_TRUE(waitOut(a, "READY")) << a.err();
  ASSERT_TRUE(a.WaitFor("Streaming Server is ready", 20s)) << a.err();
  Proc& b = startFT(1, "SQL", db.source);
  ASSERT_TRUE(waitOut(b, "READY")) << b.err();
  ASSERT_TRUE(b.WaitFor("Starting in standby mode"));
  b.Pump(2s);
  EXPECT_EQ(b.CountErr(kActive), 0u) << b.err();
  EXPECT_EQ(ftActive(1), "204");
  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), 128 + SIGKILL);
  ASSERT_TRUE(b.WaitFor(kActive, 30s)) << b.err();
  ASSERT_TRUE(b.WaitFor("Streaming Server is ready", 20s)) << b.err();
  EXPECT_EQ(ftActive(1), "200");
}

TEST_F(FT, MemoryStoreIsRefused) {
  Proc& a = startFT(0, "MEMORY");
  EXPECT_EQ(a.Wait(), 1);
  EXPECT_NE(a.err().find("Failed to start: ft: only FILE or SQL stores supported in FT mode"), std::string::npos)
      << a.err();
}

}  // namespace
