/*
 * Starts the whole service set in this process, with real listeners and brokers, and checks which
 * failures end the start, which are only logged, and what Close leaves behind. The error wrapping
 * and the readiness wait are also tested alone, without a broker. Each full start gets its own
 * configuration with freshly picked ports and its own store directory, so several sets can run one
 * after another. Sets that start are closed before the test goes on to the next one.
 */
#include "services/services.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/go.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "pkg/entities/errors.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"
#include "services/broker/broker.h"
#include "services/cluster_comm_internal/cluster_comm.h"
#include "services/routing/routing.h"

namespace torvan::services {
namespace {

// Binding to port 0 makes the kernel choose an unused loopback port, which is read back with
// getsockname. The socket is closed before returning so that a server can bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // getsockname reads this as the buffer size and writes the address size back, so it must be set
  // first.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A configuration of defaults (its own pipe and client token) whose brokers
// keep their store in a directory of this test program.
std::shared_ptr<config::Config> TestConfig() {
  // The counter together with the process id gives every configuration its own store path, so a
  // later start does not load what an earlier one stored.
  static int n = 0;
  auto c = std::make_shared<config::Config>(config::GetDefaultConfig());
  c->Host = "services-test";
  c->Store.StorePath = "services-store-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  c->Broker.MonitoringPort = FreePort();
  // A port of its own: with 0 the kernel may hand the API the monitoring
  // port it just released, and the streaming server could not listen there.
  do c->Api.Port = FreePort();
  while (c->Api.Port == c->Broker.MonitoringPort || c->Api.Port == c->Broker.Port);
  // Drawn again until it differs from the three ports already in use by this configuration, since
  // a port released by FreePort can be handed out a second time.
  do c->Api.MetricsPort = FreePort();
  while (c->Api.MetricsPort == c->Api.Port || c->Api.MetricsPort == c->Broker.MonitoringPort ||
         c->Api.MetricsPort == c->Broker.Port);
  return c;
}

// Declared first in each test that starts a set, so it is destroyed last and the directories go
// after the other locals have released them.
struct StoreCleanup {
  ~StoreCleanup() {
    for (auto& e : std::filesystem::directory_iterator("."))
      if (e.path().filename().string().rfind("services-store-" + std::to_string(::getpid()), 0) == 0)
        std::filesystem::remove_all(e.path());
  }
};

TEST(Services, ServiceErrorWrapsCatalogueEntry) {
  // The inner error's text is built into the message, giving 405 inside 406, while Is must still
  // find the outer catalogue entry.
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
    // The signal is already in the channel's slot when the wait begins, so it is seen well before
    // the first one-second tick.
    auto sig = base::MakeChan<int>(1);
    sig.TrySend(15);
    EXPECT_TRUE(WaitForBrokerReadiness(base::Context::Background(), sig, never, quiet).Is(ErrBrokerNotReady));
  }
  // So does the end of the context.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // With a 5 ms tick and a cancel after about 20 ms, the context ends a wait that has normally
    // missed a few probes, not one that was over before it began.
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
  StoreCleanup cleanup;
  // Start returns after the readiness wait has succeeded, so the broker checks below need no
  // polling.
  auto set = Start(base::Context::Background(), TestConfig());
  ASSERT_TRUE(set) << set.error().Text();
  ASSERT_TRUE((*set)->Broker);
  EXPECT_TRUE((*set)->Broker->IsReady()) << "the start returns behind the broker's readiness";
  EXPECT_TRUE((*set)->Broker->IsHealthy());
  // The cluster client is connected and subscribed once the start returns.
  ASSERT_TRUE((*set)->ClusterComm);
  (*set)->ClusterComm->RegisterRequestFunc("requests", [](const protobuf::Request&) {
    protobuf::Response r;
    r.Executed = true;
    return cluster_comm_internal::RequestResult(std::optional<protobuf::Response>(r));
  });
  protobuf::Request req;
  req.Timeout = 5000;
  req.Body = "list";
  // The client has a handler for "requests" registered on itself, so an answer proves the full
  // path of sending, receiving and replying through the running broker.
  auto answer = (*set)->ClusterComm->SendRequest((*set)->ctx, "requests", req);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->Executed);
  (*set)->Close();
  // TryRecv does not wait: Close must have filled the slot before it returned.
  EXPECT_TRUE((*set)->Stopped.TryRecv().ok());
  EXPECT_TRUE((*set)->ctx.IsDone());
  // The dial has a one-second deadline, so a pipe left open fails the check instead of hanging the
  // test.
  EXPECT_FALSE((*set)->AppConfig->Broker.MemoryPipe->Dial("tcp", "x", base::DeadlineIn(std::chrono::seconds(1))))
      << "the message server closed the pipe";
}

TEST(Services, BrokerStartFailureEndsTheStartWith406) {
  StoreCleanup cleanup;
  // The client port is taken: the message server never accepts.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening keeps the port occupied for the whole start; the socket is closed only after Start
  // has returned.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  auto cfg = TestConfig();
  cfg->Broker.Port = ntohs(a.sin_port);
  broker::ServiceOptions bo;
  // Shortens the wait for the message server, which cannot come up here, so the failure arrives
  // quickly.
  bo.ready_timeout = std::chrono::milliseconds(200);
  auto set = Start(base::Context::Background(), cfg, {.broker = &bo});
  ::close(fd);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(),
            "service: broker service, error: Error 405: server server is not ready: Error 406: error on loading service");
  EXPECT_TRUE(set.error().Is(pkg::entities::ErrOnLoadingService));
}

TEST(Services, SignalEndsTheReadinessWait) {
  StoreCleanup cleanup;
  // A clustered streaming server whose role never settles keeps the broker
  // from becoming ready; a signal ends the wait with the plain error.
  struct Candidate : broker::StreamingControl {
    // The same state is reported on every probe, so readiness is never reached however long the
    // wait runs.
    int64_t RaftState() override { return 1; }
    base::Error DeleteChannel(const std::string&) override { return {}; }
    bool HasChannel(const std::string&) override { return false; }
  };
  broker::ServiceOptions bo;
  bo.probe_interval = std::chrono::milliseconds(10);
  // Replaces the streaming server with the stub above, while the rest of the start runs as usual.
  bo.run_streaming = [](const auto&, auto) -> base::Result<std::shared_ptr<broker::StreamingControl>> {
    return std::make_shared<Candidate>();
  };
  auto signals = base::MakeChan<int>(1);
  // The delay gives the start time to reach the readiness wait. The channel has one slot, so a
  // signal sent earlier would be kept until the wait reads it.
  base::Go([signals] {
    base::SleepFor(std::chrono::milliseconds(1500));
    (void)signals.TrySend(15);
  });
  auto set = Start(base::Context::Background(), TestConfig(), {.signals = signals, .broker = &bo});
  ASSERT_FALSE(set);
  // Start returns this error without passing it through ServiceError, so the text has no
  // "service:" prefix and no 406.
  EXPECT_EQ(set.error().Text(), ErrBrokerNotReady.Text());
}

TEST(Services, RoutingFailureLeavesTheSlotEmptyAndStartGoesOn) {
  StoreCleanup cleanup;
  auto cfg = TestConfig();
  // Cut-off JSON makes the table load fail, which must cost only the routing service and not the
  // start.
  cfg->Routing.Data = "[{";
  auto set = Start(base::Context::Background(), cfg);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_FALSE((*set)->Routing);
  EXPECT_FALSE(routing::ProcessService());
  (*set)->Close();

  auto ok = Start(base::Context::Background(), TestConfig());  // no source: a service
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_TRUE((*ok)->Routing);
  // The set and the slot must hold the same object, also after an earlier start left the slot
  // empty.
  EXPECT_EQ(routing::ProcessService(), (*ok)->Routing);
  (*ok)->Close();
}

TEST(Services, AuthenticationAndAccessControlKeptAfterFailures) {
  StoreCleanup cleanup;
  auto cfg = TestConfig();
  cfg->Authentication.Enable = true;
  cfg->Authentication.JwtConfig->SignatureType = "HS256";  // no key: error 424
  cfg->Authorization.Enable = true;
  // Broken policy data, so that both services fail to load fully within one start.
  cfg->Authorization.PolicyData = "[{";
  auto set = Start(base::Context::Background(), cfg);
  ASSERT_TRUE(set) << set.error().Text();
  // The service object must exist without its provider: a null pointer is what a disabled service
  // looks like, and the two cases must stay distinguishable.
  ASSERT_TRUE((*set)->Authentication);
  EXPECT_FALSE((*set)->Authentication->HasProvider());
  ASSERT_TRUE((*set)->Authorization);
  EXPECT_FALSE((*set)->Authorization->HasController());
  EXPECT_EQ(authorization::ProcessService(), (*set)->Authorization);
  (*set)->Close();

  // The counterpart with both services disabled by default: the start creates neither, so the
  // pointers stay null.
  auto off = Start(base::Context::Background(), TestConfig());
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_FALSE((*off)->Authentication);
  EXPECT_FALSE((*off)->Authorization);
  (*off)->Close();
}

}  // namespace
}  // namespace torvan::services
