// The system account's events from message servers in processes of their
// own (vuzivo_server -c, heartbeat shortened): one server's connection and
// shutdown events checked with jq, and three routed servers that lose one
// to SIGTERM and one to SIGKILL.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Raw;
using torvan::testing::Shell;
using torvan::testing::VuzivoServer;

const char* kAccounts = R"(
accounts {
  SYS { users: [{user: sys, password: sys}], exports: [{service: "$SYS.DEBUG.SUBSCRIBERS"}] }
  A {
    users: [{user: a, password: a}]
    imports: [{service: {account: SYS, subject: "$SYS.DEBUG.SUBSCRIBERS"}, to: "subs"}]
  }
  B { users: [{user: b, password: b}] }
}
authorization { users: [{user: g, password: g}] }
system_account: SYS
)";

struct Msg {
  std::string subject, payload;
};

class SystemEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VuzivoServer())) GTEST_SKIP() << "vuzivo_server not built";
    if (Shell("command -v jq").empty()) GTEST_SKIP() << "jq is needed";
    dir_ = fs::temp_directory_path() / ("torvan-sysevents-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    procs_.clear();  // a server still running is killed
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A server from `conf` with the heartbeat at 200 ms, with debug lines when
  // asked.
  Proc& start(const std::string& name, const std::string& conf, bool debug = false) {
    std::ofstream(dir_ / (name + ".conf")) << conf;
    std::vector<std::string> args{"-c", name + ".conf", "--events-heartbeat", "200ms"};
    if (debug) args.push_back("--debug");
    procs_.push_back(std::make_unique<Proc>(dir_, args, std::map<std::string, std::string>{}, std::vector<int>{},
                                            VuzivoServer()));
    EXPECT_TRUE(procs_.back()->WaitFor("Server is ready")) << procs_.back()->err();
    return *procs_.back();
  }

  // A logged-in client and the server's ID from its INFO.
  std::unique_ptr<Raw> client(int port, const std::string& user, std::string* id = nullptr) {
    return torvan::testing::Login(port, user, id);
  }

  // The next message, or none after `wait` of quiet.
  static std::optional<Msg> next(Raw& c, torvan::base::Duration wait = 5s) {
    auto m = c.msg(wait);
    if (!m) return std::nullopt;
    return Msg{m->first, m->second};
  }
  // Messages until one on `subject`; the subjects passed on the way are
  // added to `seen`.
  static std::optional<Msg> until(Raw& c, const std::string& subject, std::vector<std::string>* seen = nullptr) {
    for (int i = 0; i < 200; i++) {
      auto m = next(c);
      if (!m) break;
      if (m->subject == subject) return m;
      if (seen) seen->push_back(m->subject);
    }
    return std::nullopt;
  }

  // jq's compact output for `filter` over the text.
  std::string jq(const std::string& text, const std::string& filter) { return torvan::testing::Jq(dir_, text, filter); }

  // The imported subscriber count of "foo" asked by an A client.
  static std::string countFoo(Raw& asker) {
    asker.send("PUB subs _c 3\r\nfoo\r\n");
    auto m = next(asker);
    return m && m->subject == "_c" ? m->payload : "";
  }

  fs::path dir_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

TEST_F(SystemEvents, ConnectionAndShutdownEvents) {
  auto ports = FreePorts(1);
  Proc& s = start("s", "host: 127.0.0.1\nport: " + std::to_string(ports[0]) + "\n" + kAccounts);
  std::string id;
  auto sys = client(ports[0], "sys", &id);
  ASSERT_FALSE(id.empty());
  sys->send("SUB $SYS.> 1\r\nPING\r\n");
  ASSERT_TRUE(sys->untilPong());  // the system account's own events may come first
  std::vector<std::string> seen;

  auto a = client(ports[0], "a");
  auto ce = until(*sys, "$SYS.ACCOUNT.A.CONNECT", &seen);
  ASSERT_TRUE(ce);
  EXPECT_EQ(jq(ce->payload, "[keys_unsorted, (.client | keys_unsorted), .client.acc, .client.user]"),
            R"([["server","client"],["start","host","id","acc","user"],"A","N/A"])");
  EXPECT_EQ(jq(ce->payload, ".server | keys_unsorted"), R"(["name","host","id","ver","seq","time"])");
  auto cn = until(*sys, "$SYS.SERVER.ACCOUNT.A.CONNS", &seen);
  ASSERT_TRUE(cn);
  EXPECT_EQ(jq(cn->payload, "[keys_unsorted, .conns, .total_conns]"),
            R"([["server","acc","conns","leafnodes","total_conns"],1,1])");

  a->send("PUB x 5\r\nhello\r\nPING\r\n");
  ASSERT_EQ(a->line(), "PONG\r\n");
  a.reset();
  auto de = until(*sys, "$SYS.ACCOUNT.A.DISCONNECT", &seen);
  ASSERT_TRUE(de);
  EXPECT_EQ(jq(de->payload, "[keys_unsorted, .reason, .sent, (.client | has(\"stop\"))]"),
            R"([["server","client","sent","received","reason"],"Client Closed",{"msgs":1,"bytes":5},true])");
  auto zero = until(*sys, "$SYS.SERVER.ACCOUNT.A.CONNS", &seen);
  ASSERT_TRUE(zero);
  EXPECT_EQ(jq(zero->payload, ".conns"), "0");
  seen.clear();  // from here on: nothing more about A

  // "$G" raises no connect or disconnect event; a wrong password raises
  // an authentication error.
  { auto g = client(ports[0], "g"); }
  {
    Raw bad(ports[0]);
    ASSERT_FALSE(bad.info().empty());
    bad.send("CONNECT {\"verbose\":false,\"user\":\"b\",\"pass\":\"wrong\"}\r\nPING\r\n");
  }
  auto ae = until(*sys, "$SYS.SERVER." + id + ".CLIENT.AUTH.ERR", &seen);
  ASSERT_TRUE(ae);
  EXPECT_EQ(jq(ae->payload, "[.reason, .client.acc]"), R"(["Authentication Failure","$G"])");
  // A has no heartbeat after its count dropped to zero (five periods).
  for (auto dl = torvan::base::DeadlineIn(1s); torvan::base::Now() < dl;)
    if (auto m = next(*sys, 1s)) seen.push_back(m->subject);
  for (const auto& subj : seen) {
    EXPECT_FALSE(subj.starts_with("$SYS.ACCOUNT.$G.")) << subj;
    EXPECT_NE(subj, "$SYS.SERVER.ACCOUNT.A.CONNS");
  }

  // The last message before the connection goes is the empty shutdown event.
  s.Signal(SIGTERM);
  std::optional<Msg> last;
  while (auto m = next(*sys, 3s)) last = m;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->subject, "$SYS.SERVER." + id + ".SHUTDOWN");
  EXPECT_EQ(last->payload, "");
  EXPECT_EQ(s.Wait(), 0) << s.err();
}

TEST_F(SystemEvents, ThreeRoutedServersLoseOneToSigtermAndOneToSigkill) {
  auto ports = FreePorts(6);
  std::vector<Proc*> s;
  for (int i = 0; i < 3; i++) {
    std::string conf = "host: 127.0.0.1\nport: " + std::to_string(ports[i]) + "\n" + kAccounts +
                       "cluster {\n  listen: \"127.0.0.1:" + std::to_string(ports[3 + i]) + "\"\n";
    if (i > 0) conf += "  routes = [ \"rivu://127.0.0.1:" + std::to_string(ports[3]) + "\" ]\n";
    s.push_back(&start("s" + std::to_string(i), conf + "}\n", i == 0));
  }
  std::vector<std::string> ids(3);
  std::vector<std::unique_ptr<Raw>> subs;
  for (int i = 0; i < 3; i++) {
    subs.push_back(client(ports[i], "a", &ids[i]));
    subs.back()->send("SUB foo 1\r\nPING\r\n");
    ASSERT_EQ(subs.back()->line(), "PONG\r\n");
  }

  // The ping reaches all three once the routes are up; each lists two.
  auto sys = client(ports[0], "sys");
  sys->send("SUB _r 1\r\nPING\r\n");
  ASSERT_EQ(sys->line(), "PONG\r\n");
  std::string routes;
  for (auto dl = torvan::base::DeadlineIn(15s); torvan::base::Now() < dl;) {
    sys->send("PUB $SYS.REQ.SERVER.PING _r 0\r\n\r\n");
    std::multiset<std::string> got;
    while (auto m = next(*sys, 500ms))
      got.insert(jq(m->payload, "[.server.id, (.statsz.routes | length), ([.statsz.routes[].name] | sort)]"));
    routes.clear();
    for (const auto& g : got) routes += g + "\n";
    if (got.size() == 3 && routes.find(",1,") == std::string::npos) break;
  }
  for (int i = 0; i < 3; i++) {
    std::vector<std::string> others;
    for (int j = 0; j < 3; j++)
      if (j != i) others.push_back(ids[j]);
    std::sort(others.begin(), others.end());
    std::string want = "[\"" + ids[i] + "\",2,[\"" + others[0] + "\",\"" + others[1] + "\"]]";
    EXPECT_NE(routes.find(want), std::string::npos) << want << " in\n" << routes;
  }

  // A subscriber count on server 0 sums the three servers' counts.
  auto asker = client(ports[0], "a");
  asker->send("SUB _c 1\r\nPING\r\n");
  ASSERT_EQ(asker->line(), "PONG\r\n");
  std::string n;
  for (auto dl = torvan::base::DeadlineIn(10s); torvan::base::Now() < dl && n != "3";) n = countFoo(*asker);
  EXPECT_EQ(n, "3");

  // SIGTERM: server 1's shutdown event takes its counts away.
  s[1]->Signal(SIGTERM);
  EXPECT_EQ(s[1]->Wait(), 0) << s[1]->err();
  EXPECT_EQ(countFoo(*asker), "2");

  // SIGKILL: server 2 falls silent and the sweep drops it, on both sides
  // of the cluster that is left.
  s[2]->Signal(SIGKILL);
  s[2]->Wait();
  EXPECT_TRUE(s[0]->WaitFor("Detected orphan remote server: \"" + ids[2] + "\"", 20s)) << s[0]->err();
  EXPECT_TRUE(s[0]->WaitFor("Detected orphan remote server: \"" + ids[1] + "\"", 20s));
  EXPECT_EQ(countFoo(*asker), "1");
}

}  // namespace
