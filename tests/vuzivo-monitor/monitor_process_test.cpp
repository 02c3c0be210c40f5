// The monitoring pages of vuzivo_server processes made from configuration
// files, read with curl and jq: every page parses with its keys in order (one
// golden file per page), JSONP, the decoders' answers and the counters, a
// base path, two servers linked by a route, and "/stacksz" refused to a peer
// in another network namespace.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../process/proc.h"
#include "base/net/conn.h"
#include "base/timer.h"

namespace {

namespace fs = std::filesystem;
namespace net = torvan::base::net;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::Proc;

// Runs cmd through the shell and reads its standard output to the end. Trailing line ends are cut
// so that results compare with plain literals. The exit status is dropped, so a command that fails
// silently and one that prints nothing both give "".
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The expected keys of one page, trimmed at the end just as Sh trims, so the two compare directly.
// A file that cannot be opened reads as "".
std::string Golden(const std::string& page) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + page + ".keys");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string VuzivoServer() {
  const char* dir = std::getenv("TORVAN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/bench/vuzivo/vuzivo_server";
}

// Gives each test a directory of its own and the servers it starts there. Start returns once a
// page answers; Url, Jq and Code then build the curl commands that read the pages.
class MonitorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The process identifier keeps parallel runs apart and n the tests within one run: the second
    // test of process 4242 gets "vuzivo-monitor-4242-1".
    dir_ = fs::temp_directory_path() / ("vuzivo-monitor-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The servers go first, then the directory that holds their configuration.
    procs_.clear();
    fs::remove_all(dir_);
  }
  // Starts a server from the configuration text and waits for its page.
  void Start(const std::string& name, const std::string& conf, int http, const std::string& probe = "/varz") {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started to read it.
    std::ofstream(dir_ / (name + ".conf")) << conf;
    procs_.push_back(std::make_unique<Proc>(dir_, std::vector<std::string>{"-c", name + ".conf"},
                                            std::map<std::string, std::string>{}, std::vector<int>{},
                                            VuzivoServer()));
    auto dl = torvan::base::DeadlineIn(20s);
    // While nothing listens yet curl prints 000, which keeps the loop going. Any status but 200
    // does the same, so the probe must be a page this configuration serves.
    while (Code(http, probe) != "200") {
      ASSERT_LT(torvan::base::Now(), dl) << procs_.back()->err();
      procs_.back()->Pump(50ms);
    }
  }
  static std::string Url(int http, const std::string& path) {
    // The single quotes keep the shell from acting on "&", "?" or parentheses in a query; the path
    // itself must hold no single quote.
    return "'http://127.0.0.1:" + std::to_string(http) + path + "'";
  }
  // The page after a jq filter, in compact form. Strings keep their JSON quotes, so expected text
  // has to carry them too.
  static std::string Jq(int http, const std::string& path, const std::string& filter) {
    return Sh("curl -s " + Url(http, path) + " | jq -c '" + filter + "'");
  }
  static std::string Code(int http, const std::string& path) {
    return Sh("curl -s -o /dev/null -w '%{http_code}' " + Url(http, path));
  }
  fs::path dir_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

// A raw client that stays connected with one subscription.
net::ConnPtr Subscriber(int port) {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), torvan::base::DeadlineIn(5s));
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  (*c)->Write("CONNECT {\"verbose\":false,\"name\":\"raw\",\"lang\":\"sh\",\"version\":\"1\"}\r\nSUB foo.* 1\r\nPING\r\n");
  char b[4096];
  std::string got;
  (*c)->SetReadDeadline(torvan::base::DeadlineIn(5s));
  // The server answers PING after the SUB sent before it, so once PONG is here the subscription
  // counts on the pages. A read of no bytes, as at a close or the deadline, ends the wait.
  while (got.find("PONG") == std::string::npos) {
    auto r = (*c)->Read(std::span<char>(b, sizeof b));
    if (r.n == 0) break;
    got.append(b, r.n);
  }
  return *c;
}

TEST_F(MonitorProcess, PagesKeysJSONPAndCounters) {
  auto ports = FreePorts(2);
  Start("a", "host: 127.0.0.1\nport: " + std::to_string(ports[0]) + "\nhttp_port: " + std::to_string(ports[1]) + "\n",
        ports[1]);
  int http = ports[1];
  auto sub = Subscriber(ports[0]);
  ASSERT_TRUE(sub);

  // keys_unsorted lists keys in the order the page wrote them, where plain keys would sort them
  // and hide a change of order.
  struct Page {
    std::string golden, path, filter;
  } pages[] = {
      {"varz", "/varz", "keys_unsorted"},
      {"connz", "/connz", "keys_unsorted"},
      {"connz_connection", "/connz?subs=detail", ".connections[0] | del(.rtt) | keys_unsorted"},
      {"routez", "/routez", "keys_unsorted"},
      {"subsz", "/subsz", "keys_unsorted"},
      {"subsz_list", "/subsz?subs=1", "keys_unsorted"},
      {"gatewayz", "/gatewayz", "keys_unsorted"},
      {"leafz", "/leafz", "keys_unsorted"},
  };
  for (const auto& p : pages) EXPECT_EQ(Jq(http, p.path, p.filter), Golden(p.golden)) << p.path;
  // jq prints null for a null value and for an absent key alike; the golden comparison above
  // covers the key itself.
  EXPECT_EQ(Jq(http, "/leafz", ".leafs"), "null");
  EXPECT_EQ(Jq(http, "/connz?subs=detail", ".connections[0].subscriptions_list_detail[0].subject"), "\"foo.*\"");
  // The raw client's foo.* is the subscription that matches the literal subject foo.bar.
  EXPECT_EQ(Jq(http, "/subsz?subs=1&test=foo.bar", ".total"), "1");

  EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{content_type}' " + Url(http, "/varz?callback=cb")), "application/javascript");
  EXPECT_EQ(Sh("curl -s " + Url(http, "/varz?callback=cb") + " | head -c 4"), "cb({");
  // A callback that is not a plain name is ignored, and the page stays ordinary JSON.
  EXPECT_EQ(Sh("curl -s -o /dev/null -w '%{content_type}' " + Url(http, "/varz?callback=alert(1)//")),
            "application/json");

  // A refused query is counted differently by page: the two bad /connz requests leave its counter
  // as it was, while the one bad /gatewayz request adds one. The page loop has already read
  // /gatewayz, so its counter is a number that stoi can take.
  std::string connzBefore = Jq(http, "/varz", ".http_req_stats[\"/connz\"]");
  EXPECT_EQ(Code(http, "/connz?auth=yes"), "400");
  EXPECT_EQ(Sh("curl -s " + Url(http, "/connz?auth=yes")).rfind("Error decoding boolean for 'auth': ", 0), 0u);
  EXPECT_EQ(Jq(http, "/varz", ".http_req_stats[\"/connz\"]"), connzBefore);
  std::string gwBefore = Jq(http, "/varz", ".http_req_stats[\"/gatewayz\"]");
  EXPECT_EQ(Code(http, "/gatewayz?accs=yes"), "400");
  EXPECT_EQ(std::stoi(Jq(http, "/varz", ".http_req_stats[\"/gatewayz\"]")), std::stoi(gwBefore) + 1);
  EXPECT_EQ(Sh("curl -s " + Url(http, "/nowhere")), "404 page not found");
  EXPECT_EQ(Code(http, "/stacksz"), "200");
  // Asked after /stacksz was served, so the missing key does not merely mean that nobody requested
  // it.
  EXPECT_EQ(Jq(http, "/varz", ".http_req_stats | has(\"/stacksz\")"), "false");
  sub->Close();
}

TEST_F(MonitorProcess, BasePathAndLinkedServers) {
  auto ports = FreePorts(6);
  int client[2] = {ports[0], ports[1]}, route[2] = {ports[2], ports[3]}, http[2] = {ports[4], ports[5]};
  for (int i = 0; i < 2; i++) {
    std::string conf = "host: 127.0.0.1\nport: " + std::to_string(client[i]) + "\nhttp_port: " +
                       std::to_string(http[i]) + "\nhttp_base_path: mon\ncluster {\n  listen: \"127.0.0.1:" +
                       std::to_string(route[i]) + "\"\n";
    // Only the second server names a route, so it is the one that dials; the first is already up
    // because Start waits for each in turn.
    if (i == 1) conf += "  routes = [ \"rivu://127.0.0.1:" + std::to_string(route[0]) + "\" ]\n";
    conf += "}\n";
    Start("s" + std::to_string(i), conf, http[i], "/mon/varz");
  }
  EXPECT_EQ(Code(http[0], "/varz"), "404");
  EXPECT_NE(Sh("curl -s " + Url(http[0], "/mon")).find("<a href=/mon/routez>routez</a>"), std::string::npos);
  auto dl = torvan::base::DeadlineIn(20s);
  // The link forms after both pages answer, so both ends must report it before .routes[0] is read.
  while (Jq(http[0], "/mon/routez", ".num_routes") != "1" || Jq(http[1], "/mon/routez", ".num_routes") != "1") {
    ASSERT_LT(torvan::base::Now(), dl);
    torvan::base::SleepFor(50ms);
  }
  EXPECT_EQ(Jq(http[1], "/mon/routez", ".routes[0] | del(.rtt) | keys_unsorted"), Golden("routez_route"));
  EXPECT_EQ(Jq(http[1], "/mon/routez", ".routes[0] | [.did_solicit, .is_configured]"), "[true,true]");
  EXPECT_EQ(Jq(http[0], "/mon/routez", ".routes[0] | [.did_solicit, .is_configured]"), "[false,false]");
  // The identifier one end gives for its peer must be the one the peer gives for itself.
  EXPECT_EQ(Jq(http[0], "/mon/routez", ".routes[0].remote_id"), Jq(http[1], "/mon/varz", ".server_id"));
  EXPECT_EQ(Jq(http[0], "/mon/varz", ".routes"), "1");
}

// A network namespace joined to this one by a pair of virtual links; "" when
// the test may not make one.
struct Namespace {
  std::string name, hostIf, nsIf;
  bool ok = false;
  Namespace() {
    // At most five digits, so that names such as "vzh12345" stay within the 15 characters Linux
    // allows an interface.
    std::string id = std::to_string(::getpid() % 100000);
    name = "vzmon" + id;
    hostIf = "vzh" + id;
    nsIf = "vzn" + id;
    std::string cmd = "ip netns add " + name + " && ip link add " + hostIf + " type veth peer name " + nsIf +
                      " && ip link set " + nsIf + " netns " + name + " && ip addr add 10.231.7.1/30 dev " + hostIf +
                      " && ip link set " + hostIf + " up && ip netns exec " + name + " ip addr add 10.231.7.2/30 dev " +
                      nsIf + " && ip netns exec " + name + " ip link set " + nsIf + " up && echo OK";
    ok = Sh("(" + cmd + ") 2>/dev/null") == "OK";
  }
  // Runs after a partial setup too, hence the ";" and the dropped errors. Deleting one end of a
  // veth pair removes the other.
  ~Namespace() { Sh("ip link del " + hostIf + " 2>/dev/null; ip netns del " + name + " 2>/dev/null"); }
};

TEST_F(MonitorProcess, StackszRefusedToAPeerInAnotherNamespace) {
  Namespace ns;
  if (!ns.ok) GTEST_SKIP() << "no rights to make a network namespace";
  auto ports = FreePorts(2);
  Start("a", "host: 127.0.0.1\nport: " + std::to_string(ports[0]) + "\nhttp: \"0.0.0.0:" + std::to_string(ports[1]) +
                 "\"\n",
        ports[1]);
  // The quote before http stays open here; each use below closes it after its path.
  std::string remote = "ip netns exec " + ns.name + " curl -s -m 5 -o /dev/null -w '%{http_code}' 'http://10.231.7.1:" +
                       std::to_string(ports[1]);
  EXPECT_EQ(Sh(remote + "/stacksz'"), "403");
  // Shows that the link and listener work for this peer, so the 403 belongs to /stacksz alone.
  EXPECT_EQ(Sh(remote + "/varz'"), "200");
  EXPECT_EQ(Code(ports[1], "/stacksz"), "200");
}

}  // namespace
