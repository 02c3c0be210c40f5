#include "services/services.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/entities/errors.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"
#include "services/routing/routing.h"

namespace torvan::services {
namespace {

TEST(Services, ServiceErrorWrapsCatalogueEntry) {
  base::Error e = ServiceError("broker service", pkg::entities::ErrServerIsNotReady);
  EXPECT_EQ(e.Text(),
            "service: broker service, error: Error 405: server server is not ready: Error 406: error on loading service");
  EXPECT_TRUE(e.Is(pkg::entities::ErrOnLoadingService));
}

TEST(Services, ReadinessWait) {
  pkg::logging::Logger quiet;
  auto never = [] { return false; };
  // A signal ends the wait with the readiness error, unwrapped.
  {
    auto sig = base::MakeChan<int>(1);
    sig.TrySend(15);
    EXPECT_TRUE(WaitForBrokerReadiness(base::Context::Background(), sig, never, quiet).Is(ErrBrokerNotReady));
  }
  // So does the end of the context.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Go([cancel = cancel] { base::SleepFor(std::chrono::milliseconds(20)); cancel(); });
    EXPECT_TRUE(WaitForBrokerReadiness(ctx, {}, never, quiet, std::chrono::milliseconds(5)).Is(ErrBrokerNotReady));
  }
  // Ready on the third probe: no error, probed three times.
  std::atomic<int> probes{0};
  EXPECT_FALSE(WaitForBrokerReadiness(base::Context::Background(), {}, [&] { return ++probes == 3; }, quiet,
                                      std::chrono::milliseconds(1)));
  EXPECT_EQ(probes.load(), 3);
}

TEST(Services, CloseFillsStoppedAndCancels) {
  auto set = Start(base::Context::Background(), std::make_shared<config::Config>());
  ASSERT_TRUE(set);
  (*set)->Close();
  EXPECT_TRUE((*set)->Stopped.TryRecv().ok());
  EXPECT_TRUE((*set)->ctx.IsDone());
}

TEST(Services, RoutingFailureLeavesTheSlotEmptyAndStartGoesOn) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Routing.Data = "[{";
  auto set = Start(base::Context::Background(), cfg);
  ASSERT_TRUE(set);
  EXPECT_FALSE((*set)->Routing);
  EXPECT_FALSE(routing::ProcessService());
  (*set)->Close();

  auto ok = Start(base::Context::Background(), std::make_shared<config::Config>());  // no source: a service
  ASSERT_TRUE(ok);
  ASSERT_TRUE((*ok)->Routing);
  EXPECT_EQ(routing::ProcessService(), (*ok)->Routing);
  (*ok)->Close();
}

TEST(Services, AuthenticationAndAccessControlKeptAfterFailures) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Authentication.Enable = true;
  cfg->Authentication.JwtConfig->SignatureType = "HS256";  // no key: error 424
  cfg->Authorization.Enable = true;
  cfg->Authorization.PolicyData = "[{";
  auto set = Start(base::Context::Background(), cfg);
  ASSERT_TRUE(set);
  ASSERT_TRUE((*set)->Authentication);
  EXPECT_FALSE((*set)->Authentication->HasProvider());
  ASSERT_TRUE((*set)->Authorization);
  EXPECT_FALSE((*set)->Authorization->HasController());
  EXPECT_EQ(authorization::ProcessService(), (*set)->Authorization);
  (*set)->Close();

  auto off = Start(base::Context::Background(), std::make_shared<config::Config>());
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->Authentication);
  EXPECT_FALSE((*off)->Authorization);
  (*off)->Close();
}

}  // namespace
}  // namespace torvan::services
