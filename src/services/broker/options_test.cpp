/*
 * Checks how a Config is turned into the option records of the message server and the streaming
 * server, field by field and in the conversions between units. Most tests fill a Config, call a
 * builder and compare the record, so they start no server and share no state. The cluster name
 * check, the client token and the path joining are covered the same way, on return values alone.
 * The mesh test is the exception: it starts three real servers from built options and waits until
 * their routes connect.
 */
#include "services/broker/options.h"

#include <gtest/gtest.h>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/client/rivu/options.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::services::broker {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Routes(const torvan::broker::server::vuzivo::server::Options& o) {
  std::vector<std::string> out;
  for (auto& u : o.Routes) out.push_back(u.Scheme + "://" + u.Host);
  return out;
}

TEST(RivuOptions, StandaloneTable) {
  config::Config cfg;
  cfg.Broker.Port = 41234;
  cfg.Broker.WriteDeadline = 2500;
  cfg.Broker.MaxConn = 77;
  cfg.Broker.MaxPayload = 1048576000;
  cfg.Cluster.Enable = false;
  // A route is set although clustering is off. The empty route list expected below therefore shows
  // that Enable decides, not the presence of routes.
  cfg.Cluster.Routes = "a:1";
  auto o = RivuOptions(cfg, "tok");
  EXPECT_EQ(o->Host, "127.0.0.1");
  EXPECT_EQ(o->Port, 41234);
  EXPECT_EQ(o->WriteDeadline, 2500ms);
  EXPECT_EQ(o->MaxConn, 77);
  EXPECT_EQ(o->MaxPayload, 1048576000);
  // 209715200 is 200 * 1048576, while the payload limit set above is 1000 * 1048576.
  EXPECT_EQ(o->MaxPending, 209715200);
  EXPECT_TRUE(o->NoSigs);
  EXPECT_EQ(o->Authorization, "tok");
  // No cluster listener, no routes; everything else at zero for the server's defaults.
  EXPECT_EQ(o->Cluster.Host, "");
  EXPECT_EQ(o->Cluster.Port, 0);
  EXPECT_TRUE(o->Routes.empty());
  EXPECT_EQ(o->PingInterval, 0ns);
  EXPECT_EQ(o->MaxControlLine, 0);
  EXPECT_EQ(o->HTTPPort, 0);

  // 2^31 is one more than the largest int32_t, so the cast on both sides gives -2147483648. The
  // builder narrows the value and does not clamp it.
  cfg.Broker.MaxPayload = int64_t{1} << 31;  // kept as the server's 32-bit field
  EXPECT_EQ(RivuOptions(cfg, "")->MaxPayload, static_cast<int32_t>(int64_t{1} << 31));
}

TEST(RivuOptions, ClusterRoutes) {
  struct Case {
    std::string name, routes;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"torvan", "", {"rivu://torvan:5228"}},
      {"torvan", "a:5228, b:5228", {"rivu://a:5228", "rivu://b:5228"}},
      {"", "a:5228", {"rivu://a:5228"}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Cluster.Enable = true;
    cfg.Cluster.Port = 5228;
    cfg.Cluster.Name = c.name;
    cfg.Cluster.Routes = c.routes;
    auto o = RivuOptions(cfg, "t");
    EXPECT_EQ(o->Cluster.Host, "0.0.0.0");
    EXPECT_EQ(o->Cluster.Port, 5228);
    EXPECT_EQ(o->Host, "127.0.0.1") << "clients stay on the loopback interface";
    EXPECT_EQ(Routes(*o), c.want) << "name " << c.name << " routes " << c.routes;
  }
}

TEST(RivuOptions, ClusterNamesFitInsideSubjects) {
  struct Case {
    std::string name, host;
    // The setting that the error text has to start with, so a case also proves which of the two
    // names was refused.
    const char* key;  // nullptr: accepted
  };
  // A name is judged part by part between its dots. An empty part, whitespace, or a wildcard
  // standing as a whole part is refused, and so is the leading underscore of "_raft", while the
  // inner one of "a_b" passes.
  std::vector<Case> cases = {
      {"torvan", "node-0", nullptr},
      {"a.b", "node-1.example", nullptr},
      {"", "node-0", "Cluster.Name"},
      {"tor van", "node-0", "Cluster.Name"},
      {"a..b", "node-0", "Cluster.Name"},
      {"a.", "node-0", "Cluster.Name"},
      {"a.>", "node-0", "Cluster.Name"},
      {"_raft", "node-0", "Cluster.Name"},
      {"a_b", "node-0", nullptr},
      {"torvan", "*", "Host"},
      {"torvan", "", "Host"},
      {"torvan", "node\t0", "Host"},
      {"torvan", "node\r\n", "Host"},
      {"torvan", "x.*.y", "Host"},
      {"torvan", "a*b", nullptr},  // a wildcard only as a whole part
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Cluster.Enable = true;
    cfg.Cluster.Name = c.name;
    cfg.Host = c.host;
    base::Error e = CheckClusterNames(cfg);
    if (!c.key) {
      EXPECT_FALSE(e) << c.name << "/" << c.host << ": " << e.Text();
      continue;
    }
    ASSERT_TRUE(e) << c.name << "/" << c.host;
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(e.Text().rfind(c.key, 0), 0u) << e.Text();
  }
  // An empty cluster name and the host "*" are both refused in the table above. They pass here
  // because the names are not checked while clustering is off.
  config::Config off;
  off.Cluster.Enable = false;
  off.Cluster.Name = "";
  off.Host = "*";
  EXPECT_FALSE(CheckClusterNames(off));
}

TEST(RivuOptions, ClientToken) {
  auto a = NewClientToken(), b = NewClientToken();
  ASSERT_TRUE(a && b);
  // 43 characters is the length of 32 bytes in base64 without padding: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // The alphabet is that of URL-safe base64 without "=". It holds no quote or backslash, so a
  // token can be put into a JSON string without escaping.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
      << *a;
}

TEST(DivoOptions, StandaloneTable) {
  config::Config cfg = config::GetDefaultConfig();
  cfg.Host = "node-a";
  cfg.Store.StorePath = "./store/";
  cfg.Broker.Port = 4300;
  cfg.Broker.WriteBufferSize = 2;
  cfg.Broker.ReadBufferSize = 3;
  cfg.Broker.SliceMaxBytes = 64;
  cfg.Broker.SliceMaxMessages = 7;
  cfg.Broker.SliceMaxAgeSeconds = 9;
  cfg.Broker.DiskSyncSeconds = 60;
  cfg.Broker.ParallelRecovery = 4;
  cfg.Store.MaxMessages = 11;
  cfg.Store.MaxQueueSize = 12;
  cfg.Store.MaxRetention = 13;
  cfg.Store.MaxSubscribers = 14;
  cfg.Store.MaxPurgeInactive = 15;
  cfg.Cluster.Enable = false;
  // Must not show up in the result: outside cluster mode the identifier is the fixed "torvan".
  cfg.Cluster.Name = "ignored";
  auto o = DivoOptions(cfg, "tok", nullptr);
  EXPECT_EQ(o.ID, "torvan");
  EXPECT_EQ(o.StoreType, "FILE");
  // The leading "./" and the trailing slash of the store path are cleaned away when the host is
  // appended.
  EXPECT_EQ(o.FilestoreDir, "store/node-a");
  EXPECT_EQ(o.DiscoverPrefix, "_DIVO.discover");
  EXPECT_EQ(o.IOBatchSize, 1024);
  EXPECT_EQ(o.RIVUServerURL, "rivu://0.0.0.0:4300");
  EXPECT_EQ(o.ClientHBInterval, 5s);
  EXPECT_EQ(o.ClientHBTimeout, 3s);
  EXPECT_EQ(o.ClientHBFailCount, 2);
  EXPECT_FALSE(o.HandleSignals);
  EXPECT_TRUE(o.EnableLogging);
  EXPECT_FALSE(o.Clustering.Clustered);
  EXPECT_TRUE(o.Clustering.RaftLogPath.empty());

  // Buffer and slice sizes are configured in units of 1048576 bytes, so 2 becomes 2097152. Ages
  // and sync intervals are configured in seconds.
  const auto& f = o.FileStoreOpts;
  EXPECT_EQ(f.BufferSize, 2097152);
  EXPECT_EQ(f.ReadBufferSize, 3 * 1048576);
  EXPECT_EQ(f.SliceMaxBytes, 64 * 1048576);
  EXPECT_EQ(f.SliceMaxMsgs, 7);
  EXPECT_EQ(f.SliceMaxAge, 9s);
  EXPECT_EQ(f.AutoSync, 1min);
  EXPECT_EQ(f.ParallelRecovery, 4);
  EXPECT_FALSE(f.CompactEnabled);
  EXPECT_EQ(f.CompactInterval, 300);
  EXPECT_EQ(f.CompactFragmentation, 50);
  EXPECT_EQ(f.CompactMinFileSize, 1048576);
  EXPECT_TRUE(f.DoCRC);  // damaged records are found, not delivered
  EXPECT_EQ(f.CRCPolynomial, 3988292384);
  EXPECT_FALSE(f.DoSync);
  EXPECT_TRUE(f.SliceArchiveScript.empty());
  EXPECT_EQ(f.FileDescriptorsLimit, 0);
  EXPECT_TRUE(f.TruncateUnexpectedEOF) << "a record cut short by a crash must not keep the node down";

  const auto& l = o.StoreLimits;
  EXPECT_EQ(l.MaxMsgs, 11);
  EXPECT_EQ(l.MaxBytes, 12);
  // Retention and the purge of inactive channels are configured in minutes, unlike the slice age
  // above, which is in seconds.
  EXPECT_EQ(l.MaxAge, 13min);
  EXPECT_EQ(l.MaxSubscriptions, 14);
  EXPECT_EQ(l.MaxInactivity, 15min);
  ASSERT_EQ(l.PerChannel.size(), 1u);
  // Asserted before the lookup below, since at() throws on a missing key and the pointer found
  // there is dereferenced.
  ASSERT_TRUE(l.PerChannel.count("_QUEUE_DELAY_"));
  EXPECT_EQ(*l.PerChannel.at("_QUEUE_DELAY_"), torvan::broker::server::divo::stores::ChannelLimits{})
      << "all zero: the delayed channel inherits the global limits";

  // Every internal connection dials through the pipe with the token.
  auto co = torvan::broker::client::rivu::GetDefaultOptions();
  // Each option is a function that changes the record and returns an error, which tests false on
  // success. They are applied in turn to one default record, and the checks below read the
  // combined result.
  for (auto& opt : o.RIVUClientOpts) EXPECT_FALSE(opt(co));
  EXPECT_TRUE(co.CustomDialer);
  EXPECT_EQ(co.Token, "tok");
  EXPECT_EQ(o.Token, "tok");
}

TEST(DivoOptions, EdgeCases) {
  // MaxQueues: the +1 rule, 0 stays 0.
  for (auto [queues, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 2}, {10, 11}}) {
    config::Config cfg = config::GetDefaultConfig();
    cfg.Store.MaxQueues = queues;
    // The limit is one above the configured number of queues, so 10 gives 11. A configured 0 is
    // passed on as 0 and not raised to 1.
    EXPECT_EQ(DivoOptions(cfg, "", nullptr).StoreLimits.MaxChannels, want) << queues;
  }
  // Log levels: 0 debug and trace, 1 debug, 2 to 5 neither.
  for (auto [level, debug, trace] : std::vector<std::tuple<int64_t, bool, bool>>{
           {0, true, true}, {1, true, false}, {2, false, false}, {5, false, false}}) {
    config::Config cfg = config::GetDefaultConfig();
    cfg.Log.Level = level;
    auto o = DivoOptions(cfg, "", nullptr);
    EXPECT_EQ(o.Debug, debug) << level;
    EXPECT_EQ(o.Trace, trace) << level;
  }
  // Cluster mode: identifier, raft log beside the store, the Bootstrap rule.
  struct Case {
    std::string host;
    bool seed, bootstrap;
  };
  // A node bootstraps when its host ends in "-0" or when it is marked as seed. "node-10" ends in 0
  // but not in "-0", and "0" lacks the hyphen, so neither qualifies. "node-1" qualifies only
  // through its seed flag.
  for (const Case& c : std::vector<Case>{{"node-0", false, true},
                                         {"node-10", false, false},
                                         {"0", false, false},
                                         {"-0", false, true},
                                         {"node-1", true, true}}) {
    config::Config cfg = config::GetDefaultConfig();
    cfg.Cluster.Enable = true;
    cfg.Cluster.Name = "east";
    cfg.Cluster.IsSeed = c.seed;
    cfg.Host = c.host;
    cfg.Store.StorePath = "/var/lib/torvan";
    auto o = DivoOptions(cfg, "", nullptr);
    EXPECT_EQ(o.ID, "east");
    EXPECT_TRUE(o.Clustering.Clustered);
    EXPECT_EQ(o.Clustering.NodeID, c.host);
    EXPECT_EQ(o.Clustering.Bootstrap, c.bootstrap) << c.host << " seed " << c.seed;
    EXPECT_EQ(o.Clustering.RaftLogPath, "/var/lib/torvan/" + c.host);
    EXPECT_EQ(o.Clustering.RaftLogPath, o.FilestoreDir);
    EXPECT_EQ(o.Clustering.LogCacheSize, 512);
    EXPECT_EQ(o.Clustering.LogSnapshots, 2);
    EXPECT_FALSE(o.Clustering.Sync);
  }
  // DivoOptions does not fall back to "torvan" in cluster mode. Refusing an empty name is left to
  // CheckClusterNames, which the service calls before it builds any options.
  config::Config cfg = config::GetDefaultConfig();
  cfg.Cluster.Enable = true;
  cfg.Cluster.Name = "";
  EXPECT_EQ(DivoOptions(cfg, "", nullptr).ID, "") << "an empty name is kept as the identifier";
}

TEST(RivuOptions, RouteCredentialsOnEveryRoute) {
  config::Config cfg;
  cfg.Cluster.Enable = true;
  cfg.Cluster.Port = 5228;
  cfg.Cluster.Routes = "a:5228,b:5229";
  cfg.Cluster.Username = "ruser";
  // "@", ":" and "/" all separate parts of a URL, so this password survives only if it is escaped
  // when the route is written as text.
  cfg.Cluster.Password = "p@:ss/word";
  auto o = RivuOptions(cfg, "t");
  EXPECT_EQ(o->Cluster.Username, "ruser");
  EXPECT_EQ(o->Cluster.Password, "p@:ss/word");
  ASSERT_EQ(o->Routes.size(), 2u);
  for (auto& u : o->Routes) {
    EXPECT_EQ(u.Username, "ruser");
    EXPECT_EQ(u.Password, "p@:ss/word");
    // Encoded in the URL's text; masked where it is logged.
    EXPECT_EQ(u.String().find("p@:ss/word"), std::string::npos) << u.String();
    // "ss" has no character that escaping would change, so this search would find the password in
    // its plain form and in its escaped form.
    EXPECT_EQ(u.Redacted().find("ss"), std::string::npos) << u.Redacted();
    // Parsing the text again must give the original password, which shows that the escaping loses
    // nothing.
    auto back = torvan::broker::server::vuzivo::server::ParseURL(u.String());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Password, "p@:ss/word");
  }
}

// Three nodes' configurations, each naming the first only, form one mesh
// with the route credentials of the cluster.
TEST(RivuOptions, ThreeConfigurationsFormTheMesh) {
  namespace vs = torvan::broker::server::vuzivo::server;
  // Binding to port 0 lets the system choose a free port. The listener is closed again so that the
  // server can bind the port itself.
  auto freePort = [] {
    auto l = torvan::base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    int p = std::atoi(torvan::base::net::SplitHostPort((*l)->Address().String())->port.c_str());
    (*l)->Close();
    return p;
  };
  int first = freePort();
  std::vector<std::shared_ptr<vs::Server>> servers;
  for (int i = 0; i < 3; ++i) {
    config::Config cfg;
    cfg.Broker.Port = -1;
    cfg.Cluster.Enable = true;
    // The first node must listen on the port that all three configurations name as their route.
    cfg.Cluster.Port = i == 0 ? first : freePort();
    cfg.Cluster.Routes = "127.0.0.1:" + std::to_string(first);
    cfg.Cluster.Username = "ruser";
    cfg.Cluster.Password = "p@:ss";
    auto s = vs::NewServer(RivuOptions(cfg, "tok"));
    ASSERT_TRUE(s) << s.error().Text();
    servers.push_back(*s);
    // The lambda holds its own shared pointer, so the server stays alive while its task runs.
    // Start gets a task of its own because the loop goes on to wait for readiness.
    torvan::base::Go([srv = *s] { srv->Start(); });
    ASSERT_TRUE((*s)->ReadyForConnections(10s));
  }
  auto deadline = std::chrono::steady_clock::now() + 15s;
  // In a full mesh of three nodes each has two routes. The second and third node are configured
  // with the first one only, so they must learn of each other through it.
  auto meshed = [&] {
    for (auto& s : servers)
      if (s->NumRoutes() != 2) return false;
    return true;
  };
  while (!meshed() && std::chrono::steady_clock::now() < deadline) torvan::base::SleepFor(20ms);
  EXPECT_TRUE(meshed());
  // All servers are told to stop before the first wait, so none is waited for while the others
  // still run normally.
  for (auto& s : servers) s->Shutdown();
  for (auto& s : servers) s->WaitForShutdown();
}

TEST(BrokerOptions, BothRecordsCarryTheConfigToken) {
  config::Config cfg = config::GetDefaultConfig();
  // Without this check the comparisons below would also hold for three empty strings.
  ASSERT_FALSE(cfg.Broker.ClientToken.empty());
  auto b = getBrokerOptions(cfg, nullptr);
  EXPECT_EQ(b.Rivu->Authorization, cfg.Broker.ClientToken);
  EXPECT_EQ(b.Divo.Token, cfg.Broker.ClientToken);
}

TEST(JoinPath, CleansLikeFilePaths) {
  // Only the first part can make the result absolute. After "./" the slash of "/abs/store" is an
  // ordinary separator, and the result is relative.
  EXPECT_EQ(JoinPath({"./", "/abs/store", "h", "last_status.json"}), "abs/store/h/last_status.json");
  EXPECT_EQ(JoinPath({"./", "./store", "h", "last_status.json"}), "store/h/last_status.json");
  EXPECT_EQ(JoinPath({"/abs/store/", "h", "c", "raft.log"}), "/abs/store/h/c/raft.log");
  EXPECT_EQ(JoinPath({"store", "", "x"}), "store/x");
  // ".." removes the part before it, so "a/../b" shrinks to "b". When nothing is left at all, as
  // in the next case, the result is "." and not an empty string.
  EXPECT_EQ(JoinPath({"a/../b", "h"}), "b/h");
  EXPECT_EQ(JoinPath({"", ""}), ".");
}

}  // namespace
}  // namespace torvan::services::broker
