// Server pieces without traffic: records, address helpers, creation rules,
// the task group and the accept back-off.
#include "base/sync.h"
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
using namespace std::chrono_literals;

namespace {
// Options are built with NoSigs already set, so f can still override it before NewServer sees
// them. When creation fails, EXPECT_TRUE records a failure without stopping the test, and the
// caller gets nullptr.
std::shared_ptr<srv::Server> mk(std::function<void(srv::Options&)> f = {}) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  if (f) f(*o);
  auto r = srv::NewServer(o);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}
}  // namespace

TEST(ClosedRing, KeepsTheNewestOldestFirst) {
  // The connection id alone marks a record here, so the order of ids shows both what was kept and
  // in which order.
  auto cc = [](uint64_t id) {
    auto c = std::make_shared<srv::ClosedClient>();
    c->info.Cid = id;
    return c;
  };
  auto ids = [](const srv::ClosedRingBuffer& r) {
    std::vector<uint64_t> out;
    for (auto& c : r.closedClients()) out.push_back(c->info.Cid);
    return out;
  };
  srv::ClosedRingBuffer three(3);
  // With two of three slots filled, reading must return just those two records and no blank one
  // for the free slot.
  for (uint64_t i = 1; i <= 2; i++) three.append(*cc(i));
  EXPECT_EQ(ids(three), (std::vector<uint64_t>{1, 2}));
  // Record 3 takes the last free slot, then 4 and 5 push out 1 and 2, so the oldest record is no
  // longer the first one ever appended.
  for (uint64_t i = 3; i <= 5; i++) three.append(*cc(i));
  EXPECT_EQ(ids(three), (std::vector<uint64_t>{3, 4, 5}));
  // Six appends are exactly two rounds of three slots. A mistake in finding the oldest slot at a
  // full round would show here.
  three.append(*cc(6));
  EXPECT_EQ(ids(three), (std::vector<uint64_t>{4, 5, 6}));
  // A ring of zero or fewer slots keeps nothing (and never divides by zero).
  for (int64_t size : {0, -1}) {
    srv::ClosedRingBuffer none(size);
    none.append(*cc(1));
    EXPECT_TRUE(none.closedClients().empty());
  }
  // The same rule holds through the options: a negative MaxClosedClients must neither stop the
  // server from being created nor break reading the list.
  auto s = mk([](srv::Options& o) { o.MaxClosedClients = -5; });
  EXPECT_TRUE(s->closedClients().empty());
}

// The ring keeps its records packed: what a reader gets back is the record
// that went in, every field of it, empty and extreme values included.
TEST(ClosedRing, GivesBackEveryFieldOfWhatWentIn) {
  srv::ClosedClient full;
  auto& ci = full.info;
  ci.Cid = UINT64_MAX;
  ci.IP = "2001:db8::1";
  ci.Port = 65535;
  // The count has no trailing zeros, so any rounding to a coarser unit while packing would make
  // the final comparison fail.
  ci.Start = srv::WallTime(srv::WallTime::duration(1766198400123456789));
  // A negative count checks that the sign survives packing.
  ci.LastActivity = srv::WallTime(srv::WallTime::duration(-5));
  ci.Stop = ci.Start + std::chrono::seconds(90);
  ci.Reason = "Client Closed";
  ci.RTT = "1.234ms";
  ci.Uptime = "1m30s";
  ci.Idle = "0s";
  ci.Pending = -1;
  // The two ends of the signed range catch a packed form that loses the top bit or negates
  // carelessly.
  ci.InMsgs = INT64_MAX;
  ci.OutMsgs = INT64_MIN;
  ci.InBytes = 1 << 20;
  ci.OutBytes = 0;
  ci.NumSubs = 2;
  ci.Name = std::string(300, 'n');  // a length that takes two bytes
  ci.Lang = "c++";
  ci.Version = "1.0";
  ci.TLSVersion = "1.3";
  ci.TLSCipher = "TLS_AES_128_GCM_SHA256";
  ci.AuthorizedUser = "alice";
  ci.Account = "A";
  // The explicit length of 8 counts four letters, the NUL and three more letters. Without it the
  // string would end at the NUL and the case would test nothing special.
  ci.Subs = {"a.b", std::string("with\0nul", 8)};
  ci.SubsDetail = {{"a.b", "q", "1", 7, 0, 3}};
  // Two entries of different text lengths show that the reader finds where one ends and the next
  // begins; the numbers again include a negative and the unsigned maximum.
  full.subs = {{"a.b", "", "1", 7, 10, UINT64_MAX}, {"c.>", "grp", "22", 0, -1, 0}};
  full.user = "alice";
  full.acc = "A";

  srv::ClosedClient empty;  // no stop time, no texts, no subscriptions
  for (const srv::ClosedClient* in : {&full, &empty}) {
    auto out = srv::ClosedRingBuffer::Unpack(srv::ClosedRingBuffer::Pack(*in));
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == *in);
    // Checked apart from equality: a missing stop time must come back as missing, not as a time of
    // zero.
    EXPECT_EQ(out->info.Stop.has_value(), in->info.Stop.has_value());
  }
  EXPECT_EQ(srv::ClosedRingBuffer::Unpack(nullptr), nullptr);
}

// Each row gives the input, the expected host and port, and whether parsing succeeds. The ports 0
// and -1 stand for the default, so both give 4222, while "abc" splits well but fails as a number.
TEST(Addresses, ParseHostPortTable) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    bool ok;
  } cases[] = {
      {"myhost", "myhost", 4222, true}, {"myhost:5222", "myhost", 5222, true}, {"[::1]", "::1", 4222, true},
      {"myhost:0", "myhost", 4222, true}, {"myhost:-1", "myhost", 4222, true}, {"::1", "", -1, false},
      {"myhost:abc", "", -1, false},
  };
  for (auto& c : cases) {
    auto r = srv::parseHostPort(c.in, 4222);
    ASSERT_EQ(bool(r), c.ok) << c.in;
    // A refused row ends here, because a failed result holds no host or port to read.
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
  EXPECT_EQ(srv::parseHostPort("", 4222).error().Text(), "no hostport specified");
}

// In the longest path the doubled slash collapses, "." vanishes and "b/.." cancels out, which
// leaves /a/c. An empty path still becomes "/", so the result always starts with a slash in these
// cases.
TEST(Addresses, BasePathAndTLSVersion) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"}, {"monitor", "/monitor"}, {"/a/b/", "/a/b"}, {"//a/./b/../c", "/a/c"}, {"/", "/"}})
    EXPECT_EQ(srv::normalizeBasePath(in), want) << in;
  EXPECT_EQ(srv::tlsVersion(0x0304), "1.3");
  EXPECT_EQ(srv::tlsVersion(0x0303), "1.2");
  // A number without a known name is printed in hex without padding, so 0x0300 reads 0x300.
  EXPECT_EQ(srv::tlsVersion(0x0300), "Unknown [0x300]");
}

TEST(Addresses, ClientURLsAndAdvertise) {
  auto s = mk();
  EXPECT_EQ(s->ClientURL(), "rivu://0.0.0.0:4222");
  // An empty TLS configuration is enough to change the scheme; no certificate has to be loaded for
  // this.
  auto tls = mk([](srv::Options& o) { o.TLSConfig = std::make_shared<srv::TLSConfig>(); });
  EXPECT_EQ(tls->ClientURL(), "tls://0.0.0.0:4222");

  auto lo = mk([](srv::Options& o) { o.Host = "127.0.0.1"; o.Port = 5000; });
  // A loopback host is a definite address, not a wildcard, so it is listed as given and no
  // interface is searched.
  EXPECT_EQ(lo->getClientConnectURLs(), (std::vector<std::string>{"127.0.0.1:5000"}));
  EXPECT_FALSE(lo->getNonLocalIPsIfHostIsIPAny("127.0.0.1", true).first);

  // The advertised name carries no port, so the listen port 5000 must be filled in for it.
  auto adv = mk([](srv::Options& o) { o.Port = 5000; o.ClientAdvertise = "public.example"; });
  {
    // setInfoHostPortAndGenerateJSON writes info without taking the lock itself, so the caller
    // holds it.
    std::lock_guard<torvan::base::Mutex> g(adv->mu);
    ASSERT_FALSE(adv->setInfoHostPortAndGenerateJSON());
    EXPECT_EQ(adv->info.Host, "public.example");
    EXPECT_EQ(adv->info.Port, 5000);
  }
  // With an advertised address the URL is built from info.Host and info.Port, not from the listen
  // host.
  EXPECT_EQ(adv->getClientConnectURLs(), (std::vector<std::string>{"public.example:5000"}));
}

TEST(Creation, IdentityNameAndInfo) {
  auto a = mk();
  auto b = mk();
  // Two servers in one process must still differ. Without a ServerName the id also serves as the
  // name.
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_EQ(a->ID().size(), 56u);
  EXPECT_EQ(a->info.Name, a->ID());
  auto named = mk([](srv::Options& o) { o.ServerName = "srv-a"; });
  EXPECT_EQ(named->info.Name, "srv-a");

  // ordered_json keeps the keys in the order of the text, where plain json would sort them. The
  // comparison therefore fixes the order as well as the exact set, and a new INFO field that is
  // written by default has to be added here.
  auto j = nlohmann::ordered_json::parse(a->info.ToJSON());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"server_id", "server_name", "version", "proto", "runtime", "host", "port",
                                            "max_payload"}));

  auto tls = mk([](srv::Options& o) {
    o.TLSConfig = std::make_shared<srv::TLSConfig>();
    // Requiring a client certificate is what turns on tls_verify, in addition to tls_required.
    o.TLSConfig->ClientAuth = srv::ClientAuthType::RequireAndVerifyClientCert;
  });
  auto tj = nlohmann::json::parse(tls->info.ToJSON());
  EXPECT_EQ(tj["tls_required"], true);
  EXPECT_EQ(tj["tls_verify"], true);

  // Copies of INFO keep their own list of connect URLs.
  {
    std::lock_guard<torvan::base::Mutex> g(a->mu);
    a->info.ClientConnectURLs = {"x:1"};
    auto c = a->copyInfo();
    a->info.ClientConnectURLs.push_back("y:2");
    EXPECT_EQ(c.ClientConnectURLs.size(), 1u);
    // copyInfo fills the nonce only when nonceRequired() holds, which is not so with these
    // options.
    EXPECT_TRUE(c.Nonce.empty());
  }
  EXPECT_FALSE(a->GetClient(42));
  EXPECT_FALSE(a->MonitorAddr());
}

// Each row spoils one option and gives the full error text, so a changed wording fails as surely
// as a missing check.
TEST(Creation, RefusedOptions) {
  struct Case {
    std::function<void(srv::Options&)> f;
    std::string err;
  } cases[] = {
      {[](srv::Options& o) {
         auto r = std::make_shared<srv::RemoteLeafOpts>();
         r->LocalAccount = "nope";
         o.LeafNode.Remotes.push_back(r);
       },
       "no local account \"nope\" for remote leafnode"},
      {[](srv::Options& o) { o.LeafNode.Account = "ghost"; },
       "cannot find account \"ghost\" specified in leafnode authorization"},
      {[](srv::Options& o) { o.NoAuthUser = "x"; }, "no_auth_user: \"x\" present, but users are not defined"},
      {[](srv::Options& o) { o.TrustedKeys = {"OABC"}; }, "Error processing trusted operator keys"},
      {[](srv::Options& o) { o.SystemAccount = "SYS"; }, "error resolving system account: account missing"},
  };
  for (auto& c : cases) {
    // The options are built by hand because mk would count the expected refusal as a test failure.
    auto o = std::make_shared<srv::Options>();
    o->NoSigs = true;
    c.f(*o);
    auto r = srv::NewServer(o);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(TaskGroup, RefusesTasksOnceShutdownBegan) {
  auto s = mk();
  EXPECT_FALSE(s->startGoRoutine([] {}));  // not started yet
  s->Shutdown();
  std::atomic<bool> ran{false};
  EXPECT_FALSE(s->startGoRoutine([&] { ran = true; }));
  // The pause gives a task that was wrongly started time to set the flag; checking at once could
  // miss it.
  torvan::base::SleepFor(10ms);
  EXPECT_FALSE(ran.load());
}

TEST(AcceptErrors, BackOffDoublesAndStopsOnQuit) {
  auto s = mk([](srv::Options& o) { o.Host = "127.0.0.1"; o.Port = -1; });
  auto logs = std::make_shared<srvtest::Logs>();
  s->SetLogger(logs, false, false);
  // Start gets its own task so that the test can go on, and the captured pointer keeps the server
  // alive for it. ReadyForConnections then tells when the listener is up.
  torvan::base::Go([s] { s->Start(); });
  ASSERT_TRUE(s->ReadyForConnections(5s));
  auto temp = torvan::base::Error::New("boom", torvan::base::Error::kTemporary);
  // A temporary error sleeps for the given delay and returns the doubled one for the next try:
  // 10ms in, 20ms out.
  EXPECT_EQ(s->acceptError("Client", temp, 10ms), 20ms);
  EXPECT_TRUE(logs->has("Temporary Client Accept Error(boom), sleeping 10ms"));
  auto other = torvan::base::Error::New("bad");
  // Any other error leaves the delay at 10ms and is logged with a different text.
  EXPECT_EQ(s->acceptError("Client", other, 10ms), 10ms);
  EXPECT_TRUE(logs->has("Client Accept error: bad"));
  s->Shutdown();
  // After shutdown: the wait ends at once and other errors are silent.
  auto t0 = torvan::base::Now();
  EXPECT_EQ(s->acceptError("Client", temp, 1s), 1s);
  EXPECT_LT(torvan::base::Now() - t0, 500ms);
  // "bad" was already logged before the shutdown, so the number of entries is compared rather than
  // their presence. The lower-case "error" matches only the text for errors that are not
  // temporary.
  size_t n = logs->count("Accept error");
  s->acceptError("Client", other, 10ms);
  EXPECT_EQ(logs->count("Accept error"), n);

  // With true, attempt 1 is reported, attempt 2 is not and attempt 7200 is again, so long outages
  // stay visible without a line for each try. With false, attempt 5 is reported under the same
  // default options.
  EXPECT_TRUE(s->shouldReportConnectErr(true, 1));
  EXPECT_FALSE(s->shouldReportConnectErr(true, 2));
  EXPECT_TRUE(s->shouldReportConnectErr(true, 7200));
  EXPECT_TRUE(s->shouldReportConnectErr(false, 5));
}

TEST(ConnectURLs, UnchangedSetSendsNothing) {
  auto s = mk();
  s->updateServerINFOAndSendINFOToClients({"a:1"}, true);
  // The update time serves as the witness: adding a URL that is already present must leave it as
  // it was.
  int64_t t = s->LastClientURLsUpdate();
  EXPECT_NE(t, 0);
  s->updateServerINFOAndSendINFOToClients({"a:1"}, true);
  EXPECT_EQ(s->LastClientURLsUpdate(), t);
  {
    // The inner block releases the lock before the next update, which this test calls without
    // holding it.
    std::lock_guard<torvan::base::Mutex> g(s->mu);
    EXPECT_EQ(s->info.ClientConnectURLs, (std::vector<std::string>{"a:1"}));
  }
  // With false the same URL is taken away, which empties the list.
  s->updateServerINFOAndSendINFOToClients({"a:1"}, false);
  std::lock_guard<torvan::base::Mutex> g(s->mu);
  EXPECT_TRUE(s->info.ClientConnectURLs.empty());
}

TEST(SignalsDeathTest, InterruptShutsDownAndExitsZero) {
  // The child runs tasks: start it afresh rather than forked from a process
  // whose worker threads it would not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Options are built directly because mk sets NoSigs, which would leave SIGINT unhandled by the
  // server. If the signal does not end the child within ten seconds, exit code 3 fails the test
  // instead of letting it pass or hang. The empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        auto o = std::make_shared<srv::Options>();
        o->Host = "127.0.0.1";
        o->Port = -1;
        auto s = *srv::NewServer(o);
        torvan::base::Go([s] { s->Start(); });
        s->ReadyForConnections(5s);
        raise(SIGINT);
        torvan::base::SleepFor(10s);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ProcessUsage, StatFieldsAndLiveFigures) {
  // Fields counted from 0 after splitting at runs of blanks.
  std::string line = "42 (srv) S";
  // Ten zeros fill fields 3 to 12, which puts 150 at field 13.
  for (int i = 3; i < 13; i++) line += " 0";
  line += " 150 50";  // 13 user, 14 system ticks
  // Two blanks before each zero check that a run of blanks separates fields once; otherwise 12345
  // would not land at field 21.
  for (int i = 15; i < 21; i++) line += "  0";
  line += " 12345 99999 1000 x";  // 21 start, 22 virtual, 23 resident pages
  auto st = srv::parseProcStat(line);
  // The total is 3 + 10 + 2 + 6 + 4 = 25, with the non-numeric "x" counted too.
  EXPECT_EQ(st.fields, 25u);
  EXPECT_EQ(st.utime, 150);
  EXPECT_EQ(st.stime, 50);
  EXPECT_EQ(st.startTicks, 12345);
  EXPECT_EQ(st.vsize, 99999);
  EXPECT_EQ(st.rssPages * 4096, 4096000);
  EXPECT_EQ(srv::parseProcStat("1 2 -3").fields, 3u);
  // With four fields there is no field 13, so the user time reads as -1 rather than as a plausible
  // 0.
  EXPECT_EQ(srv::parseProcStat("1 2 3a 4").utime, -1);

  // Live figures change with every run, so only their relations are checked: some memory is
  // resident, and no more than the virtual size.
  auto u = srv::ProcUsage();
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_GT(u->rss, 0);
  EXPECT_GE(u->vss, u->rss);
  EXPECT_GE(u->pcpu, 0);
}

TEST(Addresses, RandomIPOfAHost) {
  int lookups = 0;
  // A fixed resolver makes the results predictable, and its counter shows whether it was asked at
  // all.
  auto fixed = [&](const std::string& host) -> torvan::base::Result<std::vector<std::string>> {
    lookups++;
    if (host == "bad") return torvan::base::Unexpected(torvan::base::Error::New("no such host"));
    if (host == "none") return std::vector<std::string>{};
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2", "::1"};
  };
  EXPECT_EQ(*srv::getRandomIP(fixed, "10.1.2.3:7222"), "10.1.2.3:7222");
  EXPECT_EQ(lookups, 0);  // an IP needs no lookup
  std::set<std::string> seen;
  // With three addresses drawn evenly, the chance that 200 draws miss one is about 2 in 10^35, so
  // the test is random but does not flake. The IPv6 result must carry brackets to stay separable
  // from its port.
  for (int i = 0; i < 200; i++) seen.insert(*srv::getRandomIP(fixed, "h.example:7222"));
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:7222", "10.0.0.2:7222", "[::1]:7222"}));
  EXPECT_EQ(srv::getRandomIP(fixed, "bad:1").error().Text(), "lookup for host \"bad\": no such host");
  // A lookup that succeeds with no addresses is not an error: the input comes back so that the
  // caller can still try the name.
  EXPECT_EQ(*srv::getRandomIP(fixed, "none:1"), "none:1");
  EXPECT_FALSE(srv::getRandomIP(fixed, "no-port"));
  // An empty function selects the system resolver. Which family localhost gives depends on the
  // machine, so both loopback forms are accepted.
  auto sys = srv::getRandomIP({}, "localhost:80");
  ASSERT_TRUE(sys) << sys.error().Text();
  EXPECT_TRUE(*sys == "127.0.0.1:80" || *sys == "[::1]:80") << *sys;
}

TEST(Readiness, WaitsForTheRouteListener) {
  // A cluster port held elsewhere keeps the server not ready and the ports
  // information unavailable; a free one makes both whole.
  auto held = torvan::base::net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(held);
  int port = std::atoi(torvan::base::net::SplitHostPort((*held)->Address().String())->port.c_str());
  auto s = mk([port](srv::Options& o) {
    o.Host = "127.0.0.1";
    o.Port = -1;
    o.Cluster.Host = "127.0.0.1";
    o.Cluster.Port = port;
  });
  torvan::base::Go([s] { s->Start(); });
  EXPECT_FALSE(s->ReadyForConnections(200ms));
  // The client listener did come up, so it is the route listener alone that holds back readiness.
  EXPECT_TRUE(s->Addr());
  EXPECT_FALSE(s->PortsInfo(100ms));
  s->Shutdown();
  EXPECT_FALSE(s->PortsInfo(5s));  // gives up at once after shutdown
  (*held)->Close();

  auto f = mk([](srv::Options& o) {
    o.Host = "127.0.0.1";
    o.Port = -1;
    o.Cluster.Host = "127.0.0.1";
    o.Cluster.Port = -1;
  });
  torvan::base::Go([f] { f->Start(); });
  EXPECT_TRUE(f->ReadyForConnections(5s));
  auto pi = f->PortsInfo(1s);
  ASSERT_TRUE(pi);
  // A definite cluster host gives exactly one URL; a wildcard host would give one for each
  // interface address. The port is not known beforehand, so only the text before it is compared.
  ASSERT_EQ(pi->Cluster.size(), 1u);
  EXPECT_TRUE(pi->Cluster[0].starts_with("rivu://127.0.0.1:")) << pi->Cluster[0];
  f->Shutdown();
}
