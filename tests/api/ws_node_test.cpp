// Node's `ws` client (ws_api.js) against the REST server's WebSocket routes
// over an engine that delivers sends to its subscribers; then the server's
// side: every subscription deleted once, the client gauge back at zero, the
// end lines logged. Skipped when node or the npm packages are missing.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/timer.h"
#include "connectors/rest/server.h"
#include "connectors/testing.h"
#include "services/metrics/exporter.h"

namespace torvan::connectors {
namespace {

namespace t = connectors::testing;
namespace pb = torvan::protobuf;
namespace metrics = torvan::services::metrics;
using base::Error;
using base::Result;

// Subscribers by channel; sends are delivered to them at once.
class EchoEngine final : public PatternService {
 public:
  base::Mutex mu;
  std::map<std::string, std::vector<EventQueuePtr>> events;
  std::map<std::string, std::vector<RequestQueuePtr>> requests;
  std::vector<std::string> deleted;
  int subscribed = 0;
  std::atomic<bool> stop_asked{false};  // an event on "stop-now" arrived

  Result<pb::Result> SendEvents(const base::Context& ctx, const pb::Event& e) override {
    if (e.Channel.empty()) return base::Unexpected(Error::New("Error 102: invalid channel value, cannot be empty"));
    if (e.Channel == "stop-now") stop_asked = true;
    std::vector<EventQueuePtr> qs;
    {
      std::lock_guard l(mu);
      qs = events[e.Channel];
    }
    for (auto& q : qs) {
      pb::EventReceive r;
      r.EventID = e.EventID;
      r.Channel = e.Channel;
      r.Body = e.Body;
      q->Offer(std::move(r), ctx, base::DeadlineIn(std::chrono::seconds(2)));
    }
    pb::Result out;
    out.EventID = e.EventID;
    out.Sent = true;
    return out;
  }
  Result<pb::Result> SendEventsStore(const base::Context& ctx, const pb::Event& e) override { return SendEvents(ctx, e); }
  // Stored events on "held" are answered only once kHeld wait at once, the
  // last first: the send stream must keep many in flight and still answer in
  // the events' order.
  static constexpr size_t kHeld = 8;
  std::vector<std::pair<pb::Event, StoreAnswer>> held;
  size_t most_held = 0;
  void SendEventsStoreAsync(const base::Context& ctx, pb::Event e, StoreAnswer done) override {
    if (e.Channel != "held") return done(SendEventsStore(ctx, e));
    {
      std::lock_guard l(mu);
      held.emplace_back(e, std::move(done));
      most_held = std::max(most_held, held.size());
      if (held.size() < kHeld) return;
    }
    AnswerHeld();
  }
  void AnswerHeld() {
    std::vector<std::pair<pb::Event, StoreAnswer>> answer;
    {
      std::lock_guard l(mu);
      answer.swap(held);
    }
    for (auto it = answer.rbegin(); it != answer.rend(); ++it) {
      pb::Result out;
      out.EventID = it->first.EventID;
      out.Sent = true;
      it->second(std::move(out));
    }
  }
  Result<pb::Response> SendCommand(const base::Context& ctx, const pb::Request& r) override {
    std::vector<RequestQueuePtr> qs;
    {
      std::lock_guard l(mu);
      qs = requests[r.Channel];
    }
    for (auto& q : qs) q->Offer(r, ctx, base::DeadlineIn(std::chrono::seconds(2)));
    pb::Response out;
    out.RequestID = r.RequestID;
    out.Executed = true;
    return out;
  }
  Result<pb::Response> SendQuery(const base::Context& ctx, const pb::Request& r) override { return SendCommand(ctx, r); }
  Error SendResponse(const base::Context&, const pb::Response&) override { return {}; }
  Result<pb::SendQueueMessageResult> SendQueueMessage(const base::Context&, const pb::QueueMessage&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context&,
                                                                const pb::QueueMessagesBatchRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context&,
                                                                const pb::ReceiveQueueMessagesRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context&,
                                                              const pb::AckAllQueueMessagesRequest&) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<std::string> SubscribeEvents(const base::Context&, const pb::Subscribe& s, EventQueuePtr q) override {
    if (s.Channel == "refused") return base::Unexpected(Error::New("Error 401: access denied"));
    // The engine's side of this one fails soon after it started.
    if (s.Channel == "fails")
      base::Go([q] {
        base::SleepFor(std::chrono::milliseconds(100));
        q->Fail(Error::New("the subscription broke"));
      });
    std::lock_guard l(mu);
    events[s.Channel].push_back(std::move(q));
    return "events-" + std::to_string(++subscribed);
  }
  Result<std::string> SubscribeEventsStore(const base::Context& ctx, const pb::Subscribe& s, EventQueuePtr q) override {
    return SubscribeEvents(ctx, s, std::move(q));
  }
  Result<std::string> SubscribeToCommands(const base::Context&, const pb::Subscribe& s, RequestQueuePtr q) override {
    std::lock_guard l(mu);
    requests[s.Channel].push_back(std::move(q));
    return "requests-" + std::to_string(++subscribed);
  }
  Result<std::string> SubscribeToQueries(const base::Context& ctx, const pb::Subscribe& s, RequestQueuePtr q) override {
    return SubscribeToCommands(ctx, s, std::move(q));
  }
  // Each request is answered; "last" is followed by the done signal and one
  // more response, which the drain after done still writes.
  std::vector<std::string> released;
  Result<std::string> StreamQueueMessage(const base::Context& ctx, QueuePtr<pb::StreamQueueMessagesRequest> reqs,
                                         QueuePtr<pb::StreamQueueMessagesResponse> resps, QueuePtr<bool> done) override {
    t::EchoQueueStream(ctx, reqs, resps, done);
    return std::string("pool-1");
  }
  void ReleaseQueueDownstreamClientFromPool(const std::string& name) override {
    std::lock_guard l(mu);
    released.push_back(name);
  }
  Error DeleteClient(const std::string& key, bool) override {
    std::lock_guard l(mu);
    deleted.push_back(key);
    return {};
  }
};

double Clients(const std::string& type, const std::string& channel) {
  auto v = metrics::GetExporter()->clientsCollector().vec()->Value(
      {metrics::NodeName(), "", type, "receive", channel});
  return v ? *v : -1;
}

TEST(ApiNode, WebSocketRoutesWithNodeWs) {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  for (const char* pkg : {"ws", "jose"})
    if (!std::filesystem::exists(mods / pkg)) GTEST_SKIP() << "npm package " << pkg << " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(metrics::InitExporter(base::Context::Background(), 0));  // listener on any free port

  config::Config cfg;
  cfg.Connectors.Rest.Port = "0";
  cfg.Connectors.Rest.Cors->AllowOrigins = {"http://good.example"};
  cfg.Authentication.Enable = true;
  cfg.Authentication.JwtConfig->SignatureType = "hs256";
  cfg.Authentication.JwtConfig->Key = "ws-secret";
  auto [auth, err] = services::authentication::CreateAuthenticationService({}, cfg);
  ASSERT_FALSE(err) << err.Text();

  t::LogCapture logs;
  auto engine = std::make_shared<EchoEngine>();
  auto server = rest::NewServer(Services{nullptr, std::make_shared<t::FakeBroker>(true), auth, logs.Factory(), engine},
                                &cfg);
  ASSERT_TRUE(server) << server.error().Text();

  std::string cmd = "timeout 60 node '" TORVAN_API_DIR "/ws_api.js' " + std::to_string((*server)->BoundPort()) +
                    " ws-secret http://good.example 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  engine->AnswerHeld();  // what a failed run left waiting
  for (const char* line : {"ok send stream answers in order", "ok subscriber got the events", "ok envelope frame on close",
                           "ok responder got the command", "ok origin outside the list refused", "ok token required",
                           "ok queue stream drained after done", "ok stored sends answered in order"})
    EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;

  // Both subscriptions ended on their client's close: deleted once each, the
  // gauge back where it started (reports are applied by worker tasks).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t n;
    {
      std::lock_guard l(engine->mu);
      n = engine->deleted.size();
    }
    if ((n == 2 && Clients("events", "e1") == 0 && Clients("commands", "c1") == 0) ||
        std::chrono::steady_clock::now() > until)
      break;
    base::SleepFor(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard l(engine->mu);
    EXPECT_EQ(engine->most_held, EchoEngine::kHeld);
    EXPECT_EQ(engine->deleted, (std::vector<std::string>{"events-1", "requests-2"}));
    EXPECT_EQ(engine->released, (std::vector<std::string>{"pool-1"}));
  }
  EXPECT_EQ(Clients("events", "e1"), 0);
  EXPECT_EQ(Clients("commands", "c1"), 0);
  (*server)->Close();
  EXPECT_EQ(logs.Grep("error receiving from transport server").size(), 1u);
  EXPECT_EQ(logs.Grep("error received from transport server").size(), 1u);
  auto end = logs.Grep("unsubscribe to a pub/sub events\"");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("\"client_id\":\"sub1\""), std::string::npos) << end[0];
  EXPECT_EQ(logs.Grep("unsubscribe to cqrs command").size(), 1u);
  auto stopped = logs.Grep("stream queue messages stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("\"channel\":\"q1\""), std::string::npos) << stopped[0];
}

// Every end of a WebSocket connection is told with a close code that fits:
// 1008 after the answer to a frame the route cannot take, 1009 for a frame
// past the size limit, 1011 when the engine's side broke, a cut-off for a
// client that answers no ping, 1001 when the server stops.
TEST(ApiNode, WebSocketCloseCodesWithNodeWs) {
  const std::filesystem::path mods = TORVAN_API_DIR "/../node/node_modules";
  if (!std::filesystem::exists(mods / "ws")) GTEST_SKIP() << "npm package ws is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(metrics::InitExporter(base::Context::Background(), 0));  // listener on any free port

  config::Config cfg;
  cfg.Connectors.Rest.Port = "0";
  cfg.Connectors.Rest.BodyLimit = "4KiB";
  cfg.Connectors.Rest.IdleTimeout = 2;
  t::LogCapture logs;
  auto engine = std::make_shared<EchoEngine>();
  auto server =
      rest::NewServer(Services{nullptr, std::make_shared<t::FakeBroker>(true), nullptr, logs.Factory(), engine}, &cfg);
  ASSERT_TRUE(server) << server.error().Text();

  std::string cmd = "timeout 60 node '" TORVAN_API_DIR "/ws_close.js' " + std::to_string((*server)->BoundPort()) +
                    " 4096 2 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // The script asks for the stop once its last sockets are open.
  auto closer = base::MakeChan<base::Unit>(1);
  base::Go([&, closer]() mutable {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (!engine->stop_asked && std::chrono::steady_clock::now() < until)
      base::SleepFor(std::chrono::milliseconds(10));
    (*server)->Close();
    closer.Send(base::Unit{});
  });
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  engine->stop_asked = true;
  closer.Recv();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("ok stop closes with 1001"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvan::connectors
