#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/go.h"
#include "config/config.h"

namespace torvan::config {
namespace {

// Many tasks ask for the process-wide record at once: it is loaded once and
// every caller gets the same record.
TEST(AppConfig, LoadedOnceUnderConcurrentCalls) {
  constexpr int kTasks = 16;
  std::vector<const Config*> got(kTasks, nullptr);
  base::WaitGroup wg;
  for (int i = 0; i < kTasks; i++) {
    wg.Add();
    base::Go([&, i] {
      auto r = GetAppConfig({"./"});
      if (r) got[i] = r->get();
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(30))));
  std::set<const Config*> distinct(got.begin(), got.end());
  ASSERT_EQ(distinct.size(), 1u);
  ASSERT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(GetConfig().get(), *distinct.begin());

  (*GetAppConfig())->SetVersion("v2.9.5");
  ServerState s = GetServerState();
  EXPECT_EQ(s.Version, "v2.9.5");
  EXPECT_FALSE(s.Host.empty());
  EXPECT_GT(s.ServerStartTime, 0);
  EXPECT_GE(s.ServerUpTimeSeconds, 0);
  EXPECT_EQ(ClusterName(), "torvan");
}

}  // namespace
}  // namespace torvan::config
