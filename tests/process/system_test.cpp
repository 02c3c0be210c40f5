// The system account in a message server of its own (vuzivo_server -c): the
// requests it answers on "$SYS." subjects, read by raw protocol clients and
// checked with jq beside the monitoring listener's pages, and the latency
// report of a tracked service export.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::Jq;
using torvan::testing::Login;
using torvan::testing::Proc;
using torvan::testing::Raw;
using torvan::testing::Request;
using torvan::testing::Shell;
using torvan::testing::VuzivoServer;

class SystemProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(VuzivoServer())) GTEST_SKIP() << "vuzivo_server not built";
    if (Shell("command -v jq").empty()) GTEST_SKIP() << "jq is needed";
    dir_ = fs::temp_directory_path() / ("torvan-system-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto ports = FreePorts(2);
    port_ = ports[0];
    http_ = ports[1];
    std::ofstream(dir_ / "s.conf") << "host: 127.0.0.1\nport: " << port_ << "\nhttp_port: " << http_ << R"(
accounts {
  SYS { users: [{user: sys, password: sys}], exports: [{service: "$SYS.DEBUG.SUBSCRIBERS"}] }
  A {
    users: [{user: a, password: a}]
    imports: [
      {service: {account: SYS, subject: "$SYS.DEBUG.SUBSCRIBERS"}, to: "subs"}
      {service: {account: B, subject: svc}, to: "svc.req"}
    ]
  }
  B {
    users: [{user: b, password: b}]
    exports: [{service: svc, latency: {sampling: 100, subject: lat}}]
  }
}
system_account: SYS
)";
    s_ = std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", "s.conf"}, std::map<std::string, std::string>{},
                                std::vector<int>{}, VuzivoServer());
    ASSERT_TRUE(s_->WaitFor("Server is ready")) << s_->err();
  }
  void TearDown() override {
    if (s_) {
      s_->Signal(SIGTERM);
      EXPECT_EQ(s_->Wait(), 0) << s_->err();
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<Raw> client(const std::string& user, std::string* id = nullptr) {
    return Login(port_, user, id);
  }
  std::string jq(const std::string& text, const std::string& filter) { return Jq(dir_, text, filter); }

  fs::path dir_;
  int port_ = 0, http_ = 0;
  std::unique_ptr<Proc> s_;
};

TEST_F(SystemProcess, PageRequestsAnswerWithThePagesRecords) {
  std::string id;
  auto sys = client("sys", &id);
  ASSERT_FALSE(id.empty());
  auto a = client("a");

  auto connz = Request(*sys, "$SYS.REQ.SERVER." + id + ".CONNZ", "");
  ASSERT_TRUE(connz) << s_->err();
  EXPECT_EQ(jq(*connz, "keys_unsorted"), R"(["data","server"])");
  EXPECT_EQ(jq(*connz, ".server.id"), "\"" + id + "\"");
  // The record "/connz" shows.
  const std::string fields = "[.server_id, .num_connections, .total, [.connections[] | [.cid, .ip]]]";
  std::string page = Shell("curl -s -m 5 http://127.0.0.1:" + std::to_string(http_) + "/connz");
  EXPECT_EQ(jq(*connz, ".data | " + fields), jq(page, fields));
  EXPECT_EQ(jq(*connz, ".data.num_connections"), "2");
  // Through the ping subject, with options from the payload.
  auto ping = Request(*sys, "$SYS.REQ.SERVER.PING.CONNZ", R"({"acc":"A","auth":true})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(jq(*ping, "[.data.num_connections, .data.connections[0].account]"), R"([1,"A"])");
  EXPECT_FALSE(Request(*sys, "$SYS.REQ.SERVER.SOMEONEELSE.CONNZ", "", 300ms));

  auto bad = Request(*sys, "$SYS.REQ.SERVER." + id + ".CONNZ", "{bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(jq(*bad, "[keys_unsorted, .error.code, (.error | keys_unsorted), has(\"data\")]"),
            R"([["error","server"],400,["code","description"],false])");
  auto failing = Request(*sys, "$SYS.REQ.SERVER." + id + ".CONNZ", R"({"sort":"bogus"})");
  ASSERT_TRUE(failing);
  EXPECT_EQ(jq(*failing, "[keys_unsorted, .error.code, .data]"), R"([["data","error","server"],500,null])");

  for (const char* p : {"VARZ", "SUBSZ", "ROUTEZ", "GATEWAYZ", "LEAFZ"}) {
    auto r = Request(*sys, "$SYS.REQ.SERVER." + id + "." + p, "{}");
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(jq(*r, "[keys_unsorted, .data.server_id]"), R"([["data","server"],")" + id + "\"]") << p;
  }
}

TEST_F(SystemProcess, StatisticsRequestsAndAnotherServersSequence) {
  std::string id;
  auto sys = client("sys", &id);
  auto ping = Request(*sys, "$SYS.REQ.SERVER.PING", "");
  ASSERT_TRUE(ping) << s_->err();
  EXPECT_EQ(jq(*ping, "[keys_unsorted, .server.id, (.statsz | has(\"routes\"), has(\"gateways\"))]"),
            R"([["server","statsz"],")" + id + R"(",false,false])");
  std::string nproc = Shell("nproc");
  EXPECT_EQ(jq(*ping, ".statsz.cores") + "\n", nproc);
  // Resident memory as ps shows it (in KiB), within a factor of two.
  double rss = std::stod("0" + Shell("ps -o rss= -p " + std::to_string(s_->pid()))) * 1024;
  double mem = std::stod("0" + jq(*ping, ".statsz.mem"));
  EXPECT_GT(mem, rss / 2) << mem << " against " << rss;
  EXPECT_LT(mem, rss * 2) << mem << " against " << rss;
  auto byID = Request(*sys, "$SYS.REQ.SERVER." + id + ".STATSZ", "");
  ASSERT_TRUE(byID);
  EXPECT_EQ(jq(*byID, "[.server.id, .statsz.connections]"), "[\"" + id + "\",1]");
  EXPECT_FALSE(Request(*sys, "$SYS.REQ.SERVER.SOMEONEELSE.STATSZ", "", 300ms));

  // A SYS client posing as another server that repeats a sequence number.
  const std::string fake = R"({"server":{"name":"x","host":"h","id":"POSER","ver":"2.1.9","seq":7},"acc":"A","conns":1})";
  for (int i = 0; i < 2; i++)
    sys->send("PUB $SYS.SERVER.ACCOUNT.A.CONNS " + std::to_string(fake.size()) + "\r\n" + fake + "\r\n");
  EXPECT_TRUE(s_->WaitFor("Received out of order remote server update from: \"POSER\"", 5s)) << s_->err();
  EXPECT_EQ(s_->CountErr("out of order"), 1u);
}

TEST_F(SystemProcess, ImportedSubscriberCount) {
  auto a1 = client("a"), a2 = client("a");
  a1->send("SUB foo 1\r\nSUB foo q 2\r\nSUB foo q 3\r\nSUB foo r 4\r\nSUB foo.* 5\r\nPING\r\n");
  ASSERT_EQ(a1->line(), "PONG\r\n");
  a2->send("SUB foo.bar 1\r\nSUB foo.bar q 2\r\nPING\r\n");
  ASSERT_EQ(a2->line(), "PONG\r\n");
  auto asker = client("a");
  for (auto [ask, want] : std::vector<std::pair<std::string, std::string>>{
           {"foo", "4"}, {"foo q", "2"}, {"foo.bar", "3"}, {"foo.* q", "1"}, {"foo.*", "3"}, {"bar", "0"}}) {
    EXPECT_EQ(Request(*asker, "subs", ask), want) << ask;
  }
  // The system connection's own subscriptions are never counted.
  auto sys = client("sys");
  EXPECT_EQ(Request(*sys, "$SYS.DEBUG.SUBSCRIBERS", "$SYS.REQ.ACCOUNT.NSUBS"), "0");
}

// B's tracked service, requested from A: the responder sees a reply that
// ends with this server's hash (computed here by openssl from the ID in the
// INFO) and ".T", and B's results subject gets one report for the request.
TEST_F(SystemProcess, TrackedExportRepliesCarryTheServerHashAndOneReport) {
  if (Shell("command -v openssl").empty()) GTEST_SKIP() << "openssl is needed";
  std::string id;
  auto watcher = client("b", &id);
  ASSERT_FALSE(id.empty());
  watcher->send("SUB lat 1\r\nPING\r\n");
  ASSERT_EQ(watcher->line(), "PONG\r\n");
  Raw responder(port_);
  ASSERT_FALSE(responder.info().empty());
  responder.send("CONNECT {\"verbose\":false,\"user\":\"b\",\"pass\":\"b\",\"name\":\"svc-1\"}\r\n"
                 "SUB svc 1\r\nPING\r\n");
  ASSERT_EQ(responder.line(), "PONG\r\n");
  auto a = client("a");
  a->send("SUB inbox.1 1\r\nPUB svc.req inbox.1 2\r\nhi\r\n");

  std::string reply;
  auto req = responder.msg(5s, &reply);
  ASSERT_TRUE(req) << s_->err();
  EXPECT_EQ(req->first, "svc");
  EXPECT_EQ(req->second, "hi");
  // SHA-256 of the ID, base64url without padding, first 6 characters.
  std::string hash = Shell("printf %s '" + id + "' | openssl dgst -sha256 -binary | openssl base64 -A | tr '+/' '-_'");
  ASSERT_GE(hash.size(), 6u) << hash;
  hash.resize(6);
  EXPECT_EQ(reply.size(), 26u) << reply;
  EXPECT_TRUE(reply.starts_with("_R_.")) << reply;
  EXPECT_TRUE(reply.ends_with("." + hash + ".T")) << reply << " against " << hash;

  responder.send("PUB " + reply + " 3\r\nyes\r\n");
  auto ans = a->msg();
  ASSERT_TRUE(ans);
  EXPECT_EQ(*ans, (std::pair<std::string, std::string>{"inbox.1", "yes"}));
  auto report = watcher->msg();
  ASSERT_TRUE(report) << s_->err();
  EXPECT_EQ(report->first, "lat");
  EXPECT_EQ(jq(report->second, "[keys_unsorted, (.rivu | keys_unsorted), .app]"),
            R"([["app","start","svc","rivu","total"],["req","resp","sys"],"svc-1"])");
  // Durations are whole nanoseconds, none negative, the total covering the
  // service time; the start is RFC 3339 with trailing zeros of the fraction
  // dropped.
  EXPECT_EQ(jq(report->second, "[.svc, .total, .rivu[]] | all(type == \"number\" and . >= 0 and floor == .)"),
            "true");
  EXPECT_EQ(jq(report->second, ".total >= .svc"), "true");
  EXPECT_EQ(jq(report->second,
               ".start | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\\\.[0-9]*[1-9])?"
               "(Z|[+-][0-9]{2}:[0-9]{2})$\")"),
            "true")
      << report->second;
  // One request, one report; the reply was answered once.
  EXPECT_EQ(watcher->count(), 0);
  responder.send("PUB " + reply + " 3\r\ntwo\r\n");
  EXPECT_EQ(a->count(), 0);
  EXPECT_EQ(watcher->count(), 0);
}

}  // namespace
