// The management API's web client beside a gRPC client of the same pattern
// service (both brokers in process, file store): queue sends, pulls of 10
// and event delivery to one subscriber, each with arg via_grpc=0 (the web
// client) and 1 (gRPC, the baseline); rates in items_per_second. Then the
// cluster communication client's request round trip on the message server,
// with p50 and p99 in microseconds.
//
//   build/bench/webclient/bench_webclient --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "services/api/actions/client.h"
#include "services/array/testing/array.h"
#include "services/broker/broker.h"
#include "services/cluster_comm_internal/cluster_comm.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace conn = torvan::connectors;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
namespace web = torvan::services::api::actions;
namespace rec = torvan::pkg::api::actions;
namespace ccm = torvan::services::cluster_comm_internal;
using namespace std::chrono_literals;

// Shared fixture for the benchmarks below. The constructor stops at the first failure that leaves
// later steps without what they need, so a null grpc or a non-empty err both mean the environment
// cannot be used, and Ready tests the two together.
struct Env {
  arr::testing::Brokers brokers{{.store = arr::testing::Store::kFile, .name = "webclient-bench"}};
  arr::ArrayPtr a;
  std::unique_ptr<conn::grpc::Server> server;
  std::shared_ptr<pg::TorvanClient> grpc;
  web::InternalClientPtr client = web::NewInternalClient();
  std::shared_ptr<torvan::services::broker::Service> broker;
  std::shared_ptr<ccm::Service> cluster;
  std::string err;
  Env() {
    if (!brokers.ok) {
      err = brokers.err;
      return;
    }
    auto r = arr::testing::StartArray(base::Context::Background(), brokers);
    if (!r) {
      err = r.error().Text();
      return;
    }
    a = *r;
    // A copy, so the port change below reaches the gRPC server while the brokers' own
    // configuration, also handed to the broker service and the cluster client, stays as it was.
    auto cfg = *brokers.cfg;
    // Port 0 lets the system pick a free port; BoundPort below tells which one the channel must
    // dial.
    cfg.Connectors.Grpc.Port = "0";
    // ArrayService wraps the same array that the web client gets in Init, so both routes end at
    // the same brokers and differ in the path to them.
    conn::Services s{brokers.cfg, std::make_shared<conn::testing::FakeBroker>(true), nullptr, nullptr,
                     std::make_shared<conn::ArrayService>(a)};
    auto g = conn::grpc::NewServer(s, cfg);
    if (!g) {
      err = g.error().Text();
      return;
    }
    server = std::move(*g);
    grpc = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->BoundPort()),
                                                     ::grpc::InsecureChannelCredentials()));
    broker = torvan::services::broker::Service::New(brokers.cfg);
    // From here on a failure is recorded without leaving the constructor. grpc is already set by
    // then, which is why Ready looks at err as well; if both Init calls fail, the later text is
    // kept.
    if (auto e = client->Init(base::Context::Background(), a, broker)) err = e.Text();
    client->updateBrokerState(true);
    cluster = std::make_shared<ccm::Service>(brokers.cfg);
    if (auto e = cluster->Init(base::Context::Background())) err = e.Text();
    // The handler answers at once with a fixed response, so the round trip measures the messaging
    // and not work done by the handler.
    cluster->RegisterRequestFunc("requests", [](const pb::Request&) {
      pb::Response r;
      r.Executed = true;
      return ccm::RequestResult(std::optional<pb::Response>(r));
    });
  }
};

Env& E() {
  static Env* e = new Env();  // lives for the process
  return *e;
}

// Builds the environment on its first call, before a timed loop starts. After false the benchmark
// is already marked as skipped and the caller must return without entering its loop.
bool Ready(benchmark::State& st) {
  if (E().grpc && E().err.empty()) return true;
  st.SkipWithError(("no environment: " + E().err).c_str());
  return false;
}

// Runs f in a task and waits for its result, as the management API's
// handlers run.
template <class F>
auto InTask(F f) -> decltype(f()) {
  using R = decltype(f());
  // Room for one value lets the task deliver its result and end without waiting for the receiver.
  auto ch = base::MakeChan<R>(1);
  // f can be captured by reference because Recv below does not return before f has finished. The
  // channel is captured by copy, since the task may still be inside Send when this function
  // returns.
  base::Go([&f, ch]() mutable { ch.Send(f()); });
  // The channel is not closed here, so Recv yields a value and the dereference holds.
  return std::move(*ch.Recv());
}

// The counter is shared by all prefixes: a first call with "send" gives "send.0" and a next one
// with "pull" gives "pull.1". Google Benchmark may run a function several times to settle the
// iteration count, and a fresh name keeps one run's leftovers out of the next.
std::string Name(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "." + std::to_string(n++);
}

const std::string kBody(256, 'x');

void BM_QueueSend(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const std::string q = Name("send");
  rec::SendQueueMessageRequest req;
  req.Channel = q;
  req.Body = kBody;
  pb::QueueMessage m;
  m.ClientID = "bench";
  m.Channel = q;
  m.Body = kBody;
  for (auto _ : st) {
    bool ok;
    if (viaGrpc) {
      ::grpc::ClientContext c;
      // A ClientContext serves a single RPC, hence a new one in each iteration. The call can
      // succeed while the broker refuses the message, so IsError is checked too.
      auto r = e.grpc->SendQueueMessage(&c, m);
      ok = r && !r->IsError;
    } else {
      ok = InTask([&] { return static_cast<bool>(e.client->SendQueueMessage(base::Context::Background(), req)); });
    }
    if (!ok) {
      st.SkipWithError("send failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
// Real time, because the work happens in other threads and tasks whose cost the benchmark thread's
// CPU time would miss.
BENCHMARK(BM_QueueSend)->ArgName("via_grpc")->Arg(0)->Arg(1)->UseRealTime();

// One pull of 10 from a queue holding 10 (filled outside the timing).
void BM_QueueReceive(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const int n = 10;
  const std::string q = Name("pull");
  pb::QueueMessagesBatchRequest fill;
  for (int i = 0; i < n; i++) {
    pb::QueueMessage m;
    m.ClientID = "bench";
    m.Channel = q;
    m.Body = kBody;
    fill.Messages.push_back(m);
  }
  for (auto _ : st) {
    st.PauseTiming();
    auto f = InTask([&] {
      // Each round sends a copy, which leaves the prepared batch unchanged for the next one.
      auto b = fill;
      return e.a->SendQueueMessagesBatch(base::Context::Background(), b);
    });
    if (!f || f->HaveErrors) {
      st.SkipWithError("fill failed");
      break;
    }
    st.ResumeTiming();
    size_t got = 0;
    if (viaGrpc) {
      ::grpc::ClientContext c;
      pb::ReceiveQueueMessagesRequest pull;
      pull.ClientID = "bench";
      pull.Channel = q;
      pull.MaxNumberOfMessages = n;
      pull.WaitTimeSeconds = 1;
      auto r = e.grpc->ReceiveQueueMessages(&c, pull);
      // A failed call counts as zero messages and so ends in the "short pull" branch below.
      got = r ? r->Messages.size() : 0;
    } else {
      rec::ReceiveQueueMessagesRequest req;
      req.Channel = q;
      req.Count = n;
      got = InTask([&] {
        auto r = e.client->ReceiveQueueMessages(base::Context::Background(), req);
        return r ? r->size() : size_t{0};
      });
    }
    // The item count assumes full pulls, and the next round assumes an empty queue: a pull of 7
    // would leave 3 behind, and the next fill would make 13.
    if (got != static_cast<size_t>(n)) {
      st.SkipWithError("short pull");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_QueueReceive)->ArgName("via_grpc")->Arg(0)->Arg(1)->UseRealTime();

// Events sent in process to one subscriber, which is the web client's feed
// or a gRPC stream; each iteration waits for its delivery.
void BM_EventDelivery(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  const bool viaGrpc = st.range(0) == 1;
  const std::string ch = Name("events");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto feed = base::MakeChan<rec::SubscribePubSubMessage>(16);
  ::grpc::ClientContext gc;
  // Declared after gc, so the stream is destroyed before the context it uses.
  std::unique_ptr<pg::Torvan_SubscribeToEventsClient> stream;
  if (viaGrpc) {
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.ClientID = "bench-sub";
    sub.Channel = ch;
    auto s = e.grpc->SubscribeToEvents(&gc, sub);
    if (!s) {
      st.SkipWithError("subscribe failed");
      return;
    }
    stream = std::move(*s);
  } else if (InTask([&] { return e.client->SubscribeToEvents(ctx, ch, "", feed, {}); })) {
    // SubscribeToEvents on the web client returns an error, so a true value means failure here,
    // the reverse of the gRPC result above.
    st.SkipWithError("subscribe failed");
    return;
  }
  // Until the subscription is in place, sends find nobody: warm-up events
  // go out until one arrives, and the timed ones are told apart by body.
  pb::Event ev;
  ev.ClientID = "bench";
  ev.Channel = ch;
  ev.Body = kBody;
  pb::Event warm = ev;
  warm.Body = "warm";
  auto send = [&](const pb::Event& x) {
    return static_cast<bool>(InTask([&] {
      auto c = x;
      return e.a->SendEvents(base::Context::Background(), c);
    }));
  };
  auto warmedUp = std::make_shared<std::atomic<bool>>(false);
  auto warmer = base::MakeChan<base::Unit>(1);
  base::Go([&e, warm, warmedUp, warmer] {
    // At most 200 rounds of 20 ms, about 4 s of sleeping, which fits within the 5 s the feed waits
    // for its first event.
    for (int i = 0; i < 200 && !warmedUp->load(); i++) {
      auto c = warm;
      (void)e.a->SendEvents(base::Context::Background(), c);
      base::SleepFor(20ms);
    }
    (void)warmer.TrySend(base::Unit{});
  });
  bool up = viaGrpc ? static_cast<bool>(stream->Recv()) : feed.RecvUntil(base::DeadlineIn(5s)).ok();
  // The flag stops the warmer and the wait after it makes sure no further warm-up event is sent
  // once timing starts. Those already on their way are discarded by deliver.
  warmedUp->store(true);
  (void)warmer.Recv();
  if (!up) {
    st.SkipWithError("no delivery");
    return;
  }
  // One timed event is outstanding at a time, so the first body other than "warm" is the one just
  // sent. With three warm-up events still queued, the first call reads four.
  auto deliver = [&]() -> bool {
    if (!send(ev)) return false;
    while (true) {
      if (viaGrpc) {
        auto r = stream->Recv();
        if (!r) return false;
        if (std::string(r->Body) != "warm") return true;
      } else {
        auto r = feed.RecvUntil(base::DeadlineIn(5s));
        if (!r.ok()) return false;
        if (r.value->Body != "warm") return true;
      }
    }
  };
  for (auto _ : st)
    if (!deliver()) {
      st.SkipWithError("no delivery");
      break;
    }
  st.SetItemsProcessed(st.iterations());
  // Both cancellations run whichever route was used: the context ends the web subscription, and
  // TryCancel ends the stream's RPC before the stream is destroyed.
  cancel();
  gc.TryCancel();
}
BENCHMARK(BM_EventDelivery)->ArgName("via_grpc")->Arg(0)->Arg(1)->UseRealTime();

// The cluster client's request to its own handler and back.
void BM_ClusterRequestRoundTrip(benchmark::State& st) {
  if (!Ready(st)) return;
  auto& e = E();
  std::vector<double> us;
  for (auto _ : st) {
    // The clock starts outside InTask, so each sample includes starting the task and handing back
    // its result.
    auto t0 = std::chrono::steady_clock::now();
    bool ok = InTask([&] {
      pb::Request r;
      r.Body = "list";
      r.Timeout = 5000;
      return static_cast<bool>(e.cluster->SendRequest(base::Context::Background(), "requests", r));
    });
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) {
      st.SkipWithError("no answer");
      break;
    }
  }
  std::sort(us.begin(), us.end());
  // Without samples, size() - 1 would wrap around and the indexing would read past the end.
  if (!us.empty()) {
    st.counters["p50_us"] = us[us.size() / 2];
    // The sorted samples are indexed directly: 200 of them give index 100 for p50 and 198 for p99,
    // and a single sample serves as both.
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ClusterRequestRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
