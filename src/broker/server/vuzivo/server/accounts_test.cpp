/*
 * Checks the account registry and the per-account connection counts directly on server and account
 * objects, without network traffic. Servers come from one helper that builds options and lets a
 * test adjust them before construction, and clients from another that gives them only a kind. The
 * registry tests follow an account through configuration, lookup, registration and expiry. The
 * connection test is one running scenario: each check depends on the clients, remote reports and
 * limits left by the steps before it, so reordering them changes the expected numbers.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/accounts.h"

#include <gtest/gtest.h>

#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;

namespace {
std::shared_ptr<srv::Server> mk(std::function<void(srv::Options&)> f = {}) {
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  if (f) f(*o);
  auto r = srv::NewServer(o);
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}
std::shared_ptr<srv::Client> conn(int kind) { return std::make_shared<srv::Client>(nullptr, nullptr, kind); }
}  // namespace

TEST(Registry, GlobalAccountOnly) {
  auto s = mk();
  EXPECT_EQ(s->NumLoadedAccounts(), 1);
  auto g = s->globalAccount();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "$G");
  EXPECT_EQ(g->mpay, -1);
  EXPECT_EQ(g->msubs, -1);
  EXPECT_EQ(g->mconns, -1);
  EXPECT_EQ(g->mleafs, -1);
  EXPECT_EQ(g->maxnae, 100000);
  EXPECT_EQ(g->maxnrm, 100000);
  EXPECT_EQ(g->maxaettl, std::chrono::minutes(10));
  EXPECT_FALSE(g->rm);
  EXPECT_EQ(g->TotalSubs(), 0u);
  EXPECT_EQ(g->RoutedSubs(), 0);
  EXPECT_TRUE(g->AccountSublist());

  // A cluster port alone is enough for the global account to get `rm` and `lqws`; the server
  // above, without one, has no `rm`.
  auto clustered = mk([](srv::Options& o) { o.Cluster.Port = -1; });
  EXPECT_TRUE(clustered->globalAccount()->rm);
  EXPECT_TRUE(clustered->globalAccount()->lqws);
}

TEST(Registry, RegisterLookupAndConfigured) {
  auto cfg = srv::NewAccount("A");
  auto dupG = srv::NewAccount("$G");
  // A value unlike the default -1, so the check below can tell whether this record replaced the
  // built-in account.
  dupG->mconns = 7;
  auto s = mk([&](srv::Options& o) { o.Accounts = {cfg, dupG}; });
  EXPECT_EQ(s->NumLoadedAccounts(), 2);
  auto a = s->lookupAccount("A");
  ASSERT_TRUE(a);
  EXPECT_NE(a->get(), cfg.get());  // a copy is registered, not the option record
  EXPECT_EQ(s->globalAccount()->mconns, -1);  // a configured "$G" is ignored

  auto [b, created] = s->lookupOrRegisterAccount("B");
  EXPECT_TRUE(created);
  auto [b2, created2] = s->lookupOrRegisterAccount("B");
  EXPECT_FALSE(created2);
  EXPECT_EQ(b.get(), b2.get());
  EXPECT_EQ(s->RegisterAccount("B").error().Text(), "account exists");

  // The first registration wins; the name leaves the temporary map.
  auto tmp = srv::NewAccount("T");
  s->tmpAccounts.Store("T", tmp);
  EXPECT_EQ(s->lookupAccount("T")->get(), tmp.get());
  auto other = srv::NewAccount("B");
  s->tmpAccounts.Store("B", other);
  EXPECT_EQ(s->registerAccount(other).get(), b.get());
  EXPECT_FALSE(s->tmpAccounts.Load("B"));

  EXPECT_EQ(s->lookupAccount("missing").error().Text(), "account missing");
  {
    // Expiry is tested at lookup while the account stays registered, so this comes after the
    // checks that still need "B" to be found.
    std::unique_lock<torvan::base::RWMutex> g(b->mu);
    b->expired = true;
  }
  EXPECT_EQ(s->lookupAccount("B").error().Text(), "account expired");
  EXPECT_EQ(srv::ToString(static_cast<srv::ServiceRespType>(7)), "Unknown ServiceResType");
  EXPECT_EQ(srv::ToString(srv::ServiceRespType::Chunked), "Chunked");
}

TEST(AccountConns, CountsAndLimits) {
  auto s = mk();
  auto [a, created] = s->lookupOrRegisterAccount("acc");
  EXPECT_FALSE(a->MaxTotalConnectionsReached());

  auto c1 = conn(srv::CLIENT);
  // The result is the number of clients held before the call, hence 0 and then 1 for the same
  // client.
  EXPECT_EQ(a->addClient(c1.get()), 0);
  EXPECT_EQ(a->addClient(c1.get()), 1);  // counted once
  EXPECT_EQ(a->NumLocalConnections(), 1);

  {
    std::unique_lock<torvan::base::RWMutex> g(a->mu);
    a->mconns = 2;
  }
  EXPECT_FALSE(a->MaxTotalConnectionsReached());
  auto sys = conn(srv::SYSTEM);
  a->addClient(sys.get());
  EXPECT_FALSE(a->MaxTotalConnectionsReached());  // system connections never count
  a->updateRemoteServer({"srv2", "acc", 3, 0});
  a->updateRemoteServer({"srv2", "acc", 1, 0});  // replaces the first report
  // One local client plus one remote makes 2, which meets the limit; had the reports been added
  // up, the remote count would be 4.
  EXPECT_EQ(a->NumRemoteConnections(), 1);
  EXPECT_TRUE(a->MaxTotalConnectionsReached());
  a->removeRemoteServer("never-reported");
  EXPECT_EQ(a->NumRemoteConnections(), 1);
  a->removeRemoteServer("srv2");
  EXPECT_FALSE(a->MaxTotalConnectionsReached());
  auto leaf = conn(srv::LEAF);
  a->addClient(leaf.get());
  EXPECT_TRUE(a->MaxTotalConnectionsReached());  // local leaf nodes do count

  // Leaf-node list: removing the first of three moves the last into its place.
  auto l2 = conn(srv::LEAF), l3 = conn(srv::LEAF);
  a->addClient(l2.get());
  a->addClient(l3.get());
  EXPECT_EQ(a->NumLeafNodes(), 3);
  a->removeClient(leaf.get());
  ASSERT_EQ(a->lleafs.size(), 2u);
  EXPECT_EQ(a->lleafs[0], l3.get());
  // The set still holds c1, sys, l2 and l3, so the call gives 4, while the count without the
  // system client is 3.
  EXPECT_EQ(a->removeClient(leaf.get()), a->numLocalAndLeafConnections() + 1);  // not there: unchanged
  {
    std::unique_lock<torvan::base::RWMutex> g(a->mu);
    // l2 and l3 are still attached, so a limit of 2 is already reached.
    a->mleafs = 2;
  }
  EXPECT_TRUE(a->MaxTotalLeafNodesReached());
  a->clearEventing();
  EXPECT_EQ(a->addClient(c1.get()), 0);  // no client set any more
  EXPECT_EQ(a->NumConnections(), 0);
}
