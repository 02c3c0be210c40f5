// The monitoring pages and views against a running server with raw-protocol
// clients: decoders and counters, JSONP, the connection listing's sorts,
// filters and paging, closed connections, the subscription statistics and
// the stack dump.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/go.h"
#include "base/tasks.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/vuzivo/server/server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
using json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;
using namespace std::chrono_literals;
using srvtest::LineConn;

namespace {

// The json alias is ordered_json, which keeps fields in document order, so comparing with a Keys
// list checks the order of the fields as well as their names.
Keys keysOf(const json& j) {
  Keys k;
  for (auto& [key, v] : j.items()) k.push_back(key);
  return k;
}

// Polls every 5ms. The condition runs before the clock is looked at, so it is tried at least once,
// and once more after the last sleep.
template <class F>
bool Eventually(F f, base::Duration t = 10s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(5ms);
  }
  return true;
}

// One request to the server's page router.
srv::HTTPResponse Serve(srv::Server& s, const std::string& target, const std::string& remote = "127.0.0.1:5555") {
  // The request is built by hand and given straight to the router, with no socket involved. That
  // lets a test claim any peer address; the default is loopback, which /stacksz insists on.
  srv::HTTPRequest r;
  r.method = "GET";
  r.target = target;
  auto q = target.find('?');
  // Without a question mark q is npos, and substr then takes the whole target as the path.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.remoteAddr = remote;
  srv::HTTPResponse w;
  auto mux = s.HTTPHandler();
  EXPECT_TRUE(mux);
  if (mux) mux->ServeHTTP(r, w);
  return w;
}
// Parsing with exceptions off turns a body that is not JSON into a discarded value, so the test
// fails at its checks instead of by a throw.
json ServeJSON(srv::Server& s, const std::string& target) { return json::parse(Serve(s, target).body, nullptr, false); }

// Linked servers with monitoring on loopback, started and stopped together.
struct Servers {
  // The start tasks report to this wait group through the captured this, so the struct has to
  // outlive them; the destructor waits for that.
  base::WaitGroup wg;
  std::vector<std::shared_ptr<srv::Server>> all;
  // The caller's function runs after the defaults are filled in and can override them. The server
  // is returned once it is ready, so its addresses can be read and handed to the next server.
  std::shared_ptr<srv::Server> Run(const std::function<void(srv::Options&)>& set) {
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    o->Port = -1;
    o->NoSigs = true;
    o->HTTPHost = "127.0.0.1";
    o->HTTPPort = -1;
    set(*o);
    auto s = *srv::NewServer(o);
    s->SetLogger(std::make_shared<srvtest::Logs>(), false, false);
    all.push_back(s);
    // Added before the task is launched; otherwise a quick Wait could find the count at zero and
    // return too early.
    wg.Add();
    base::Go([s, this] {
      s->Start();
      wg.Done();
    });
    EXPECT_TRUE(s->ReadyForConnections(10s));
    return s;
  }
  ~Servers() {
    // Last started, first stopped: in these tests the later server dials the earlier one, so the
    // dialling side goes down before the side it is linked to.
    for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Shutdown();
    wg.Wait();
  }
};

TEST(MonitorTexts, UptimeRTTAndPaging) {
  // Zero units after the first non-zero one are kept, so 3600s reads "1h0m0s". 90061s is 86400 +
  // 3600 + 60 + 1, one of each unit; 366 days make a year of 365 days plus one day; 1999ms is cut
  // to 1s, not rounded.
  struct {
    base::Duration d;
    std::string want;
  } uptimes[] = {{0s, "0s"},           {59s, "59s"},         {3600s, "1h0m0s"},
                 {90061s, "1d1h1m1s"}, {366 * 24h, "1y1d0h0m0s"}, {1999ms, "1s"}};
  for (auto& c : uptimes) EXPECT_EQ(srv::myUptime(c.d), c.want) << c.d.count();
  // A zero time gives an empty text. Below a millisecond the fraction of a microsecond is dropped,
  // so 123456ns reads 123µs, while 1234567ns keeps all its digits in milliseconds.
  struct {
    base::Duration d;
    std::string want;
  } rtts[] = {{0ns, ""}, {123456ns, "123µs"}, {1234567ns, "1.234567ms"}, {1000ns, "1µs"}, {1500ms, "1.5s"}};
  for (auto& c : rtts) EXPECT_EQ(srv::rttText(c.d), c.want) << c.d.count();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(srv::pageEnd(2, 3), 5);
  // The end of a page is offset plus limit, held at the largest int64 where the sum would
  // overflow. Both parameters come from the query, so such values can occur.
  EXPECT_EQ(srv::pageEnd(kMax, 1024), kMax);
  EXPECT_EQ(srv::pageEnd(1, kMax), kMax);
  // 0 and 26 both lie outside the named closing reasons.
  EXPECT_EQ(srv::ClosedStateString(0), std::string("Unknown State"));
  EXPECT_EQ(srv::ClosedStateString(26), std::string("Unknown State"));
  EXPECT_EQ(srv::CipherSuiteName(0x1234), "Unknown [0x1234]");
}

// Each test gets a fresh server with an empty base path. A test that needs other settings calls
// Stop and then Start again.
class Monitor : public ::testing::Test {
 protected:
  void SetUp() override { Start(""); }
  void TearDown() override { Stop(); }

  // The default ping interval of two minutes keeps server PINGs out of the lines that the clients
  // read one by one. A failed ASSERT in here leaves only this helper, not the test body that
  // called it.
  void Start(const std::string& basePath, base::Duration ping = 2min) {
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    o->Port = -1;
    o->HTTPHost = "127.0.0.1";
    o->HTTPPort = -1;
    o->HTTPBasePath = basePath;
    o->NoSigs = true;
    o->PingInterval = ping;
    o->MaxPingsOut = 1;
    auto s = srv::NewServer(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server = *s;
    server->SetLogger(logs, false, false);
    wg.Add();
    base::Go([this] {
      server->Start();
      wg.Done();
    });
    ASSERT_TRUE(server->ReadyForConnections(5s));
  }
  void Stop() {
    // Does nothing when there is no server, so TearDown also works after a Start that failed
    // before creating one.
    if (!server) return;
    server->Shutdown();
    // The start task uses the server member, so that member may be cleared only after the task has
    // ended.
    wg.Wait();
    server.reset();
  }

  // Connects and completes the handshake. The PONG shows that the server has handled the CONNECT
  // before it, and with verbose off no +OK lines come between the replies.
  std::unique_ptr<LineConn> Client(const std::string& connect = "{\"verbose\":false}") {
    auto c = net::DialTCP(server->Addr()->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(c.has_value());
    auto lc = std::make_unique<LineConn>(*c);
    EXPECT_EQ(lc->line().rfind("INFO ", 0), 0u);
    lc->send("CONNECT " + connect + "\r\nPING\r\n");
    EXPECT_EQ(lc->line(), "PONG\r\n");
    return lc;
  }

  srv::HTTPResponse Get(const std::string& target, const std::string& remote = "127.0.0.1:5555") {
    return Serve(*server, target, remote);
  }
  json GetJSON(const std::string& target) {
    auto w = Get(target);
    EXPECT_EQ(w.status, 200) << target << ": " << w.body;
    return json::parse(w.body, nullptr, false);
  }
  // Reads a counter from /varz, which raises the "/varz" counter itself. A missing key gives
  // UINT64_MAX, so it can't be mistaken for a counter that stands at zero.
  uint64_t Count(const std::string& key) {
    auto st = GetJSON("/varz")["http_req_stats"];
    return st.contains(key) ? st[key].get<uint64_t>() : UINT64_MAX;
  }

  std::shared_ptr<srvtest::Logs> logs = std::make_shared<srvtest::Logs>();
  std::shared_ptr<srv::Server> server;
  base::WaitGroup wg;
};

TEST_F(Monitor, DecodersCountersAndJSONP) {
  // The last field tells whether the request raises its counter. /connz and /routez decode first,
  // so a malformed value is not counted; /gatewayz and /subsz count first, so it is. A bad sort
  // passes the decoders and is refused by the view, after counting.
  struct Case {
    std::string target;
    int status;
    std::string body;  // prefix of the answer
    std::string counter;
    bool counted;
  } cases[] = {
      {"/connz?auth=yes", 400, "Error decoding boolean for 'auth': ", "/connz", false},
      {"/connz?limit=x1", 400, "Error decoding int for 'limit': ", "/connz", false},
      {"/connz?cid=-1", 400, "Error decoding uint64 for 'cid': ", "/connz", false},
      {"/connz?cid=99999999999999999999", 400, "Error decoding uint64 for 'cid': ", "/connz", false},
      {"/connz?state=bogus", 400, "Error decoding state for bogus\n", "/connz", false},
      {"/connz?sort=nope", 400, "invalid sorting option: nope\n", "/connz", true},
      {"/connz?sort=stop", 400, "sort by stop only valid on closed connections\n", "/connz", true},
      {"/connz?state=ALL&subs=DETAIL", 200, "{", "/connz", true},
      {"/routez?subs=maybe", 400, "Error decoding boolean for 'subs': ", "/routez", false},
      {"/routez?subs=detail", 200, "{", "/routez", true},
      {"/gatewayz?accs=yes", 400, "Error decoding boolean for 'accs': ", "/gatewayz", true},
      {"/subsz?subs=detail", 400, "Error decoding boolean for 'subs': ", "/subsz", true},
      {"/subsz?subs=1&test=foo.*", 400, "invalid test subject, must be valid publish subject: foo.*\n", "/subsz",
       true},
      {"/subscriptionsz", 200, "{", "/subsz", true},
      {"/nowhere", 404, "404 page not found\n", "/", false},
  };
  for (const auto& c : cases) {
    // Comparing before and after makes each row independent of the rows above it, several of which
    // share a counter.
    uint64_t before = Count(c.counter);
    auto w = Get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target << ": " << w.body;
    // rfind with position 0 looks only at the start of the text, which makes it a prefix test.
    EXPECT_EQ(w.body.rfind(c.body, 0), 0u) << c.target << ": " << w.body;
    EXPECT_EQ(Count(c.counter) - before, c.counted ? 1u : 0u) << c.target;
  }
  // "/leafz" appears at its first request; "/stacksz" is never counted.
  EXPECT_FALSE(GetJSON("/varz")["http_req_stats"].contains("/leafz"));
  json lz = GetJSON("/leafz");
  EXPECT_EQ(keysOf(lz), (Keys{"server_id", "now", "leafnodes", "leafs"}));
  EXPECT_TRUE(lz["leafs"].is_null());
  EXPECT_EQ(Count("/leafz"), 1u);
  Get("/stacksz");
  // By now /leafz has been requested and has joined the list, while the /stacksz request just made
  // has left no key.
  EXPECT_EQ(keysOf(GetJSON("/varz")["http_req_stats"]),
            (Keys{"/", "/connz", "/gatewayz", "/leafz", "/routez", "/subsz", "/varz"}));

  // A callback name wraps the JSON in a function call and changes the content type.
  auto cb = Get("/varz?callback=cb");
  EXPECT_EQ(cb.headers["Content-Type"], "application/javascript");
  ASSERT_GT(cb.body.size(), 4u);
  EXPECT_EQ(cb.body.substr(0, 4), "cb({");
  EXPECT_EQ(cb.body.substr(cb.body.size() - 2), "})");
  // This value is not a plain function name, so the callback is ignored and the answer is ordinary
  // JSON. Echoing it would put script text of the caller's choice into the answer.
  auto bad = Get("/varz?callback=alert(1)//");
  EXPECT_EQ(bad.headers["Content-Type"], "application/json");
  EXPECT_EQ(bad.body.substr(0, 1), "{");

  json gz = GetJSON("/gatewayz");
  EXPECT_EQ(keysOf(gz), (Keys{"server_id", "now", "outbound_gateways", "inbound_gateways"}));
  // With no gateways the field is an empty object. It is null when a name filter matches nothing,
  // as the gateway test below shows.
  EXPECT_TRUE(gz["outbound_gateways"].is_object() && gz["outbound_gateways"].empty());
  json rz = GetJSON("/routez");
  EXPECT_EQ(rz["num_routes"], 0);
  EXPECT_TRUE(rz["routes"].is_array() && rz["routes"].empty());

  auto root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=/varz>varz</a>"), std::string::npos) << root.body;
  EXPECT_EQ(root.body.find("http"), std::string::npos) << "the index names no outside address";
}

TEST_F(Monitor, BasePathServesPagesBelowIt) {
  Stop();
  // The base path is given without a slash, and the pages appear below "/mon".
  Start("mon");
  EXPECT_EQ(Get("/mon/varz").status, 200);
  EXPECT_EQ(Get("/varz").status, 404);
  auto root = Get("/mon");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=/mon/connz>connz</a>"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<a href=/mon>help</a>"), std::string::npos) << root.body;
  // The index was requested as /mon but is counted under the fixed key "/". The count of 1 also
  // shows that the 404 for /varz left it alone.
  EXPECT_EQ(GetJSON("/mon/varz")["http_req_stats"]["/"], 1);
}

TEST_F(Monitor, ConnzSortsFiltersAndPages) {
  // Three clients; client i receives i+1 messages.
  auto pub = Client("{\"verbose\":false,\"name\":\"pub\",\"lang\":\"raw\",\"version\":\"1\"}");
  std::vector<std::unique_ptr<LineConn>> subs;
  for (int i = 0; i < 3; i++) {
    subs.push_back(Client("{\"verbose\":false,\"user\":\"u" + std::to_string(i) + "\"}"));
    // Each subscriber holds two subscriptions, one in queue group q and one plain wildcard. Its
    // PONG shows that both are registered before anything is published.
    subs.back()->send("SUB s" + std::to_string(i) + " q 1\r\nSUB x.> 2\r\nPING\r\n");
    EXPECT_EQ(subs.back()->line(), "PONG\r\n");
  }
  for (int i = 0; i < 3; i++)
    for (int k = 0; k <= i; k++) pub->send("PUB s" + std::to_string(i) + " 2\r\nhi\r\n");
  // The PONG comes after all six messages, so the server has taken them in by then.
  pub->send("PING\r\n");
  EXPECT_EQ(pub->line(), "PONG\r\n");
  // A delivered message takes two lines, the MSG header and the payload. Reading them all makes
  // sure that delivery is over before the counters are compared.
  for (int i = 0; i < 3; i++)
    for (int k = 0; k <= i; k++) {
      subs[i]->line();
      subs[i]->line();
    }

  json all = GetJSON("/connz");
  EXPECT_EQ(keysOf(all), (Keys{"server_id", "now", "num_connections", "total", "offset", "limit", "connections"}));
  // The publisher and three subscribers make four connections.
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["limit"], 1024);
  json first = all["connections"][0];
  first.erase("rtt");  // once the first PONG came back
  EXPECT_EQ(keysOf(first),
            (Keys{"cid", "ip", "port", "start", "last_activity", "uptime", "idle", "pending_bytes", "in_msgs",
                  "out_msgs", "in_bytes", "out_bytes", "subscriptions", "name", "lang", "version"}));
  // The default order is by connection id. Ids rise in the order of connecting, so index 0 is the
  // publisher and index i+1 is subscriber i.
  std::vector<uint64_t> cids;
  for (auto& c : all["connections"]) cids.push_back(c["cid"]);
  EXPECT_TRUE(std::is_sorted(cids.begin(), cids.end()));

  // Most messages first: the four connections have 3, 2, 1 and 0. The limit cuts the page to two,
  // while total still counts all four.
  json top = GetJSON("/connz?sort=msgs_to&limit=2");
  ASSERT_EQ(top["num_connections"], 2);
  EXPECT_EQ(top["total"], 4);
  EXPECT_EQ(top["connections"][0]["out_msgs"], 3);
  EXPECT_EQ(top["connections"][1]["out_msgs"], 2);
  // The second half of the same order, 1 and 0. The limit is the largest int64, so adding the
  // offset to it would overflow without the cap in pageEnd.
  json page = GetJSON("/connz?sort=msgs_to&offset=2&limit=9223372036854775807");
  EXPECT_EQ(page["num_connections"], 2);
  EXPECT_EQ(page["connections"][0]["out_msgs"], 1);
  // An offset past the end gives an empty array, not null and not an error.
  json past = GetJSON("/connz?offset=9223372036854775807&limit=9223372036854775807");
  EXPECT_EQ(past["num_connections"], 0);
  EXPECT_TRUE(past["connections"].is_array() && past["connections"].empty());

  // Index 2 is the second subscriber, whose user is u1.
  uint64_t cid1 = cids[2];
  json one = GetJSON("/connz?cid=" + std::to_string(cid1) + "&subs=detail&auth=1");
  ASSERT_EQ(one["num_connections"], 1);
  // A lookup by id reports a limit of 1, whatever the default is.
  EXPECT_EQ(one["limit"], 1);
  EXPECT_EQ(one["connections"][0]["authorized_user"], "u1");
  EXPECT_FALSE(one["connections"][0].contains("account"));
  // Detail replaces the plain list of subjects; the two are not given together.
  EXPECT_FALSE(one["connections"][0].contains("subscriptions_list"));
  EXPECT_EQ(one["connections"][0]["subscriptions_list_detail"].size(), 2u);
  // The same id that was found among the open connections yields nothing when combined with
  // state=all.
  EXPECT_EQ(GetJSON("/connz?cid=" + std::to_string(cid1) + "&state=all")["num_connections"], 0);
  EXPECT_EQ(GetJSON("/connz?user=u2&subs=1")["connections"][0]["subscriptions_list"].size(), 2u);
  // Clients that name no account belong to $G, so the filter finds all four.
  EXPECT_EQ(GetJSON("/connz?acc=$G")["num_connections"], 4);
  EXPECT_EQ(GetJSON("/connz?acc=nope")["num_connections"], 0);
  // The first connection is the publisher, which never subscribed.
  EXPECT_FALSE(GetJSON("/connz?subs=1")["connections"][0].contains("subscriptions_list"))
      << "a connection without subscriptions lists none";
}

TEST_F(Monitor, ClosedConnectionsKeepReasonAndDetails) {
  Stop();
  // With a ping every 100ms and one unanswered ping allowed, a silent client is dropped quickly.
  Start("", 100ms);
  {
    // The client lives only in this block. Leaving it closes the connection from the client's
    // side, which gives the first of the two reasons.
    auto gone = Client("{\"verbose\":false,\"user\":\"bye\"}");
    gone->send("SUB a 1\r\nPING\r\n");
    EXPECT_EQ(gone->line(), "PONG\r\n");
  }
  // Never answers the server's PINGs.
  auto stale = net::DialTCP(server->Addr()->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(stale.has_value());
  (*stale)->Write("CONNECT {\"verbose\":false}\r\n");
  // Both connections must be in the closed list before the order is checked, since the stale one
  // needs a few ping rounds to get there.
  ASSERT_TRUE(Eventually([&] { return GetJSON("/connz?state=closed")["total"] == 2; }));
  (*stale)->Close();

  // Sorting by reason puts "Client Closed" ahead of "Stale Connection". User and subscriptions are
  // asked for here and left out in the later request.
  json byReason = GetJSON("/connz?state=closed&sort=reason&auth=1&subs=1");
  ASSERT_EQ(byReason["num_connections"], 2);
  auto& first = byReason["connections"][0];
  EXPECT_EQ(first["reason"], "Client Closed");
  EXPECT_EQ(byReason["connections"][1]["reason"], "Stale Connection");
  EXPECT_TRUE(first.contains("stop"));
  EXPECT_EQ(first["authorized_user"], "bye");
  EXPECT_EQ(first["subscriptions_list"], json({"a"}));
  // The ring keeps its own record: the details above were a copy.
  json plain = GetJSON("/connz?state=closed&sort=reason");
  EXPECT_FALSE(plain["connections"][0].contains("authorized_user"));
  EXPECT_FALSE(plain["connections"][0].contains("subscriptions_list"));
  EXPECT_EQ(GetJSON("/connz?state=closed&acc=$G")["num_connections"], 0) << "closed records keep no $G name";
  EXPECT_EQ(GetJSON("/connz?state=closed&sort=stop")["num_connections"], 2);
  // Without state=closed the listing covers open connections, which have no reason to sort by.
  EXPECT_EQ(Get("/connz?sort=reason").status, 400);
}

TEST_F(Monitor, SubszSumsAccountsAndFiltersByTestSubject) {
  auto a = server->RegisterAccount("A");
  auto b = server->RegisterAccount("B");
  ASSERT_TRUE(a && b);
  // Hit rates 0.5 (one miss, one hit) and 0.75 (one miss, three hits).
  (*a)->sl->Match("m");
  (*a)->sl->Match("m");
  // The first lookup misses and fills the cache, and the other three hit it: 3 of 4 is 0.75.
  for (int i = 0; i < 4; i++) (*b)->sl->Match("m");
  auto c = Client();
  c->send("SUB foo.* 1\r\nSUB foo.bar 2\r\nSUB baz 3\r\nPING\r\n");
  EXPECT_EQ(c->line(), "PONG\r\n");

  json stats = GetJSON("/subsz");
  // Without subs=1 there is no list, so HandleSubsz sends the statistics alone, without server_id
  // and now.
  EXPECT_EQ(keysOf(stats), (Keys{"num_subscriptions", "num_cache", "num_inserts", "num_removes", "num_matches",
                                 "cache_hit_rate", "max_fanout", "avg_fanout"}));
  // Rates are added up over the accounts, not averaged: 0.5 + 0.75 = 1.25. A value above 1 is
  // therefore expected here.
  EXPECT_DOUBLE_EQ(stats["cache_hit_rate"].get<double>(), 1.25);
  EXPECT_EQ(stats["num_subscriptions"], 3);

  // The subject foo.bar is matched by foo.* and by foo.bar but not by baz, hence a total of 2.
  json z = GetJSON("/subsz?subs=1&test=foo.bar");
  EXPECT_EQ(keysOf(z), (Keys{"server_id", "now", "num_subscriptions", "num_cache", "num_inserts", "num_removes",
                             "num_matches", "cache_hit_rate", "max_fanout", "avg_fanout", "total", "offset",
                             "limit", "subscriptions_list"}));
  EXPECT_EQ(z["total"], 2);
  EXPECT_EQ(GetJSON("/subsz?subs=1&limit=1")["total"], 1) << "total is the page size";
  // When nothing matches, the list is empty and the page falls back to the statistics.
  EXPECT_FALSE(GetJSON("/subsz?subs=1&test=nothing.here").contains("subscriptions_list"));
  // An offset beyond the last subscription empties the list in the same way, so the paging fields
  // vanish too. The two huge numbers also test that their sum does not overflow.
  EXPECT_EQ(GetJSON("/subsz?subs=1&offset=9223372036854775807&limit=9223372036854775807").contains("total"), false);
}

// A local address of this machine other than loopback, or "".
std::string nonLoopbackAddress() {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return "";
  std::string out;
  for (ifaddrs* i = ifs; i && out.empty(); i = i->ifa_next) {
    // An interface can come without an address, so the pointer is checked before the family is
    // read. Only IPv4 is considered.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  // The list is released only after the address has been copied into the string.
  freeifaddrs(ifs);
  return out;
}

TEST_F(Monitor, StackszListsThreadsAndTasksToLoopbackOnly) {
  // Enough parked tasks that the dump outgrows its first buffer.
  auto ch = base::MakeChan<int>(0);
  constexpr int kParked = 100;
  base::WaitGroup parked;
  parked.Add(kParked);
  for (int i = 0; i < kParked; i++)
    base::Go([&] {
      (void)ch.Recv();
      parked.Done();
    });
  // The tasks start on their own time, so the test waits until one launched from this source file
  // is seen parked.
  ASSERT_TRUE(Eventually([] {
    for (auto& t : base::Tasks())
      if (t.site.find("monitor_test.cpp") != std::string::npos && t.state == "waiting on a channel") return true;
    return false;
  }));
  auto w = Get("/stacksz");
  ASSERT_EQ(w.status, 200);
  const std::string& dump = w.body;
  EXPECT_GT(dump.size(), 10000u) << "the buffer grew past its first size";
  if (std::getenv("SHOW_DUMP")) std::fputs(dump.c_str(), stderr);
  // Worker entries exist only when tasks share a set of worker threads, so the check is skipped
  // when each task has a thread of its own.
  if (!base::ThreadTaskMode()) {
    for (int i = 0; i < base::WorkerThreads(); i++)
      EXPECT_NE(dump.find("(worker " + std::to_string(i) + ")"), std::string::npos) << i;
  }
  EXPECT_NE(dump.find("[waiting on a channel]:\n    started at src/broker/server/vuzivo/server/monitor_test.cpp"),
            std::string::npos);
  // Closing wakes all the receivers. They refer to the channel and the wait group on this stack
  // frame, so they have to finish before the test ends.
  ch.Close();
  parked.Wait();

  // The peer address is made up here; the real network path is tried further down.
  EXPECT_EQ(Get("/stacksz", "10.1.2.3:4000").status, 403);
  EXPECT_EQ(Get("/stacksz", "[::1]:4000").status, 200);
  // Over the wire from this machine's own address beside loopback.
  std::string ip = nonLoopbackAddress();
  if (ip.empty()) GTEST_SKIP() << "no address beside loopback";
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->HTTPHost = ip;
  o->HTTPPort = -1;
  o->NoSigs = true;
  auto other = *srv::NewServer(o);
  // Only the monitoring listener is started, not the whole server. The call returns an error
  // value, and none means success.
  ASSERT_FALSE(other->StartMonitoring());
  auto get = [&](const std::string& path) {
    auto c = net::DialTCP(other->MonitorAddr()->String(), base::DeadlineIn(5s));
    EXPECT_TRUE(c.has_value());
    if (!c) return std::string();
    (*c)->SetReadDeadline(base::DeadlineIn(10s));
    (*c)->Write("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp;
    char buf[4096];
    for (;;) {
      auto r = (*c)->Read(std::span<char>(buf, sizeof(buf)));
      if (r.n == 0) break;
      resp.append(buf, r.n);
    }
    return resp;
  };
  // A connection to the machine's own outer address also has that address as its source. It is
  // refused although it comes from the same machine, because the rule looks at the address and not
  // at the host.
  EXPECT_EQ(get("/stacksz").rfind("HTTP/1.1 403", 0), 0u);
  // The same peer may read the other pages; the limit applies to the stack dump alone.
  EXPECT_EQ(get("/varz").rfind("HTTP/1.1 200", 0), 0u);
  other->Shutdown();
}

}  // namespace

namespace {

// Two gateway clusters of one server each, A dialling B; B learns A back.
TEST(MonitorGateways, GatewayzShowsLinksAndInterestModes) {
  Servers servers;
  // The short solicit delay makes the servers dial each other soon after starting, which keeps the
  // test quick.
  auto gateway = [](srv::Options& o, const std::string& name) {
    o.Gateway.Name = name;
    o.Gateway.Host = "127.0.0.1";
    o.Gateway.Port = -1;
    o.gatewaysSolicitDelay = 10ms;
  };
  // B has to run first, because its gateway port is known only after it has started and A's
  // configuration needs it.
  auto b = servers.Run([&](srv::Options& o) { gateway(o, "B"); });
  auto gaddr = b->GatewayAddr();
  ASSERT_TRUE(gaddr);
  auto a = servers.Run([&](srv::Options& o) {
    gateway(o, "A");
    auto r = std::make_shared<srv::RemoteGatewayOpts>();
    r->Name = "B";
    r->URLs.push_back(*srv::ParseURL("rivu://" + gaddr->String()));
    o.Gateway.Gateways.push_back(r);
  });
  auto get = [](srv::Server& s, const std::string& target) { return ServeJSON(s, target); };
  // The outbound link comes from A's configuration. The inbound one appears only after B has
  // learned of A and dialled back, so both are awaited.
  ASSERT_TRUE(Eventually([&] {
    auto j = get(*a, "/gatewayz");
    return j["outbound_gateways"].contains("B") && j["inbound_gateways"].contains("B");
  }));
  json ga = get(*a, "/gatewayz?accs=1");
  EXPECT_EQ(keysOf(ga), (Keys{"server_id", "now", "name", "host", "port", "outbound_gateways", "inbound_gateways"}));
  EXPECT_EQ(ga["name"], "A");
  // True because A's options name B. B's options name no one, so its link to A shows false below.
  EXPECT_EQ(ga["outbound_gateways"]["B"]["configured"], true);
  EXPECT_TRUE(ga["outbound_gateways"]["B"]["connection"].contains("cid"));
  EXPECT_EQ(ga["inbound_gateways"]["B"][0]["configured"], false);
  json gb = get(*b, "/gatewayz");
  EXPECT_EQ(gb["outbound_gateways"]["A"]["configured"], false) << "learned by gossip";
  // A filter that matches no gateway gives null.
  EXPECT_TRUE(get(*a, "/gatewayz?gw_name=nope")["outbound_gateways"].is_null());

  // B refuses an account of A's: A's outbound side records it, B's inbound
  // side reports the refusal in optimistic mode; then B switches $G to
  // interest-only.
  auto pub = net::DialTCP(a->Addr()->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(pub.has_value());
  LineConn p(*pub);
  p.line();
  p.send("CONNECT {\"verbose\":false}\r\nPUB nobody.here 1\r\nx\r\nPING\r\n");
  EXPECT_EQ(p.line(), "PONG\r\n");
  // The account entry shows up some time after the publish, since B's refusal has to travel back
  // to A first.
  ASSERT_TRUE(Eventually([&] {
    // Only acc_name is given; it turns the account listing on without accs=1.
    auto j = get(*a, "/gatewayz?acc_name=$G");
    return j["outbound_gateways"]["B"].contains("accounts");
  }));
  json acc = get(*a, "/gatewayz?acc_name=$G")["outbound_gateways"]["B"]["accounts"][0];
  EXPECT_EQ(acc["name"], "$G");
  EXPECT_EQ(acc["interest_mode"], "Optimistic");
  b->gateway->switchAccountToInterestMode("$G");
  // The switch is made on B and reaches A over the link, so A's view changes with a delay.
  EXPECT_TRUE(Eventually([&] {
    auto j = get(*a, "/gatewayz?acc_name=$G")["outbound_gateways"]["B"]["accounts"];
    // The checks for an array and for emptiness come first, so that element 0 is read only when
    // there is one.
    return j.is_array() && !j.empty() && j[0]["interest_mode"] == "Interest-Only";
  }));
  EXPECT_TRUE(Eventually([&] {
    auto j = get(*b, "/gatewayz?accs=1")["inbound_gateways"]["A"][0]["accounts"];
    return j.is_array() && !j.empty() && j[0]["interest_mode"] == "Interest-Only" &&
           j[0]["interest_only_threshold"] == 1000;
  }));
  // The remote's URLs in /varz follow the registry.
  json va = get(*a, "/varz");
  EXPECT_EQ(va["gateway"]["gateways"][0]["name"], "B");
  // The URL listed is the address B really listens on, the same one that A was given.
  EXPECT_EQ(va["gateway"]["gateways"][0]["urls"][0], gaddr->String());
}

}  // namespace

namespace {

// A hub and a leaf server: the hub's /leafz lists the link with its
// account, address, counters and, when asked, the leaf's subscriptions.
TEST(MonitorLeafs, LeafzListsTheLink) {
  Servers servers;
  auto hub = servers.Run([](srv::Options& o) {
    o.LeafNode.Host = "127.0.0.1";
    o.LeafNode.Port = -1;
  });
  // The port is chosen at startup, so the leaf's remote can be set up only once the hub is
  // running.
  auto laddr = hub->LeafNodeAddr();
  ASSERT_TRUE(laddr);
  auto leaf = servers.Run([&](srv::Options& o) {
    o.LeafNode.ReconnectInterval = 100ms;
    auto r = std::make_shared<srv::RemoteLeafOpts>();
    r->URLs.push_back(*srv::ParseURL("rivu-leaf://" + laddr->String()));
    o.LeafNode.Remotes.push_back(r);
  });
  auto c = net::DialTCP(leaf->Addr()->String(), base::DeadlineIn(5s));
  ASSERT_TRUE(c.has_value());
  LineConn lc(*c);
  lc.line();
  // The client subscribes at the leaf, not at the hub, so seeing on.leaf in the hub's page shows
  // that the interest crossed the link.
  lc.send("CONNECT {\"verbose\":false}\r\nSUB on.leaf 1\r\nPING\r\n");
  EXPECT_EQ(lc.line(), "PONG\r\n");
  auto get = [](srv::Server& s, const std::string& target) { return ServeJSON(s, target); };
  ASSERT_TRUE(Eventually([&] {
    auto j = get(*hub, "/leafz?subs=1");
    // Checked before the list is indexed, because with no link there is no element 0 to look at.
    if (j["leafnodes"] != 1) return false;
    for (auto& s : j["leafs"][0]["subscriptions_list"])
      if (s == "on.leaf") return true;
    return false;
  }));
  json l = get(*hub, "/leafz?subs=1")["leafs"][0];
  // A copy is trimmed so that l stays whole. The round-trip time may or may not be measured by
  // now, so it is left out of the comparison.
  json keys = l;
  keys.erase("rtt");
  EXPECT_EQ(keysOf(keys), (Keys{"account", "ip", "port", "in_msgs", "out_msgs", "in_bytes", "out_bytes",
                                "subscriptions", "subscriptions_list"}));
  EXPECT_EQ(l["account"], "$G");
  EXPECT_EQ(l["ip"], "127.0.0.1");
  // Without subs the handler passes no options, and the list of subjects is missing from the
  // entry.
  EXPECT_FALSE(get(*hub, "/leafz")["leafs"][0].contains("subscriptions_list"));
  EXPECT_EQ(get(*hub, "/varz")["leafnodes"], 1);
}

}  // namespace
