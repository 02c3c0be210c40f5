// The engine's internal client over the pipe, beside the messaging and
// streaming clients it wraps (the baselines): events 1 → 1, command and query
// round trips (p50/p99 in µs), events-store sends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "pkg/client/client.h"
#include "services/array/testing/brokers.h"

namespace {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace rivu = torvan::broker::client::rivu;
namespace divo = torvan::broker::client::divo;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

// Runs the same kinds of work through the engine client and through the bare clients, against one
// pair of brokers in the process. Each benchmark opens its own connections, and those that need a
// receiver subscribe and flush before the timed loop starts. Receivers of the engine client run on
// a task that pops a queue with this context, which is never cancelled, so only closing the queue
// ends them. Teardown therefore closes the queue, waits for the task and then disconnects.
const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// Both brokers in process, as the supervisor starts them.
class Brokers : public torvan::services::array::testing::Brokers {
 public:
  // The store flag selects the client kind; the events-store benchmark is the caller that asks for
  // it.
  client::RivuClientPtr Client(std::string id, bool store = false) {
    auto o = ClientOptions(std::move(id));
    return store ? *client::NewRivuStoreClient(o) : *client::NewRivuClient(o);
  }
  // Connects without the engine layer but over the same pipe and with the brokers' token, so a
  // baseline differs in the client code and not in the transport.
  std::shared_ptr<rivu::Conn> Raw() {
    rivu::Options o;
    o.Url = "rivu://0.0.0.0:4224";
    o.Token = Token();
    o.CustomDialer = rivu::PipeDialer(Pipe());
    return *rivu::Connect(o);
  }
};

// Started by whichever benchmark runs first and shared by the later ones, so channel names must
// not collide between runs.
Brokers& B() {
  static Brokers* b = new Brokers();  // lives for the whole run
  return *b;
}

// The raw baselines marshal this same event, which keeps their payload comparable with what the
// engine client is given.
pb::Event Event(const std::string& channel) {
  pb::Event e;
  e.ClientID = "bench";
  e.Channel = channel;
  e.Metadata = "metadata";
  e.Body = std::string(256, 'x');
  return e;
}

// Sorts in place and reads by index: 1,000 samples give index 500 for p50 and 990 for p99. An
// empty list sets no counters.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// ---- events 1 → 1 ----

void BM_Events_1to1_EngineClient(benchmark::State& state) {
  // No iteration count is fixed, so the library may call this function several times with growing
  // counts. The number gives each call its own channel: bench.ev.0, then bench.ev.1.
  static int n = 0;
  const std::string ch = "bench.ev." + std::to_string(n++);
  auto sender = B().Client("ev-sender");
  auto sub = B().Client("ev-sub");
  auto q = std::make_shared<client::EventQueue>(1024);
  // The lambda is called on the spot and builds the subscription as an argument.
  sub->SubscribeToEvents(Bg(), [&] {
    pb::Subscribe s;
    s.ClientID = "sub";
    s.Channel = ch;
    return s;
  }(), q);
  // Sender and subscriber use separate connections, so the server could see the first events
  // before the subscription. The flush waits for the server to catch up; without it early events
  // would be lost and got would stay below sent.
  sub->BaseConn()->Flush();
  std::atomic<int64_t> got{0};
  base::WaitGroup wg;
  wg.Add(1);
  // Captures by reference, which holds because wg.Wait() comes before the captured locals go out
  // of scope.
  base::Go([&] {
    while (q->Pop(Bg())) got++;
    wg.Done();
  });
  int64_t sent = 0;
  for (auto _ : state) {
    // The event is built inside the timed loop, so its cost counts here, while the raw variant
    // sends bytes prepared once.
    auto ev = Event(ch);
    sender->SendEvents(Bg(), ev);
    sent++;
  }
  // Delivery may trail the sends; slow-consumer drops show as delivered < sent.
  for (auto dl = base::DeadlineIn(10s); got.load() < sent && base::Now() < dl;) base::SleepFor(1ms);
  state.counters["delivered"] = static_cast<double>(got.load());
  // The rate is based on events sent; how many arrived is shown apart, in the delivered counter.
  state.SetItemsProcessed(sent);
  // Closing the queue is what ends the Pop loop, so it must come before Wait, or Wait would never
  // return.
  q->Close();
  wg.Wait();
  sender->Disconnect();
  sub->Disconnect();
}
BENCHMARK(BM_Events_1to1_EngineClient)->UseRealTime();

void BM_Events_1to1_RawPublish(benchmark::State& state) {
  static int n = 0;
  // The raw client gets the full subject, prefix included, where the engine variant passes only a
  // channel name.
  const std::string subject = "_EVENTS_.bench.raw." + std::to_string(n++);
  auto pub = B().Raw(), subc = B().Raw();
  std::atomic<int64_t> got{0};
  auto sub = subc->Subscribe(subject, [&](const rivu::MsgPtr&) { got++; });
  subc->Flush();
  // Marshaled once ahead of the loop, which then times the publish call alone.
  const std::string data = Event("x").Marshal();
  int64_t sent = 0;
  for (auto _ : state) {
    pub->Publish(subject, data);
    sent++;
  }
  // Pushes out what the connection still buffers, so that the wait below isn't spent on messages
  // that never left.
  pub->Flush();
  for (auto dl = base::DeadlineIn(10s); got.load() < sent && base::Now() < dl;) base::SleepFor(1ms);
  state.counters["delivered"] = static_cast<double>(got.load());
  state.SetItemsProcessed(sent);
  pub->Close();
  subc->Close();
}
BENCHMARK(BM_Events_1to1_RawPublish)->UseRealTime();

// ---- command and query round trips ----

void RoundTrip(benchmark::State& state, bool command) {
  // Commands and queries both pass through this function and share the counter, so no two runs use
  // the same channel.
  static int n = 0;
  const std::string ch = "bench.rr." + std::to_string(n++);
  auto requester = B().Client("requester");
  auto responder = B().Client("responder");
  auto q = std::make_shared<client::RequestQueue>(1024);
  pb::Subscribe s;
  s.ClientID = "responder";
  s.Channel = ch;
  if (command)
    responder->SubscribeToCommands(Bg(), s, q);
  else
    responder->SubscribeToQueries(Bg(), s, q);
  // Without this round trip the first request could reach the server before the responder's
  // subscription and find nobody to answer.
  responder->BaseConn()->Flush();
  base::WaitGroup wg;
  wg.Add(1);
  base::Go([&] {
    while (auto r = q->Pop(Bg())) {
      pb::Response resp;
      resp.ClientID = "responder";
      // Both values come from the request and tie the answer to the caller that waits for it.
      resp.RequestID = r->RequestID;
      resp.ReplyChannel = r->ReplyChannel;
      resp.Executed = true;
      resp.Body = "answer";
      responder->SendResponse(Bg(), resp);
    }
    wg.Done();
  });
  std::vector<double> us;
  int64_t failed = 0;
  for (auto _ : state) {
    pb::Request req;
    req.ClientID = "requester";
    req.Channel = ch;
    req.Body = "question";
    req.Timeout = 5000;
    // The request is complete before the clock starts, so the sample covers the call and the
    // responder's work.
    auto t0 = base::Now();
    auto r = command ? requester->SendCommand(Bg(), req) : requester->SendQuery(Bg(), req);
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    // A failure is counted and the run goes on, so check the failed counter before trusting the
    // percentiles.
    if (!r) failed++;
  }
  Percentiles(state, us);
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
  q->Close();
  wg.Wait();
  requester->Disconnect();
  responder->Disconnect();
}
void BM_Command_RoundTrip_EngineClient(benchmark::State& state) { RoundTrip(state, true); }
void BM_Query_RoundTrip_EngineClient(benchmark::State& state) { RoundTrip(state, false); }
BENCHMARK(BM_Command_RoundTrip_EngineClient)->UseRealTime();
BENCHMARK(BM_Query_RoundTrip_EngineClient)->UseRealTime();

void BM_Request_RoundTrip_RawRequest(benchmark::State& state) {
  auto req = B().Raw(), resp = B().Raw();
  // A fixed subject will do, because the connections are closed at the end of each run. The
  // handler answers directly, with no queue or task between as in RoundTrip.
  auto sub = resp->Subscribe("_QUERIES_.bench.rawrr", [](const rivu::MsgPtr& m) { m->Respond("answer"); });
  resp->Flush();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = base::Now();
    auto r = req->Request("_QUERIES_.bench.rawrr", "question", 5s);
    us.push_back(std::chrono::duration<double, std::micro>(base::Now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  Percentiles(state, us);
  state.SetItemsProcessed(state.iterations());
  req->Close();
  resp->Close();
}
BENCHMARK(BM_Request_RoundTrip_RawRequest)->UseRealTime();

// ---- events-store sends ----

void BM_EventsStore_Send_EngineClient(benchmark::State& state) {
  // The second argument asks for the store client, which SendEventsStore is called on below.
  auto sender = B().Client("es-sender", true);
  int64_t failed = 0;
  for (auto _ : state) {
    auto ev = Event("bench.es");
    auto r = sender->SendEventsStore(Bg(), ev);
    // A result without an error can still report that the event was not sent, so both are tested.
    if (!r || !r->Sent) failed++;
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
  sender->Disconnect();
}
BENCHMARK(BM_EventsStore_Send_EngineClient)->UseRealTime();

void BM_EventsStore_Send_RawPublishAsync(benchmark::State& state) {
  auto nc = B().Raw();
  // The streaming client is built on nc, which is why the end of the function closes sc first and
  // nc after it.
  auto sc = *divo::Connect("torvan", "es-raw", {divo::RivuConn(nc)});
  const std::string data = Event("bench.es").Marshal();
  for (auto _ : state) {
    // The callback is empty, so acknowledgements are not counted, and the loop times the hand-over
    // as the engine variant does. The subject's extra raw token keeps these messages off the
    // engine variant's channel.
    auto r = sc->PublishAsync("_EVENTS_STORE_.bench.es.raw", data, [](const std::string&, base::Error) {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  sc->Close();
  nc->Close();
}
BENCHMARK(BM_EventsStore_Send_RawPublishAsync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
