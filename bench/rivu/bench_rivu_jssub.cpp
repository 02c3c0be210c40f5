// Stream subscriptions against the stand-in stream server: 128 B push
// delivery to a subscription with stream state (and to an ordered one)
// beside a plain subscription in the same run, and Fetch latency at batch 1
// and 100 from a pull consumer over pre-stored messages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sync.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/js.h"
#include "broker/client/rivu/subscription.h"
#include "streamsim.h"

namespace rivu = torvan::broker::client::rivu;
namespace base = torvan::base;
using namespace std::chrono_literals;

namespace {

constexpr int kBatch = 2000;
constexpr int kStored = 60000;

struct Env {
  streamsim::Server s;
  std::shared_ptr<rivu::Conn> nc;
  std::shared_ptr<rivu::js> js;
  Env() {
    s.SetRecording(false);
    rivu::Options o;
    o.Servers = {s.Url()};
    nc = *rivu::Connect(o);
    js = *nc->RodEvuzar();
    rivu::StreamConfig push;
    push.Name = "PUSH";
    push.Subjects = {"push.>"};
    (void)js->AddStream(&push);
    rivu::StreamConfig pull;
    pull.Name = "PULL";
    pull.Subjects = {"pull.>"};
    (void)js->AddStream(&pull);
    const std::string data(128, 'x');
    for (int i = 0; i < kStored; i++) (void)nc->Publish("pull.x", data);
    (void)nc->Flush();
  }
};
Env& E() {
  static Env* e = new Env;  // used until the process ends
  return *e;
}

rivu::SubOpt AckNone() {
  return rivu::SubOpt([](rivu::subOpts& o) {
    o.cfg->AckPolicy = rivu::AckPolicy::None;
    return base::Error();
  });
}

// arg: 0 plain subscription, 1 push consumer with stream state, 2 ordered consumer.
void BM_PushDelivery(benchmark::State& st) {
  auto& e = E();
  std::atomic<int64_t> got{0};
  auto cb = [&](const rivu::MsgPtr&) { got.fetch_add(1, std::memory_order_relaxed); };
  base::Result<rivu::SubPtr> sub = base::Unexpected(base::Error::New("none"));
  std::string subject = "plain.bench";
  if (st.range(0) == 0) {
    sub = e.nc->Subscribe(subject, cb);
  } else {
    std::vector<rivu::SubOpt> opts;
    if (st.range(0) == 1)
      opts.push_back(AckNone());
    else
      opts.push_back(rivu::OrderedConsumer());
    sub = e.js->Subscribe("push.new", cb, opts);
    if (sub) subject = (*sub)->Subject;
  }
  if (!sub) {
    st.SkipWithError(sub.error().Text().c_str());
    return;
  }
  (void)e.nc->Flush();
  const std::string data(128, 'x');
  uint64_t seq = 0;
  int64_t want = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; i++) {
      ++seq;
      // The same bytes for all three: the plain subscription gets the reply subject too.
      std::string reply = fmt::format("$JS.ACK.PUSH.c.1.{}.{}.0.0", seq, seq);
      e.s.Deliver(subject, reply, "", data);
    }
    want += kBatch;
    auto dl = base::DeadlineIn(30s);
    while (got.load(std::memory_order_relaxed) < want && base::Now() < dl) base::SleepFor(50us);
    if (got.load() < want) st.SkipWithError("messages missing");
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()) * kBatch, benchmark::Counter::kIsRate);
  (void)(*sub)->Unsubscribe();
}
BENCHMARK(BM_PushDelivery)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// arg: batch size.
void BM_Fetch(benchmark::State& st) {
  auto& e = E();
  auto sub = e.js->PullSubscribe("pull.x", fmt::format("F{}", st.range(0)));
  if (!sub) {
    st.SkipWithError(sub.error().Text().c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : st) {
    auto t0 = base::Now();
    auto r = (*sub)->Fetch(static_cast<int>(st.range(0)));
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    if (!r || static_cast<int64_t>(r->size()) != st.range(0)) st.SkipWithError("short fetch");
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    st.counters["p50_us"] = us[us.size() / 2];
    st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  (void)(*sub)->Unsubscribe();
}
BENCHMARK(BM_Fetch)->Arg(1)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_Fetch)->Arg(100)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
