#include "services/broker/options.h"

#include <gtest/gtest.h>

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
  cfg.Cluster.Routes = "a:1";
  auto o = RivuOptions(cfg, "tok");
  EXPECT_EQ(o->Host, "127.0.0.1");
  EXPECT_EQ(o->Port, 41234);
  EXPECT_EQ(o->WriteDeadline, 2500ms);
  EXPECT_EQ(o->MaxConn, 77);
  EXPECT_EQ(o->MaxPayload, 1048576000);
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
    const char* key;  // nullptr: accepted
  };
  std::vector<Case> cases = {
      {"torvan", "node-0", nullptr},
      {"a.b", "node-1.example", nullptr},
      {"", "node-0", "Cluster.Name"},
      {"tor van", "node-0", "Cluster.Name"},
      {"a..b", "node-0", "Cluster.Name"},
      {"a.", "node-0", "Cluster.Name"},
      {"a.>", "node-0", "Cluster.Name"},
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
    EXPECT_EQ(e.Text().rfind(c.key, 0), 0u) << e.Text();
  }
  config::Config off;
  off.Cluster.Enable = false;
  off.Cluster.Name = "";
  off.Host = "*";
  EXPECT_FALSE(CheckClusterNames(off));
}

TEST(RivuOptions, ClientToken) {
  auto a = NewClientToken(), b = NewClientToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
      << *a;
}

}  // namespace
}  // namespace torvan::services::broker
