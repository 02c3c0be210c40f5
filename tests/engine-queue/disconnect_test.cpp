// Closing the engine's streaming clients when the streaming server is gone:
// the close request finds nobody to answer it, and Disconnect must neither
// hang on it nor keep the client's lock meanwhile.
#include <gtest/gtest.h>

#include "base/go.h"
#include "broker/server/divo/server/server_test_util.h"
#include "pkg/client/client.h"
#include "pkg/client/queue_client.h"

namespace torvan::tests::engine_queue {
namespace {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace dsrv = torvan::broker::server::divo::server;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

struct DeadPeer {
  dsrv::testutil::MsgServer ms;
  dsrv::ServerPtr srv;
  DeadPeer() {
    auto o = ms.StreamingOpts("torvan");
    auto s = dsrv::RunServerWithOpts(&o, nullptr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    if (s) srv = *s;
  }
  ~DeadPeer() {
    if (srv) srv->Shutdown();
  }
  client::OptionsPtr Opts(const std::string& id) {
    auto o = client::NewClientOptions(id);
    o->SetMemoryPipe(ms.Pipe());
    return o;
  }
};

// Well below the 30 s the close request would otherwise wait.
constexpr auto kBound = 10s;

TEST(DisconnectDeadPeer, ClientsCloseWithoutWaitingOutTheServer) {
  DeadPeer p;
  ASSERT_TRUE(p.srv);
  auto sc = client::NewRivuStoreClient(p.Opts("store-1"));
  ASSERT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
  auto dropped = client::NewRivuStoreClient(p.Opts("store-2"));
  ASSERT_TRUE(dropped.has_value());
  auto qc = client::NewQueueClient(p.Opts("queue-1"), nullptr);
  ASSERT_TRUE(qc.has_value()) << (qc ? "" : qc.error().Text());
  p.srv->Shutdown();

  // Store client: the lock is free while the close waits.
  auto done = base::MakeChan<base::Error>(1);
  base::Go([&] { done.Send((*sc)->Disconnect()); });
  base::SleepFor(100ms);
  EXPECT_EQ((*sc)->UnSubscribe(), broker::client::rivu::ErrBadSubscription);
  EXPECT_FALSE(done.TryRecv().ok()) << "UnSubscribe waited for the close";
  auto r = done.RecvUntil(base::DeadlineIn(kBound));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r.value);  // always success
  EXPECT_FALSE((*sc)->IsUp());
  EXPECT_TRUE((*sc)->BaseConn()->IsClosed());

  // Queue client: the close's failure is returned, and the client is down.
  auto t0 = base::Now();
  EXPECT_EQ((*qc)->Disconnect(), broker::client::divo::ErrCloseReqTimeout);
  EXPECT_LT(base::Now() - t0, kBound);
  pb::QueueMessage m;
  m.Channel = "q";
  m.Body = "x";
  EXPECT_TRUE((*qc)->SendQueueMessage(base::Context::Background(), m).IsError);
  auto core = (*qc)->BaseConn();
  qc->reset();  // the messaging connection left open goes with the client
  EXPECT_TRUE(core->IsClosed());

  // A client dropped without Disconnect.
  t0 = base::Now();
  dropped->reset();
  EXPECT_LT(base::Now() - t0, kBound);
}

}  // namespace
}  // namespace torvan::tests::engine_queue
