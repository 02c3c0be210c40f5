// The gRPC server over the pattern service on both brokers in process,
// driven by a grpc++ client on loopback: events from one sender stream to 1
// and 8 subscriber streams (delivered msgs/s, send-to-delivery p50/p99 in
// µs), and command and query round trips through a responder stream (p50/p99
// in µs). The transport's own limit is the stream echo of bench_api.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "connectors/array_service.h"
#include "connectors/grpc/server.h"
#include "connectors/testing.h"
#include "protobuf/grpc/client.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"

#include "../engine/latencies.h"

namespace {

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace conn = torvan::connectors;
namespace pb = torvan::protobuf;
namespace pg = torvan::protobuf::grpc;
using namespace std::chrono_literals;

struct Env {
  arr::testing::Brokers brokers;
  arr::ArrayPtr a;
  std::unique_ptr<conn::grpc::Server> server;
  std::shared_ptr<pg::TorvanClient> client;
  Env() {
    auto r = arr::testing::StartArray(base::Context::Background(), brokers);
    if (!r) return;
    a = *r;
    auto cfg = *brokers.cfg;
    cfg.Connectors.Grpc.Port = "0";
    cfg.Connectors.Grpc.SubBuffSize = 1024;
    conn::Services s{brokers.cfg, std::make_shared<conn::testing::FakeBroker>(true), nullptr, nullptr,
                     std::make_shared<conn::ArrayService>(a)};
    auto g = conn::grpc::NewServer(s, cfg);
    if (!g) return;
    server = std::move(*g);
    client = pg::NewTorvanClient(::grpc::CreateChannel("127.0.0.1:" + std::to_string(server->BoundPort()),
                                                       ::grpc::InsecureChannelCredentials()));
  }
};

Env& E() {
  static Env* e = new Env();
  return *e;
}

using torvan::bench::Latencies;
using torvan::bench::NowNs;

void BM_GrpcEvents(benchmark::State& st) {
  auto& e = E();
  if (!e.client) return st.SkipWithError("no server");
  int fanout = static_cast<int>(st.range(0));
  static std::atomic<int> round{0};
  std::string channel = "bench.grpc.events." + std::to_string(round++);
  std::atomic<int64_t> delivered{0}, warm{0};
  Latencies lat;
  base::WaitGroup readers;
  std::vector<std::unique_ptr<::grpc::ClientContext>> ctxs;
  for (int i = 0; i < fanout; i++) {
    ctxs.push_back(std::make_unique<::grpc::ClientContext>());
    pb::Subscribe sub;
    sub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    sub.Channel = channel;
    sub.ClientID = "r" + std::to_string(i);
    auto s = e.client->SubscribeToEvents(ctxs.back().get(), sub);
    if (!s) return st.SkipWithError("subscribe failed");
    readers.Add();
    // Each reader holds one blocking-pool thread for its whole loop, as a
    // client's own reader thread would, so no hand-over per record is
    // counted against the server.
    base::Go([&, s = std::shared_ptr<pg::Torvan_SubscribeToEventsClient>(std::move(*s))] {
      base::Blocking([&] {
        bool first = true;
        for (;;) {
          auto m = s->Recv();
          if (!m) break;
          if (m->Metadata == "warm") {
            if (first) warm++;
            first = false;
            continue;
          }
          lat.Add(NowNs() - std::stoll(std::string(m->Metadata)));
          delivered++;
        }
      });
      readers.Done();
    });
  }
  // Subscriptions start in the server's tasks: probe until each reader saw one.
  for (int i = 0; i < 1000 && warm.load() < fanout; i++) {
    ::grpc::ClientContext c;
    pb::Event ev;
    ev.ClientID = "bench";
    ev.Channel = channel;
    ev.Metadata = "warm";
    (void)e.client->SendEvent(&c, ev);
    base::SleepFor(10ms);
  }
  ::grpc::ClientContext sctx;
  auto sender = e.client->SendEventsStream(&sctx);
  if (!sender) return st.SkipWithError("send stream failed");
  int64_t sent = 0;
  auto start = base::Now();
  for (auto _ : st) {
    pb::Event ev;
    ev.ClientID = "bench";
    ev.Channel = channel;
    ev.Body = std::string(100, 'x');
    ev.Metadata = std::to_string(NowNs());
    if ((*sender)->Send(ev)) st.SkipWithError("send failed");
    sent++;
  }
  auto until = base::DeadlineIn(20s);
  while (delivered.load() < sent * fanout && base::Now() < until) base::SleepFor(1ms);
  double secs = std::chrono::duration<double>(base::Now() - start).count();
  st.counters["delivered_per_s"] = delivered.load() / secs;
  st.counters["lost"] = static_cast<double>(sent * fanout - delivered.load());
  lat.Report(st);
  (void)(*sender)->CloseSend();
  (void)(*sender)->Recv();
  for (auto& c : ctxs) c->TryCancel();
  readers.Wait();
}
BENCHMARK(BM_GrpcEvents)->ArgName("subscribers")->Arg(1)->Arg(8)->Iterations(20000)->UseRealTime();

void BM_GrpcRoundTrip(benchmark::State& st) {
  auto& e = E();
  if (!e.client) return st.SkipWithError("no server");
  bool query = st.range(0) == 1;
  std::string channel = query ? "bench.grpc.queries" : "bench.grpc.commands";
  ::grpc::ClientContext rctx;
  pb::Subscribe sub;
  sub.SubscribeTypeData = query ? pb::Subscribe_SubscribeType::Queries : pb::Subscribe_SubscribeType::Commands;
  sub.Channel = channel;
  sub.ClientID = "responder";
  auto s = e.client->SubscribeToRequests(&rctx, sub);
  if (!s) return st.SkipWithError("subscribe failed");
  base::WaitGroup wg;
  wg.Add();
  // The responder reads and answers on one blocking-pool thread, as a
  // client's own thread would.
  base::Go([&, s = std::shared_ptr<pg::Torvan_SubscribeToRequestsClient>(std::move(*s))] {
    base::Blocking([&] {
      for (;;) {
        auto r = s->Recv();
        if (!r) break;
        pb::Response res;
        res.ClientID = "responder";
        res.RequestID = r->RequestID;
        res.ReplyChannel = r->ReplyChannel;
        res.Executed = true;
        res.Body = "ok";
        ::grpc::ClientContext c;
        (void)e.client->SendResponse(&c, res);
      }
    });
    wg.Done();
  });
  auto make = [&] {
    pb::Request req;
    req.RequestTypeData = query ? pb::Request_RequestType::Query : pb::Request_RequestType::Command;
    req.ClientID = "asker";
    req.Channel = channel;
    req.Body = "do";
    req.Timeout = 5000;
    return req;
  };
  // The responder's subscription starts in a server task: wait for a first answer.
  for (int i = 0; i < 100; i++) {
    ::grpc::ClientContext c;
    pb::Request probe = make();
    probe.Timeout = 200;
    if (e.client->SendRequest(&c, probe)) break;
  }
  Latencies lat;
  for (auto _ : st) {
    ::grpc::ClientContext c;
    int64_t t0 = NowNs();
    auto r = e.client->SendRequest(&c, make());
    lat.Add(NowNs() - t0);
    if (!r) st.SkipWithError("request failed");
  }
  lat.Report(st);
  rctx.TryCancel();
  wg.Wait();
}
BENCHMARK(BM_GrpcRoundTrip)->ArgName("query")->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
