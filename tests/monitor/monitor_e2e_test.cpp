// The live monitor end to end: the pattern service and both embedded brokers
// in process, monitor connections through a small WebSocket host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "base/context.h"
#include "base/timer.h"
#include "pkg/client/client.h"
#include "pkg/client/queue_client.h"
#include "pkg/entities/errors.h"
#include "pkg/monitor/middleware.h"
#include "pkg/monitor/monitor.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"
#include "ws_host.h"

namespace torvan::tests::monitor {
namespace {

namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
namespace entities = torvan::pkg::entities;
namespace client = torvan::pkg::client;
using namespace std::chrono_literals;

// Exercises a monitor connection from its query parameters to the frames an operator reads. Except
// for the parameter test, which uses a fake request, each test builds a Fixture: its base supplies
// the brokers and the pattern service `a`, and it adds a WebSocket host on the same configuration.
// Tests open a watcher, send "start", publish through a client or the service, and compare the
// frames that come back. Registrations and subscriptions take effect asynchronously, so WaitCount
// or Settle comes before the traffic that matters. The time zone is pinned to UTC for the whole
// run because frames carry formatted times.
class Zone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered during static initialization, so SetUp runs before the first test. GoogleTest owns
// the object and deletes it; nothing here may.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new Zone);

// The base is constructed first, so the brokers have already started or failed when this
// constructor runs. After a failure `host` stays null, which is why tests assert `brokers.ok`
// before calling Open.
struct Fixture : arr::testing::ArrayOnBrokers {
  Fixture() {
    if (!brokers.ok) return;
    mon::MonitorHost h;
    h.config = brokers.cfg;
    // Comes back as "torvan-7node" in the greeting, since MonitorHostName puts a prefix on this
    // name.
    h.hostName = "7node";
    // An exact comparison: another scheme, port or subdomain does not match.
    h.originAllowed = [](std::string_view o) { return o == "https://dashboard.example"; };
    host = std::make_unique<WsHost>(ctx, h);
  }
  // Ends the host while the brokers and the context in the base still exist.
  ~Fixture() { host.reset(); }
  // Gives null when the connection fails, so callers assert the pointer before use.
  client::RivuClientPtr Client(const std::string& id, bool store = false) {
    auto o = brokers.ClientOptions(id);
    auto c = store ? client::NewRivuStoreClient(o) : client::NewRivuClient(o);
    return c ? *c : nullptr;
  }
  // The unreadable max_size is deliberate: it must not refuse the connection. It parses as 0, and
  // the tests still expect whole bodies. Any status other than 101 gives null.
  std::unique_ptr<WsClient> Open(const std::string& kind, const std::string& channel) {
    auto w = WsClient::Dial(host->Port(), "/monitor?channel=" + channel + "&kind=" + kind + "&max_size=abc");
    if (!w || (*w)->Status() != 101) return nullptr;
    return std::move(*w);
  }
  // Waits until the middleware's count for `channel` is `want` (none: absent).
  bool WaitCount(const std::string& channel, std::optional<int64_t> want) {
    // Polls for about five seconds, 500 rounds of 10 ms. An absent channel equals only nullopt, so
    // a count of 0 or -1 does not pass for "not registered".
    for (int i = 0; i < 500; i++) {
      if (a->Monitor()->Registrations(channel) == want) return true;
      base::SleepFor(10ms);
    }
    return false;
  }

  std::unique_ptr<WsHost> host;
};

// Sends probe events until the watcher shows one: from then on its
// subscription is in place. Later probes still in flight are drained.
void Settle(WsClient& w, const std::function<void()>& probe) {
  // At most 100 probes, each followed by a wait of up to 100 ms. If none shows up the function
  // still returns, and the caller's next assertion on a frame has to catch it.
  for (int i = 0; i < 100; i++) {
    probe();
    if (w.Next(100ms)) break;
  }
  // Stops after 300 ms of silence, so a late probe is not taken for the message under test.
  while (w.Next(300ms)) {
  }
}

// Cuts the top-level timestamp together with the comma and line break before it, so the fields on
// either side join up again. `had` tells whether there was one, which lets a test require the
// field without knowing its value.
std::string WithoutTimestamp(std::string s, bool* had) {
  static const std::regex re(R"(,\n  "timestamp": "\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")");
  *had = std::regex_search(s, re);
  return std::regex_replace(s, re, "");
}

// The cases also fix the order of the checks: channel, then max_size, then kind. With kind
// "queues" and max_size "-1" both are wrong, and the size error is the one reported.
TEST(MonitorParams, CheckedBeforeAnyUpgrade) {
  struct FakeRequest : mon::HttpRequest {
    std::map<std::string, std::string> q;
    int upgrades = 0;
    std::string QueryParam(std::string_view n) const override {
      auto it = q.find(std::string(n));
      // A missing parameter reads as an empty string, the same as one given without a value.
      return it == q.end() ? "" : it->second;
    }
    const base::Context& RequestContext() const override { return ctx; }
    base::Result<std::shared_ptr<mon::WebSocket>> Upgrade(const mon::UpgradeOptions&) override {
      // Counts the attempt and fails it, so a handler that upgraded before validating would show
      // up in `upgrades`.
      upgrades++;
      return base::Unexpected(base::Error::New("no upgrade here"));
    }
    base::Context ctx;
  };
  struct Case {
    std::map<std::string, std::string> q;
    std::string want;
  } cases[] = {
      {{}, entities::ErrInvalidChannel.Text()},
      {{{"kind", "events"}}, entities::ErrInvalidChannel.Text()},
      {{{"channel", "c"}, {"kind", "queues"}, {"max_size", "-1"}}, entities::ErrInvalidBodySize.Text()},
      {{{"channel", "c"}, {"max_size", "-99999999999999999999999"}}, entities::ErrInvalidBodySize.Text()},
      {{{"channel", "c"}, {"kind", "queues"}}, entities::ErrInvalidKind.Text()},
      {{{"channel", "c"}, {"kind", "Events"}}, entities::ErrInvalidKind.Text()},
      {{{"channel", "c"}}, entities::ErrInvalidKind.Text()},
  };
  for (const auto& c : cases) {
    FakeRequest r;
    r.q = c.q;
    EXPECT_EQ(mon::MonitorHandlerFunc(base::Context::Background(), r).Text(), c.want);
    EXPECT_EQ(r.upgrades, 0);
  }
  FakeRequest r;
  // The value has twenty digits and exceeds INT64_MAX (about 9.2e18), so it is clamped instead of
  // refused. The negative counterpart in the table is an error.
  r.q = {{"channel", "c"}, {"kind", "queue"}, {"max_size", "99999999999999999999"}};
  auto m = mon::paramsToMonitorRequest(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Kind, 5);
  EXPECT_EQ(m->MaxBodySize, INT64_MAX);
  // Text that is no number counts as 0, while an explicit plus sign is accepted: "+12" gives 12.
  r.q = {{"channel", "c"}, {"kind", "events_store"}, {"max_size", "abc"}};
  EXPECT_EQ(mon::paramsToMonitorRequest(r)->MaxBodySize, 0);
  r.q["max_size"] = "+12";
  EXPECT_EQ(mon::paramsToMonitorRequest(r)->MaxBodySize, 12);

  // Of these three names only "7node" gets the prefix; "node-1.Example" and the empty name come
  // back unchanged.
  EXPECT_EQ(mon::MonitorHostName("7node"), "torvan-7node");
  EXPECT_EQ(mon::MonitorHostName("node-1.Example"), "node-1.Example");
  EXPECT_EQ(mon::MonitorHostName(""), "");
}

// Walks one connection through its whole life: silence before "start", refused commands, rendered
// events, "stop", and the host noticing the close.
TEST(MonitorE2E, EventsCommandsAndDisplay) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto w = f.Open("events", "ev1");
  ASSERT_TRUE(w);
  auto pub = f.Client("publisher");
  ASSERT_TRUE(pub);
  // Takes the event by value, so stamping the channel and client leaves the table's cases alone. A
  // failed ASSERT in here leaves only the lambda, not the test.
  auto send = [&](pb::Event e) {
    e.Channel = "ev1";
    e.ClientID = "publisher";
    ASSERT_TRUE(pub->SendEvents(f.ctx, e)->Sent);
  };
  // Traffic before "start" is rendered and dropped.
  for (int i = 0; i < 20; i++) {
    pb::Event e;
    e.EventID = "before";
    e.Body = "b";
    send(e);
    base::SleepFor(20ms);
  }
  EXPECT_FALSE(w->Next(300ms)) << "a frame before start";
  // Send returns an error, so ASSERT_FALSE means the command went out. Commands match exactly:
  // other case or a trailing space gets "Unknown command", and the connection stays usable.
  ASSERT_FALSE(w->Send("START"));
  EXPECT_EQ(*w->Next(5s), "Unknown command");
  ASSERT_FALSE(w->Send("start "));
  EXPECT_EQ(*w->Next(5s), "Unknown command");
  ASSERT_FALSE(w->Send("start"));
  EXPECT_EQ(*w->Next(5s), "torvan-7node Broker connected.");

  struct Case {
    pb::Event e;
    std::string want;
  };
  auto ev = [](std::string id, std::string meta, std::string body, pb::Map<std::string, std::string> tags = {}) {
    pb::Event e;
    e.EventID = std::move(id);
    e.Metadata = std::move(meta);
    e.Body = std::move(body);
    e.Tags = std::move(tags);
    return e;
  };
  std::vector<Case> cases = {
      {ev("e1", "<b>&", R"({"z":{"y":2,"x":1},"a":[3]})"),
       "{\n  \"messageId\": \"e1\",\n  \"metadata\": \"\\u003cb\\u003e\\u0026\",\n  \"body\": {\n    \"a\": [\n"
       "      3\n    ],\n    \"z\": {\n      \"x\": 1,\n      \"y\": 2\n    }\n  }\n}"},
      {ev("e2", "", "bad \xff utf8"), "{\n  \"messageId\": \"e2\",\n  \"body\": \"bad \xEF\xBF\xBD utf8\"\n}"},
      {ev("e3", "m", "", {{"k2", "v"}, {"k1", "<"}}),
       "{\n  \"messageId\": \"e3\",\n  \"metadata\": \"m\",\n  \"body\": \"\",\n"
       "  \"tags\": \"{\\\"k1\\\":\\\"\\\\u003c\\\",\\\"k2\\\":\\\"v\\\"}\"\n}"},
  };
  for (const auto& c : cases) {
    send(c.e);
    auto got = w->Next(5s);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  ASSERT_FALSE(w->Send("stop"));
  EXPECT_EQ(*w->Next(5s), "Broker disconnected.");
  // The socket is still open here, so the silence comes from "stop" and not from a closed
  // connection.
  send(ev("after-stop", "", "x"));
  EXPECT_FALSE(w->Next(300ms));
  w->Close();
  // The host learns of the close asynchronously; allow it about five seconds.
  for (int i = 0; i < 500 && f.host->Ended() < 1; i++) base::SleepFor(10ms);
  EXPECT_EQ(f.host->Ended(), 1u);
}

// Stores one message before the watcher exists, then expects the frame that follows the probes to
// be the new one, with its time and sequence.
TEST(MonitorE2E, EventsStoreShowsNewMessagesOnly) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  pb::Event old;
  old.EventID = "old";
  old.Body = "o";
  old.Channel = "orders";
  old.ClientID = "p";
  auto sent = f.a->SendEventsStore(f.ctx, old);
  ASSERT_TRUE(sent) << sent.error().Text();
  auto w = f.Open("events_store", "orders");
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Send("start"));
  ASSERT_EQ(*w->Next(5s), "torvan-7node Broker connected.");
  Settle(*w, [&] {
    pb::Event p;
    p.EventID = "probe";
    p.Body = "p";
    p.Channel = "orders";
    p.ClientID = "p";
    (void)f.a->SendEventsStore(f.ctx, p);
  });
  pb::Event e;
  e.EventID = "new";
  e.Channel = "orders";
  e.ClientID = "p";
  e.Body = R"([{"b":1,"a":2}])";
  ASSERT_TRUE(f.a->SendEventsStore(f.ctx, e));
  auto got = w->Next(5s);
  ASSERT_TRUE(got) << got.error().Text();
  bool had = false;
  std::string rest = WithoutTimestamp(*got, &had);
  EXPECT_TRUE(had) << *got;
  // The sequence is matched as any number because Settle stores a varying count of probes first.
  // The object inside the array has its keys sorted as well.
  EXPECT_TRUE(std::regex_match(rest, std::regex(R"(\{\n  "messageId": "new",\n  "body": \[\n    \{\n      "a": 2,\n)"
                                                R"(      "b": 1\n    \}\n  \],\n  "sequence": \d+\n\})")))
      << rest;
  EXPECT_EQ(got->find("\"old\""), std::string::npos);
}

// Follows queries as a watcher sees them: answered, timed out, with an undecodable report, and
// after the watchers have gone.
TEST(MonitorE2E, QueriesThroughTheMiddleware) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto& a = *f.a;
  // A responder answering every query on q1 through the pattern service.
  auto rq = std::make_shared<client::RequestQueue>(10);
  pb::Subscribe s;
  s.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
  s.Channel = "q1";
  s.ClientID = "oracle";
  s.Group = "g";
  auto key = a.SubscribeToQueries(f.ctx, s, rq);
  ASSERT_TRUE(key);
  auto [rctx, rcancel] = base::WithCancel(f.ctx);
  base::WaitGroup responders;
  responders.Add();
  // `rctx` is copied in, the rest is captured by reference, so responders.Wait() must return
  // before those locals go out of scope.
  base::Go([&, rctx = rctx] {
    // Pop yields nothing once `rctx` is cancelled, which ends the loop.
    while (auto req = rq->Pop(rctx)) {
      pb::Response res;
      res.ClientID = "oracle";
      res.RequestID = req->RequestID;
      res.ReplyChannel = req->ReplyChannel;
      res.Body = R"({"price":10})";
      res.Executed = true;
      // A fixed time makes the response frame fully predictable: 1700000000 is 2023-11-14 22:13:20
      // in UTC.
      res.Timestamp = 1700000000;
      (void)a.SendResponse(rctx, res);
    }
    responders.Done();
  });

  auto w1 = f.Open("queries", "q1");
  ASSERT_TRUE(w1);
  // Waits for each registration in turn. Two watchers on one channel count as 2, and one of them
  // may leave without ending the monitoring.
  ASSERT_TRUE(f.WaitCount("q1", 1));
  auto w2 = f.Open("queries", "q1");
  ASSERT_TRUE(w2);
  ASSERT_TRUE(f.WaitCount("q1", 2));
  ASSERT_FALSE(w1->Send("start"));
  ASSERT_EQ(*w1->Next(5s), "torvan-7node Broker connected.");

  pb::Request q;
  q.RequestID = "r1";
  q.RequestTypeData = pb::Request_RequestType::Query;
  q.Channel = "q1";
  q.ClientID = "asker";
  q.Timeout = 5000;
  q.Body = "what";
  ASSERT_TRUE(a.SendQuery(f.ctx, q));
  // The request and the republished response, in either order.
  std::map<std::string, std::string> frames;
  for (int i = 0; i < 2; i++) {
    auto got = w1->Next(5s);
    ASSERT_TRUE(got) << got.error().Text();
    // Only the request frame has a "timeout" key. Should two frames of one kind arrive, the other
    // entry stays empty and its comparison below fails.
    frames[got->find("\"timeout\"") != std::string::npos ? "request" : "response"] = *got;
  }
  bool had = false;
  EXPECT_EQ(WithoutTimestamp(frames["request"], &had),
            "{\n  \"requestId\": \"r1\",\n  \"body\": \"what\",\n  \"timeout\": 5000\n}");
  EXPECT_TRUE(had);
  EXPECT_EQ(frames["response"],
            "{\n  \"requestId\": \"r1\",\n  \"body\": {\n    \"price\": 10\n  },\n"
            "  \"timestamp\": \"2023-11-14 22:13:20\",\n  \"executed\": true\n}");

  // A query nobody answers times out; its error is republished.
  pb::Request lost = q;
  lost.RequestID = "r2";
  lost.Channel = "q1";
  lost.Timeout = 200;
  // The responder has to be gone before r2 is sent, or it would answer. The subscription itself
  // stays until DeleteClient at the end.
  rcancel();
  responders.Wait();
  auto r = a.SendQuery(f.ctx, lost);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), entities::ErrRequestTimeout);
  bool sawError = false;
  // The request and its error may come in either order, so up to two frames are read. The error
  // text contains the word timeout, but not as a quoted key, so the test below does not mistake it
  // for the request.
  for (int i = 0; i < 2 && !sawError; i++) {
    auto got = w1->Next(5s);
    ASSERT_TRUE(got);
    if (got->find("\"timeout\"") != std::string::npos) continue;  // the request itself
    EXPECT_EQ(WithoutTimestamp(*got, &had),
              "{\n  \"requestId\": \"r2\",\n  \"error\": \"Error 301: timeout for request message\"\n}");
    EXPECT_TRUE(had);
    sawError = true;
  }
  EXPECT_TRUE(sawError);

  // A report that does not decode is shown as the raw event; the connection
  // goes on. A report of another Metadata is ignored.
  auto forger = f.Client("raw-reporter");
  // "other" goes out first. If it were shown, the next frame would carry that Metadata and the
  // check for "response" would fail.
  for (const char* meta : {"other", "response"}) {
    pb::Event bad;
    bad.Channel = mon::ReportChannel(4, "q1");
    bad.ClientID = "x";
    bad.Metadata = meta;
    // These two bytes do not decode as a response, which forces the raw display.
    bad.Body = "\xff\xff";
    ASSERT_TRUE(forger->SendEvents(f.ctx, bad)->Sent);
  }
  auto rawFrame = w1->Next(5s);
  ASSERT_TRUE(rawFrame);
  EXPECT_EQ(rawFrame->rfind("{\"EventID\":", 0), 0u) << *rawFrame;
  EXPECT_NE(rawFrame->find("\"Metadata\":\"response\""), std::string::npos) << *rawFrame;
  forger->Disconnect();

  // After both connections end nothing is republished.
  w1->Close();
  ASSERT_TRUE(f.WaitCount("q1", 1));
  w2->Close();
  // When the last watcher leaves, the entry disappears instead of staying at 0.
  ASSERT_TRUE(f.WaitCount("q1", std::nullopt));
  auto spy = f.Client("spy");
  auto reports = std::make_shared<client::EventQueue>(10);
  pb::Subscribe rs;
  rs.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  rs.Channel = mon::ReportChannel(4, "q1");
  rs.ClientID = "spy";
  ASSERT_FALSE(spy->SubscribeToEvents(f.ctx, rs, reports));
  // Each field but the id is kept from r2, so this query times out again. On a monitored channel
  // that would produce a report; here the spy must get none.
  lost.RequestID = "r3";
  (void)a.SendQuery(f.ctx, lost);
  EXPECT_FALSE(reports->Pop(f.ctx, base::DeadlineIn(300ms)));
  spy->Disconnect();
  (void)a.DeleteClient(*key);
}

// Talks to the middleware through a plain broker client, which can publish what the service
// refuses, and reads its counts directly.
TEST(MonitorE2E, MiddlewareCountsAndReportChannels) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto& m = *f.a->Monitor();
  auto c = f.Client("registrar");
  // Starts from a well-formed middleware message and replaces only the Metadata, so a rejection
  // can be traced to the one thing that was varied.
  auto raw = [&](std::string meta, mon::MiddlewareMessage msg) {
    pb::Event e = msg.ToMessage(mon::kMonitorChannel);
    e.Metadata = std::move(meta);
    ASSERT_TRUE(c->SendEvents(f.ctx, e)->Sent);
  };
  // Ignored: a foreign Metadata, an unknown kind, a body that is no JSON.
  raw("other", {"register", "x1", ""});
  raw("middleware_message", {"subscribe", "x2", ""});
  // Keeps the proper Metadata, so the broken body alone is what gets it ignored.
  pb::Event junk = mon::MiddlewareMessage{}.ToMessage(mon::kMonitorChannel);
  junk.Body = "{not json";
  ASSERT_TRUE(c->SendEvents(f.ctx, junk)->Sent);
  // A withdrawal with no registration before it leaves -1: still monitored.
  mon::unregisterChannel("q2", *c);
  // The withdrawal is sent last through the same client; x1 and x2 are checked for absence only
  // after it has been counted.
  ASSERT_TRUE(f.WaitCount("q2", -1));
  EXPECT_EQ(m.Registrations("x1"), std::nullopt);
  EXPECT_EQ(m.Registrations("x2"), std::nullopt);

  // Outside callers cannot forge registrations or read reports.
  pb::Event forged = mon::MiddlewareMessage{"de-register", "q2", ""}.ToMessage(mon::kMonitorChannel);
  // `c` publishes such messages straight to the broker; the same message through the service is an
  // error.
  EXPECT_FALSE(f.a->SendEvents(f.ctx, forged));
  pb::Subscribe spySub;
  spySub.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  spySub.Channel = mon::ReportChannel(3, "q2");
  spySub.ClientID = "outsider";
  EXPECT_FALSE(f.a->SubscribeEvents(f.ctx, spySub, std::make_shared<client::EventQueue>(1)));

  // A command on a registered channel goes to the kind-3 report channel,
  // whatever the registration's publish channel says.
  mon::registerChannel(4, "c1", *c);
  ASSERT_TRUE(f.WaitCount("c1", 1));
  auto k3 = std::make_shared<client::EventQueue>(10), k4 = std::make_shared<client::EventQueue>(10);
  // Listens on both report channels before the command is sent. Kind 3 must get the report, and
  // kind 4, the one named in the registration, must stay empty.
  for (auto [kind, q] : {std::pair{3, k3}, std::pair{4, k4}}) {
    pb::Subscribe s;
    s.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
    s.Channel = mon::ReportChannel(kind, "c1");
    s.ClientID = "reader";
    ASSERT_FALSE(c->SubscribeToEvents(f.ctx, s, q));
  }
  pb::Request cmd;
  cmd.RequestID = "c-1";
  cmd.RequestTypeData = pb::Request_RequestType::Command;
  cmd.Channel = "c1";
  cmd.ClientID = "x";
  cmd.Timeout = 100;
  cmd.Body = "b";
  EXPECT_FALSE(f.a->SendCommand(f.ctx, cmd));  // no responder
  auto rep = k3->Pop(f.ctx, base::DeadlineIn(5s));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Metadata, "response_error");
  // A failure is reported as JSON with the request id and error text, whereas an answered request
  // is reported as an encoded response, which the cache test decodes.
  EXPECT_EQ(std::string(rep->Body), R"({"kind":"error","request_id":"c-1","error":"Error 301: timeout for request message"})");
  // A short wait is enough, as the report has already arrived on the other channel.
  EXPECT_FALSE(k4->Pop(f.ctx, base::DeadlineIn(200ms)));
  c->Disconnect();
}

// The monitor decorator sits outside the cache: a cache hit is reported too.
TEST(MonitorE2E, CacheHitsAreReported) {
  // Asks the same query twice under one cache key and expects a report for each answer.
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto& a = *f.a;
  auto rq = std::make_shared<client::RequestQueue>(10);
  pb::Subscribe s;
  s.SubscribeTypeData = pb::Subscribe_SubscribeType::Queries;
  s.Channel = "cq";
  s.ClientID = "oracle";
  auto key = a.SubscribeToQueries(f.ctx, s, rq);
  ASSERT_TRUE(key);
  auto c = f.Client("registrar");
  mon::registerChannel(4, "cq", *c);
  ASSERT_TRUE(f.WaitCount("cq", 1));
  auto reports = std::make_shared<client::EventQueue>(10);
  pb::Subscribe rs;
  rs.SubscribeTypeData = pb::Subscribe_SubscribeType::Events;
  rs.Channel = mon::ReportChannel(4, "cq");
  rs.ClientID = "spy";
  ASSERT_FALSE(c->SubscribeToEvents(f.ctx, rs, reports));
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    // Answers a single request and ends, so the second answer can come only from the cache. The
    // deadline lets wg.Wait() return even if no request arrives.
    if (auto req = rq->Pop(f.ctx, base::DeadlineIn(10s))) {
      pb::Response res;
      res.RequestID = req->RequestID;
      res.ReplyChannel = req->ReplyChannel;
      res.ClientID = "oracle";
      res.Body = "v";
      res.Executed = true;
      (void)a.SendResponse(f.ctx, res);
    }
    wg.Done();
  });
  for (const char* id : {"first", "second"}) {
    pb::Request q;
    q.RequestID = id;
    q.RequestTypeData = pb::Request_RequestType::Query;
    q.Channel = "cq";
    q.ClientID = "asker";
    q.Timeout = 5000;
    q.Body = "?";
    q.CacheKey = "k";
    q.CacheTTL = 10000;
    auto answer = a.SendQuery(f.ctx, q);
    ASSERT_TRUE(answer) << answer.error().Text();
    auto rep = reports->Pop(f.ctx, base::DeadlineIn(5s));
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->Metadata, "response");
    pb::Response got;
    ASSERT_FALSE(got.Unmarshal(rep->Body));
    // The report carries the id of the current asker, also when the body was cached: "second"
    // comes with CacheHit true, "first" with false.
    EXPECT_EQ(got.RequestID, id);
    EXPECT_EQ(got.CacheHit, std::string(id) == "second");
  }
  wg.Wait();
  c->Disconnect();
  (void)a.DeleteClient(*key);
}

// Watches a queue while messages are sent, then pulls from the same queue and compares the totals.
TEST(MonitorE2E, QueueWatchTakesNothing) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto o = client::NewClientOptions("queue-sender");
  o->SetMemoryPipe(f.brokers.cfg->Broker.MemoryPipe).SetClientToken(f.brokers.cfg->Broker.ClientToken);
  auto qc = client::NewQueueClient(o, std::make_shared<config::QueueConfig>());
  ASSERT_TRUE(qc) << qc.error().Text();
  auto w = f.Open("queue", "jobs");
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Send("start"));
  ASSERT_EQ(*w->Next(5s), "torvan-7node Broker connected.");
  // Counts probes too, since their number depends on how soon the watcher is ready.
  int sent = 0;
  auto send = [&](pb::QueueMessage m) {
    m.Channel = "jobs";
    m.ClientID = "queue-sender";
    auto r = (*qc)->SendQueueMessage(f.ctx, m);
    EXPECT_FALSE(r.IsError) << r.Error;
    sent++;
  };
  Settle(*w, [&] {
    pb::QueueMessage p;
    p.MessageID = "probe";
    p.Body = "p";
    send(p);
  });
  pb::QueueMessage m;
  m.MessageID = "m1";
  m.Metadata = "job & co";
  m.Body = R"({"n":1})";
  m.Tags = {{"b", "2"}, {"a", "1"}};
  send(m);
  auto got = w->Next(5s);
  ASSERT_TRUE(got) << got.error().Text();
  bool had = false;
  std::string rest = WithoutTimestamp(*got, &had);
  EXPECT_TRUE(had) << *got;
  EXPECT_TRUE(std::regex_match(
      rest, std::regex(R"(\{\n  "messageId": "m1",\n  "metadata": "job \\u0026 co",\n  "body": \{\n    "n": 1\n  \},)"
                       R"(\n  "sequence": \d+,\n  "tags": "\{\\"a\\":\\"1\\",\\"b\\":\\"2\\"\}"\n\})")))
      << rest;
  // Nothing was taken: a pull still gets every message.
  pb::ReceiveQueueMessagesRequest pull;
  pull.RequestID = "pull";
  pull.ClientID = "puller";
  pull.Channel = "jobs";
  // Well above what can be waiting: at most 100 probes and m1, so the limit cannot hide a missing
  // message.
  pull.MaxNumberOfMessages = 1000;
  pull.WaitTimeSeconds = 1;
  auto r = (*qc)->ReceiveQueueMessages(f.ctx, pull);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError) << r->Error;
  EXPECT_EQ(static_cast<int>(r->Messages.size()), sent);
  w->Close();
  (void)(*qc)->Disconnect();
}

// Covers the two ways a connection fails before any frame, a request without an upgrade and a
// refused origin, next to one that is accepted.
TEST(MonitorE2E, PlainGetAndRefusedOrigin) {
  Fixture f;
  ASSERT_TRUE(f.brokers.ok) << f.brokers.err;
  ASSERT_TRUE(f.a);
  auto got = PlainGet(f.host->Port(), "/monitor?channel=q9&kind=queries");
  ASSERT_TRUE(got);
  // rfind from position 0 is a prefix test: the reply must begin with this status line.
  EXPECT_EQ(got->rfind("HTTP/1.1 400", 0), 0u) << *got;
  ASSERT_EQ(f.host->Ended(), 1u);  // answered only once the connection ended
  EXPECT_NE(f.host->Results()[0].Text().find("websocket"), std::string::npos);
  // The watcher is gone: whatever it registered it withdrew.
  EXPECT_TRUE(f.WaitCount("q9", std::nullopt));

  auto bad = WsClient::Dial(f.host->Port(), "/monitor?channel=e&kind=events", "https://evil.example");
  // Dial succeeds even when the server refuses the upgrade; the refusal is visible only in the
  // status.
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)->Status(), 403);
  auto good = WsClient::Dial(f.host->Port(), "/monitor?channel=e&kind=events", "https://dashboard.example");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->Status(), 101);
  (*good)->Close();
  for (int i = 0; i < 500 && f.host->Ended() < 3; i++) base::SleepFor(10ms);
  // The plain GET, the refused origin and the closed good connection each count as ended, which
  // makes 3.
  EXPECT_EQ(f.host->Ended(), 3u);
}

}  // namespace
}  // namespace torvan::tests::monitor
