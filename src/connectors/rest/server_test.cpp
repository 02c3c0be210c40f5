// The REST server over raw HTTP/1.1: readiness gate, the envelope's exact
// bytes with the three headers, CORS, bearer tokens, body limits, the error
// handler, the handlers' binder and wrappers over a fake pattern service, the
// WebSocket origin check, the write timeout, and TLS / mutual TLS with curl.
#include "connectors/rest/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/timer.h"
#include "connectors/rest/handlers.h"
#include "connectors/testing.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/client/not_confirmed.h"

namespace torvan::connectors::rest {
namespace {

namespace t = connectors::testing;
using base::Error;
using base::Result;

// Sends one request on a fresh connection and reads until the server closes.
struct Answer {
  // Stays 0 when no complete head arrived, which is how a test sees a connection closed without an
  // answer.
  int status = 0;
  std::string head, body;
  // Finds a header in any case. Lowering changes no lengths, so a position found in lower_head is
  // valid in head, from which the value is cut with its case kept. The leading line break in the
  // key makes the name match at the start of a line, not inside another name. Of repeated headers
  // the first is returned, and an absent one gives the same "" as an empty one.
  std::string Header(const std::string& name) const {
    std::string lower_head = head;
    for (auto& ch : lower_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string key = "\r\n" + name + ": ";
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = lower_head.find(key);
    if (at == std::string::npos) return "";
    auto end = head.find("\r\n", at + key.size());
    // The last header has no line break after it, because Raw cuts the head before the blank line.
    // Then end is npos, the count is still larger than what is left, and substr stops at the end.
    return head.substr(at + key.size(), end - at - key.size());
  }
};
// What a shell command prints (both streams, as the command redirects them).
std::string Output(const std::string& cmd) {
  std::string out;
  // The command's exit status is not looked at, so callers judge by the text alone; a pipe that
  // cannot be opened gives "".
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Everything the server writes to one connection until it closes it.
std::string RawText(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each receive at ten seconds, so a server that keeps the connection open fails the test
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Nobody listening gives "", which Raw turns into status 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[4096];
  // Ends at 0, when the server has closed, or at -1, on the timeout or an error; what came before
  // is returned in both cases. Requests therefore ask for "Connection: close", otherwise the loop
  // would wait out the ten seconds.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return all;
}
// Splits the text at the first blank line. Without one the Answer keeps its defaults. The status
// starts nine characters in, after "HTTP/1.1 ", so "HTTP/1.1 503 ..." reads as 503.
Answer Raw(int port, const std::string& request) {
  Answer a;
  std::string all = RawText(port, request);
  auto sep = all.find("\r\n\r\n");
  if (sep == std::string::npos) return a;
  a.head = all.substr(0, sep);
  a.body = all.substr(sep + 4);
  a.status = std::atoi(a.head.c_str() + 9);
  return a;
}
// Builds a request for a connection of its own and hands it to Raw. Extra headers are given as
// whole lines without their line break.
Answer Do(int port, const std::string& method, const std::string& target, const std::string& body = "",
          const std::vector<std::string>& headers = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  // A POST states its length even when the body is empty, so the server sees a declared length of
  // 0 instead of none.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  return Raw(port, r + "\r\n" + body);
}

// Records what reached it and answers from the records.
// The test reads the records only after the answer arrived; the lock
// gives that order a form the race detector sees.
class FakeEngine final : public PatternService {
 public:
  mutable base::Mutex mu;
  void Sync() const { std::lock_guard l(mu); }
  // One word per recorded call, in order of arrival. It tells which engine method a route chose
  // and, by its length, that refused requests never got this far.
  std::vector<std::string> calls;
  pb::Event last_event;
  pb::Request last_request;
  pb::QueueMessagesBatchRequest last_batch;
  // Atomic because a test changes it while the server's tasks are running.
  std::atomic<int64_t> delay_ms{0};

  Result<pb::Result> SendEvents(const base::Context&, const pb::Event& e) override {
    return Event("events", e);
  }
  Result<pb::Result> SendEventsStore(const base::Context&, const pb::Event& e) override {
    return Event("events_store", e);
  }
  Result<pb::Response> SendCommand(const base::Context&, const pb::Request& r) override { return Req("command", r); }
  Result<pb::Response> SendQuery(const base::Context&, const pb::Request& r) override { return Req("query", r); }
  Error SendResponse(const base::Context&, const pb::Response&) override {
    std::lock_guard l(mu);
    calls.push_back("response");
    return {};
  }
  // Sends to "stuck" wait for `release`, their context ignored, as a wait on
  // an acknowledgement that nobody will send.
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>(0);
  // Calls that have entered the wait and calls that have left it. Tests poll both, since the
  // waiting calls report nothing else.
  std::atomic<int> stuck{0}, stuck_returned{0};
  Result<pb::SendQueueMessageResult> SendQueueMessage(const base::Context&, const pb::QueueMessage& m) override {
    // Handled before the lock is taken: a call that waited while holding mu would block the other
    // recording methods and Sync with it. Nothing is sent on the channel, so Recv comes back when
    // the test closes it. The call is not added to calls.
    if (m.Channel == "stuck") {
      stuck.fetch_add(1);
      (void)release.Recv();
      stuck_returned.fetch_add(1);
      return pb::SendQueueMessageResult();
    }
    std::lock_guard l(mu);
    calls.push_back("queue");
    if (m.Channel.empty()) return base::Unexpected(Error::New("Error 102: invalid channel value, cannot be empty"));
    // The cause, not the text, sets this apart from the failure above: the empty channel is
    // answered with 400, this one with 503.
    if (m.Channel == "unconfirmed") return base::Unexpected(Error::WithCause("not confirmed", pkg::client::ErrNotConfirmed));
    pb::SendQueueMessageResult r;
    // Echoing the caller's identifier lets a test see that the body was bound to the record.
    r.MessageID = m.MessageID;
    return r;
  }
  Result<pb::QueueMessagesBatchResponse> SendQueueMessagesBatch(const base::Context&,
                                                                const pb::QueueMessagesBatchRequest& b) override {
    std::lock_guard l(mu);
    calls.push_back("batch");
    last_batch = b;
    pb::QueueMessagesBatchResponse r;
    r.BatchID = b.BatchID;
    return r;
  }
  Result<pb::ReceiveQueueMessagesResponse> ReceiveQueueMessages(const base::Context& ctx,
                                                                const pb::ReceiveQueueMessagesRequest& r) override {
    std::lock_guard l(mu);
    calls.push_back("receive");
    // The sleep happens with mu held, so another recorded call, or Sync, waits until this one is
    // done.
    if (delay_ms.load() > 0) ctx.Sleep(std::chrono::milliseconds(delay_ms.load()));
    pb::ReceiveQueueMessagesResponse out;
    out.RequestID = r.RequestID;
    return out;
  }
  Result<pb::AckAllQueueMessagesResponse> AckAllQueueMessages(const base::Context&,
                                                              const pb::AckAllQueueMessagesRequest&) override {
    std::lock_guard l(mu);
    calls.push_back("ack_all");
    return pb::AckAllQueueMessagesResponse();
  }

  // The four subscriptions refuse at once. The tests that open these routes look at the origin
  // check, not at delivered events.
  Result<std::string> SubscribeEvents(const base::Context&, const pb::Subscribe&, EventQueuePtr) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<std::string> SubscribeEventsStore(const base::Context&, const pb::Subscribe&, EventQueuePtr) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<std::string> SubscribeToCommands(const base::Context&, const pb::Subscribe&, RequestQueuePtr) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Result<std::string> SubscribeToQueries(const base::Context&, const pb::Subscribe&, RequestQueuePtr) override {
    return base::Unexpected(ErrNoPatternService);
  }
  Error DeleteClient(const std::string&, bool) override { return {}; }
  // A queue stream waits for `release` before the engine answers, as a
  // send does for "stuck".
  Result<std::string> StreamQueueMessage(const base::Context&, QueuePtr<pb::StreamQueueMessagesRequest>,
                                         QueuePtr<pb::StreamQueueMessagesResponse>, QueuePtr<bool>) override {
    // Shares its counters with SendQueueMessage, so a test with one stuck send and one stuck
    // stream waits for the value 2.
    stuck.fetch_add(1);
    (void)release.Recv();
    stuck_returned.fetch_add(1);
    return base::Unexpected(Error::New("queue stream refused"));
  }

 private:
  // Common part of both event methods. The kind is what tells a stored event from a plain one, as
  // the record is kept in last_event either way.
  Result<pb::Result> Event(const char* kind, const pb::Event& e) {
    std::lock_guard l(mu);
    calls.push_back(kind);
    last_event = e;
    pb::Result r;
    r.EventID = e.EventID;
    r.Sent = true;
    return r;
  }
  // The same for commands and queries, with last_request as the record.
  Result<pb::Response> Req(const char* kind, const pb::Request& r) {
    std::lock_guard l(mu);
    calls.push_back(kind);
    last_request = r;
    pb::Response out;
    out.RequestID = r.RequestID;
    return out;
  }
};

// Port "0" lets the system choose a free port, so several servers can run side by side; Fixture
// reads the chosen one from BoundPort. The version "v9" is what the tests expect to find in
// X-Powered-By as "Torvan v9".
config::Config Cfg() {
  config::Config c;
  c.Connectors.Rest.Port = "0";
  c.SetVersion("v9");
  c.Host = "node-a";
  return c;
}

// A running server over the fake broker and engine. Members are destroyed in reverse order, so the
// server closes first, while the fixture still holds the broker it unregisters from and the engine
// its handlers call.
struct Fixture {
  std::shared_ptr<t::FakeBroker> broker = std::make_shared<t::FakeBroker>(true);
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Server> server;
  int port = 0;
  explicit Fixture(config::Config cfg = Cfg(), std::shared_ptr<services::authentication::Service> auth = nullptr,
                   bool ready = true) {
    // Set before the server is built, because NewServer reads the broker's state once at the start
    // and follows notifications from then on.
    broker->Set(ready);
    auto s = NewServer(Services{nullptr, broker, auth, nullptr, engine}, &cfg);
    // A constructor cannot use the ASSERT macros, which return from the function, so failure is
    // recorded and the port stays 0. The text after << is evaluated when the check fails, the one
    // case where s has an error.
    EXPECT_TRUE(s) << s.error().Text();
    if (s) {
      server = std::move(*s);
      port = server->BoundPort();
    }
  }
};

TEST(RestServer, NotReadyAnswers503EnvelopeWithTheThreeHeadersThenFollowsTheBroker) {
  // Starts with a broker that is not ready, so the first requests meet the closed gate.
  Fixture f(Cfg(), nullptr, false);
  auto a = Do(f.port, "GET", "/ping");
  EXPECT_EQ(a.status, 503);
  // Compared byte for byte: tab indentation, the order of the keys, the null data and the final
  // line break are all part of what clients see.
  EXPECT_EQ(a.body, "{\n\t\"is_error\": true,\n\t\"message\": \"rest server is not ready to accept requests\",\n\t\"data\": null\n}\n");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(a.Header("Broker"), config::GetHostname());
  EXPECT_EQ(a.Header("X-Runtime"), RuntimeValue());
  EXPECT_EQ(a.Header("X-Powered-By"), "Torvan v9");
  // The preflight meets the gate before CORS.
  auto pre = Do(f.port, "OPTIONS", "/send/event", "", {"Origin: http://a.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(pre.status, 503);
  // The gate returned before any CORS header was set, so even an acceptable origin gets none.
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "");

  // No restart is needed: the broker's notification reaches UpdateBrokerStatus, which opens the
  // gate for the next request.
  f.broker->Set(true);
  EXPECT_EQ(Do(f.port, "GET", "/ping").status, 200);
  auto hi = Do(f.port, "GET", "/");
  EXPECT_EQ(hi.status, 200);
  EXPECT_EQ(hi.body, "hi");
  f.server->Close();
  // Close has taken the callback back; had it stayed, the broker would later call into a destroyed
  // server.
  EXPECT_EQ(f.broker->Registered(), 0);
}

TEST(RestServer, EnvelopeErrorsAndRoutes) {
  Fixture f;
  // One request and its expected answer. The table mixes both answer forms: 404 and 405 come as
  // the plain object with error_code, the handlers' own refusals as the envelope.
  struct Case {
    std::string method, target, body;
    int status;
    std::string body_exact;  // "" not checked
  };
  const Case cases[] = {
      {"GET", "/nowhere", "", 404, "{\"error_code\":404,\"message\":\"Not Found\"}\n"},
      {"POST", "/ping", "", 405, "{\"error_code\":405,\"message\":\"Method Not Allowed\"}\n"},
      {"POST", "/send/response", "{\"RequestID\":\"r\"}", 200,
       "{\n\t\"is_error\": false,\n\t\"message\": \"OK\",\n\t\"data\": null\n}\n"},
      {"POST", "/send/request", "{\"RequestTypeData\":0}", 400,
       "{\n\t\"is_error\": true,\n\t\"message\": \"Error 206: invalid request type\",\n\t\"data\": null\n}\n"},
      {"POST", "/send/request", "{\"RequestTypeData\":3}", 400, ""},
      {"POST", "/send/event", "{not json", 400, ""},
      // Deep nesting is refused as a type error, never walked per level.
      {"POST", "/send/event", "{\"Tags\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 400, ""},
      {"POST", "/queue/send", "", 400, ""},  // empty record reaches the operation, which refuses it
      // A send whose store answer never came is retryable.
      {"POST", "/queue/send", "{\"Channel\":\"unconfirmed\"}", 503,
       "{\n\t\"is_error\": true,\n\t\"message\": \"not confirmed\",\n\t\"data\": null\n}\n"},
  };
  for (const auto& c : cases) {
    // Cuts the body to 60 characters, since the nested one is over 200,000 long.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    auto a = Do(f.port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.body_exact.empty()) { EXPECT_EQ(a.body, c.body_exact); }
  }
  f.engine->Sync();
  // Three of the requests reach a recording method: the response, the empty queue message and the
  // unconfirmed one. The 404, the 405, both bad request types, the broken JSON and the deep
  // nesting are refused earlier.
  EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"response", "queue", "queue"}));  // 206 sends nothing
  // Repeats the empty send to read its message. It adds another "queue" to calls, so it has to
  // follow the comparison above.
  auto q = nlohmann::json::parse(Do(f.port, "POST", "/queue/send", "").body);
  EXPECT_EQ(q["message"], "Error 102: invalid channel value, cannot be empty");
}

TEST(RestServer, WrappersBindBodyStringStoreAndBatches) {
  Fixture f;
  // BodyString wins over Body; keys in another case still bind; unknown keys are ignored.
  auto a = Do(f.port, "POST", "/send/event",
              R"({"eventid":"e1","CHANNEL":"c","Body":"eHl6","BodyString":"abc","Nope":1})");
  ASSERT_EQ(a.status, 200) << a.body;
  f.engine->Sync();
  EXPECT_EQ(f.engine->calls.back(), "events");
  f.engine->Sync();
  // The request carried both forms: Body is base64 and decodes to "xyz", BodyString is plain text.
  // Seeing "abc" proves which one was taken.
  EXPECT_EQ(f.engine->last_event.Body, "abc");
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_event.Channel, "c");
  auto j = nlohmann::json::parse(a.body);
  // The identifier went in as "eventid" and comes back as EventID, so the binding ignored the case
  // of the key and kept the client's value.
  EXPECT_EQ(j["data"]["EventID"], "e1");
  EXPECT_EQ(j["message"], "OK");

  // Store picks the other engine method. With no BodyString the decoded Body, "xyz", is used.
  ASSERT_EQ(Do(f.port, "POST", "/send/event", R"({"Store":true,"Body":"eHl6"})").status, 200);
  f.engine->Sync();
  EXPECT_EQ(f.engine->calls.back(), "events_store");
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_event.Body, "xyz");

  // Request type 2 ends in SendQuery; the types 0 and 3 were refused in the test before this one.
  ASSERT_EQ(Do(f.port, "POST", "/send/request", R"({"RequestTypeData":2,"BodyString":"q"})").status, 200);
  f.engine->Sync();
  EXPECT_EQ(f.engine->calls.back(), "query");
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_request.Body, "q");

  // One message of each form in a single batch, which shows the wrapper is applied to the messages
  // one by one: "one" is taken as it stands and "dHdv" decodes to "two".
  auto b = Do(f.port, "POST", "/queue/send_batch",
              R"({"BatchID":"b1","Messages":[{"Channel":"q","BodyString":"one"},{"Channel":"q","Body":"dHdv"}]})");
  ASSERT_EQ(b.status, 200) << b.body;
  f.engine->Sync();
  ASSERT_EQ(f.engine->last_batch.Messages.size(), 2u);
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_batch.BatchID, "b1");
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_batch.Messages[0].Body, "one");
  f.engine->Sync();
  EXPECT_EQ(f.engine->last_batch.Messages[1].Body, "two");
}

// A WebSocket frame of the send stream takes the same wrapper as the POST.
TEST(RestServer, SendStreamFramesBindBodyString) {
  // Calls the binder directly, without a server. The rows cover text alone, text beside a base64
  // Body with its key in another case, Body alone, a BodyString of the wrong type, which is an
  // error, and an empty BodyString, which gives way to Body.
  struct Case {
    const char* frame;
    bool ok;
    std::string body;
  } cases[] = {
      {R"({"Channel":"c","BodyString":"abc"})", true, "abc"},
      {R"({"Channel":"c","Body":"eHl6","bodystring":"won"})", true, "won"},
      {R"({"Channel":"c","Body":"eHl6"})", true, "xyz"},
      {R"({"Channel":"c","BodyString":7})", false, ""},
      {R"({"Channel":"c","Body":"eHl6","BodyString":""})", true, "xyz"},
  };
  for (const auto& c : cases) {
    pb::Event ev;
    base::Error err = BindEventText(c.frame, ev);
    EXPECT_EQ(!err, c.ok) << c.frame << ": " << err.Text();
    if (c.ok) EXPECT_EQ(std::string(ev.Body), c.body) << c.frame;
  }
}

TEST(RestServer, QueueInfoFiltersAndAnswersAFailureWithTheEnvelope) {
  Fixture f;
  // The counts 1, 2 and 4 have a different sum for every selection, so a total names the queues
  // that were counted: "a;c" must give 1 + 4 = 5, and "b" alone gives 2.
  for (auto [name, sent] : {std::pair{"a", 1}, {"b", 2}, {"c", 4}}) {
    services::broker::Queue q;
    q.Name = name;
    q.Sent = sent;
    f.broker->queues_.Add(q);
  }
  auto all = nlohmann::json::parse(Do(f.port, "GET", "/queue/info").body);
  EXPECT_EQ(all["data"]["Info"]["TotalQueue"], 3);
  auto some = nlohmann::json::parse(Do(f.port, "GET", "/queue/info", R"({"RequestID":"r","QueueName":"a;c"})").body);
  EXPECT_EQ(some["data"]["RefRequestID"], "r");
  EXPECT_EQ(some["data"]["Info"]["TotalQueue"], 2);
  EXPECT_EQ(some["data"]["Info"]["Sent"], 5);
  // The filter in the query of a GET without a body.
  auto query = nlohmann::json::parse(Do(f.port, "GET", "/queue/info?QueueName=b").body);
  EXPECT_EQ(query["data"]["Info"]["TotalQueue"], 1);
  EXPECT_EQ(query["data"]["Info"]["Sent"], 2);
  // From here on the fake broker fails its statistics; the handler has to pass the text on in the
  // envelope with status 400.
  f.broker->queues_error_ = "statistics unavailable";
  auto bad = Do(f.port, "GET", "/queue/info");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["message"], "statistics unavailable");
}

TEST(RestServer, CorsRules) {
  auto cfg = Cfg();
  cfg.Connectors.Rest.Cors->AllowOrigins = {"https://app.example", "https://*.example.org"};
  cfg.Connectors.Rest.Cors->AllowHeaders = {"Authorization", "Content-Type"};
  cfg.Connectors.Rest.Cors->AllowCredentials = true;
  cfg.Connectors.Rest.Cors->ExposeHeaders = {"Broker"};
  cfg.Connectors.Rest.Cors->MaxAge = 600;
  Fixture f(cfg);
  // An expected "" means the header must be absent or empty, so each row also checks what is not
  // sent: methods and max age belong to preflights, exposed headers to ordinary answers.
  struct Case {
    const char* name;
    std::string method, origin;
    int status;
    std::string allow_origin, allow_methods, max_age, expose;
  };
  const Case cases[] = {
      {"exact preflight", "OPTIONS", "https://app.example", 204, "https://app.example", "GET,POST", "600", ""},
      {"pattern preflight", "OPTIONS", "https://x.example.org", 204, "https://x.example.org", "GET,POST", "600", ""},
      {"refused preflight", "OPTIONS", "https://evil.example", 204, "", "", "", ""},
      {"preflight without origin", "OPTIONS", "", 204, "", "", "", ""},
      {"simple request", "GET", "https://app.example", 200, "https://app.example", "", "", "Broker"},
      {"simple request, refused origin", "GET", "https://evil.example", 200, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent with the GET rows too. It changes nothing there, because the server tells a preflight
    // by the method OPTIONS.
    std::vector<std::string> h = {"Access-Control-Request-Method: POST"};
    if (!c.origin.empty()) h.push_back("Origin: " + c.origin);
    auto a = Do(f.port, c.method, "/ping", "", h);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), c.allow_origin);
    // The test sets no method list, so "GET,POST" is the configuration's default joined with a
    // comma.
    EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), c.allow_methods);
    EXPECT_EQ(a.Header("Access-Control-Max-Age"), c.max_age);
    EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), c.expose);
    // Before adds "Origin" ahead of the other Vary values and ahead of the origin check, so it
    // leads in every row, the refused and the missing origin included.
    EXPECT_EQ(a.Header("Vary").substr(0, 6), "Origin");
    if (!c.allow_origin.empty()) { EXPECT_EQ(a.Header("Access-Control-Allow-Credentials"), "true"); }
    if (c.allow_methods.size()) { EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Authorization,Content-Type"); }
  }
  // WebSocket routes check the origin of the upgrade against the same list.
  auto ws = Do(f.port, "GET", "/subscribe/events?channel=a", "", {"Origin: https://evil.example"});
  // The origin check stands before the handler, so a plain GET without upgrade headers is enough
  // to meet it.
  EXPECT_EQ(ws.status, 403);
  auto ok = Do(f.port, "GET", "/subscribe/events?channel=a", "", {"Origin: https://x.example.org"});
  // An allowed origin gets past the check to the handler. This request is no upgrade, so the test
  // fixes just that the answer is not 403.
  EXPECT_NE(ok.status, 403);
}

// An authentication service that takes HS256 tokens signed with "secret".
std::shared_ptr<services::authentication::Service> HmacAuth() {
  // Builds the service from a configuration of its own; the key here has to match the one the
  // tests sign with.
  config::Config ac;
  ac.Authentication.Enable = true;
  ac.Authentication.JwtConfig->SignatureType = "hs256";
  ac.Authentication.JwtConfig->Key = "secret";
  auto [auth, err] = services::authentication::CreateAuthenticationService({}, ac);
  EXPECT_FALSE(err) << err.Text();
  return auth;
}

TEST(RestServer, BearerTokens) {
  Fixture f(Cfg(), HmacAuth());
  std::string tok = pkg::authentication::testing::SignHmac("HS256", "secret", {{"sub", "app"}});
  struct Case {
    std::string header;
    int status;
    std::string message;
  };
  // The first four rows fail on the form of the header: none at all, the scheme in lower case, a
  // third part, and two blanks, which split into three parts with an empty one in the middle.
  // "not-a-token" has the right form and is refused by the service, so its message is left open.
  const Case cases[] = {
      {"", 401, "invalid authentication header"},
      {"Authorization: bearer " + tok, 401, "invalid authentication header"},
      {"Authorization: Bearer " + tok + " extra", 401, "invalid authentication header"},
      {"Authorization: Bearer  " + tok, 401, "invalid authentication header"},
      {"Authorization: Bearer not-a-token", 401, ""},

      {"Authorization: Bearer " + tok, 200, "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> h;
    if (!c.header.empty()) h.push_back(c.header);
    auto a = Do(f.port, "GET", "/ping", "", h);
    EXPECT_EQ(a.status, c.status);
    // Parsing without exceptions: a body that is not JSON gives a discarded value and a failed
    // check instead of ending the test.
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!c.message.empty()) { EXPECT_EQ(j["message"], c.message); }
    if (c.status == 401) { EXPECT_TRUE(j["is_error"].get<bool>()); }
  }
  // A preflight is answered by CORS before the token check.
  EXPECT_EQ(Do(f.port, "OPTIONS", "/send/event", "", {"Origin: http://a.example"}).status, 204);
}

TEST(RestServer, BodyLimitDeclaredAndStreamed) {
  auto cfg = Cfg();
  // Powers of 1000 apply to "KB", so the limit is 1000 bytes, not 1024.
  cfg.Connectors.Rest.BodyLimit = "1KB";
  Fixture f(cfg);
  // 15 characters before the text, 1100 of it and 2 after make 1117 bytes, past the limit.
  std::string big = "{\"BodyString\":\"" + std::string(1100, 'x') + "\"}";
  auto a = Do(f.port, "POST", "/send/event", big);
  EXPECT_EQ(a.status, 413);
  // This is the plain object from ErrorHandler: the declared length is refused in Before, so no
  // handler writes an envelope.
  EXPECT_EQ(a.body, "{\"error_code\":413,\"message\":\"Request Entity Too Large\"}\n");
  // Chunked: no declared length, the body grows past the limit while read.
  std::string chunked = "POST /send/event HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  char size[16];
  // A chunk starts with its size in hexadecimal; 1117 becomes "45d". The zero chunk added below
  // ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", big.size());
  chunked += size + big + "\r\n0\r\n\r\n";
  EXPECT_EQ(Raw(f.port, chunked).status, 413);
  EXPECT_EQ(Do(f.port, "POST", "/send/event", R"({"BodyString":"small"})").status, 200);
  f.engine->Sync();
  // Neither oversized body reached the engine; the one call is the small event.
  EXPECT_TRUE(f.engine->calls.size() == 1);
}

// A request answered before its body is read (a refused token, a preflight,
// a declared length past the limit) leaves no body behind to be parsed as a
// request of its own: one write holding it and a second request gets exactly
// one answer each, or, for a body too large to read and drop, one answer and
// the close.
TEST(RestServer, RefusedRequestsBodyIsNeverASecondRequest) {
  auto limited = Cfg();
  limited.Connectors.Rest.BodyLimit = "100";
  // Three servers at once: one without tokens, one that requires them, and one with a limit of 100
  // bytes.
  Fixture open, authed(Cfg(), HmacAuth()), small(limited);
  // The body is itself a request: answered as one, it would be a third answer.
  const std::string smuggled = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  // Leaves out "Connection: close" on purpose: the connection has to stay open for the second
  // request, or there would be nothing to confuse the body with.
  auto request = [](const std::string& method, const std::vector<std::string>& headers, const std::string& body) {
    std::string r = method + " /send/event HTTP/1.1\r\nHost: x\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    return r + "\r\n" + body;
  };
  const std::string len = "Content-Length: " + std::to_string(smuggled.size());
  // 200 KiB, more than the server reads and drops. It closes instead, so the second request gets
  // no answer.
  const std::string big(200 * 1024, 'x');
  // Asks for the close, which ends the reading in RawText.
  const std::string second = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The statuses expected on the connection, in order. The second request is a plain GET of "/":
  // 200 on the servers without tokens, but 401 on the one that requires them, as it carries none.
  // An extra number would mean that the body was taken for a request.
  struct Case {
    const char* name;
    int port;
    std::string first;
    std::vector<int> statuses;
  } cases[] = {
      {"preflight with a body", open.port, request("OPTIONS", {"Origin: http://a.example", len}, smuggled), {204, 200}},
      {"refused token", authed.port, request("POST", {len}, smuggled), {401, 401}},
      {"refused token, chunked", authed.port,
       request("POST", {"Transfer-Encoding: chunked"}, fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled)),
       {401, 401}},
      {"declared length past the limit", small.port,
       request("POST", {"Content-Length: 300"}, smuggled + std::string(300 - smuggled.size(), ' ')), {413, 200}},
      {"body too large to drop", authed.port, request("POST", {"Content-Length: " + std::to_string(big.size())}, big),
       {401}},
      {"client waits for 100 Continue", authed.port, request("POST", {len, "Expect: 100-continue"}, ""), {401}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all = RawText(c.port, c.first + second);
    std::vector<int> got;
    // Collects the status of every answer in the stream. The marker counts at the very start or
    // right after a line break, so the same text inside a line is passed over. Both the step and
    // the offset of the number are the nine characters of "HTTP/1.1 ".
    for (size_t at = 0; (at = all.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
      if (at != 0 && all.compare(at - 2, 2, "\r\n") != 0 && all[at - 1] != '\n') continue;
      got.push_back(std::atoi(all.c_str() + at + 9));
    }
    EXPECT_EQ(got, c.statuses) << all;
  }
}

TEST(RestServer, AnswerLaterThanTheWriteTimeoutIsNotDelivered) {
  auto cfg = Cfg();
  cfg.Connectors.Rest.WriteTimeout = 1;
  Fixture f(cfg);
  // 1300 ms is past the write timeout of one second set above, so the answer is ready too late to
  // be sent.
  f.engine->delay_ms = 1300;
  auto a = Do(f.port, "POST", "/queue/receive", R"({"RequestID":"slow"})");
  EXPECT_EQ(a.status, 0);  // closed without an answer
  f.engine->delay_ms = 0;
  // A late answer costs its own connection; the server goes on serving others.
  EXPECT_EQ(Do(f.port, "POST", "/queue/receive", R"({"RequestID":"fast"})").status, 200);
}

// Close while a send and a WebSocket queue stream wait in the engine on
// something nobody finishes, their contexts ignored: Close returns within
// its bound, the send's client gets 503 with the envelope's error and the
// stream's a close frame with 1001; the engine's calls return later, their
// answers dropped.
TEST(RestServer, CloseAnswersWorkWhoseEngineWaitNeverEnds) {
  Fixture f;
  // Room for one value lets the client task deliver and end even if a failed ASSERT has already
  // left the test.
  auto answer = base::MakeChan<Answer>(1);
  auto ws = base::MakeChan<std::string>(1);
  // The port is captured by value and the channel as a handle, so the task does not depend on the
  // fixture.
  ASSERT_TRUE(base::Go([port = f.port, answer]() mutable {
    answer.Send(base::Blocking([&] { return Do(port, "POST", "/queue/send", R"({"Channel":"stuck"})"); }));
  }));
  ASSERT_TRUE(base::Go([port = f.port, ws]() mutable {
    ws.Send(base::Blocking([&] {
      return RawText(port, "GET /queue/stream HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    }));
  }));
  // Waits up to 500 times 10 ms, five seconds, until the send and the stream are both inside the
  // engine. Closing sooner could meet them before their handlers had begun, and the test would
  // prove nothing.
  for (int i = 0; i < 500 && f.engine->stuck.load() < 2; ++i) base::SleepFor(std::chrono::milliseconds(10));
  ASSERT_EQ(f.engine->stuck.load(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  f.server->Close();
  // The stop's wait, then the closing handshake that the client never
  // answers.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8)) << "Close waited for the engine";
  // The answer was prepared when the server started, yet it has to arrive with the full envelope
  // and the X-Powered-By header checked below.
  auto a = answer.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(a.ok()) << "the client got no answer";
  EXPECT_EQ(a.value->status, 503);
  EXPECT_EQ(a.value->body, "{\n\t\"is_error\": true,\n\t\"message\": \"rest server is shutting down\",\n\t\"data\": null\n}\n");
  EXPECT_EQ(a.value->Header("X-Powered-By"), "Torvan v9");
  auto w = ws.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  ASSERT_TRUE(w.ok());
  // After the blank line of the 101 answer the bytes are WebSocket frames, no longer HTTP.
  auto frames = w.value->find("\r\n\r\n");
  ASSERT_NE(frames, std::string::npos) << *w.value;
  EXPECT_TRUE(w.value->starts_with("HTTP/1.1 101")) << *w.value;
  // 0x88 is a final frame with the close opcode, 0x02 its payload length, and 0x03 0xe9 the code:
  // 3 * 256 + 233 = 1001, going away.
  EXPECT_EQ(w.value->substr(frames + 4, 4), std::string("\x88\x02\x03\xe9", 4)) << "no close frame with 1001";

  // Closing the channel wakes both waiting calls at once. Without it they would still be inside
  // the fake engine when the test ends.
  f.engine->release.Close();
  for (int i = 0; i < 500 && f.engine->stuck_returned.load() < 2; ++i) base::SleepFor(std::chrono::milliseconds(10));
  EXPECT_EQ(f.engine->stuck_returned.load(), 2);
  // The returned send leaves the server's code before the server goes.
  base::SleepFor(std::chrono::milliseconds(100));
}

TEST(RestServer, ParseBodyLimitAndOriginRule) {
  // Rows are checked with ParseBodyLimit. "1.5KiB" is 1.5 * 1024 = 1536, while "2K" and "2kb" are
  // both 2000. The refused ones are an empty text, a unit without a number, two blanks, a point
  // with no digit after it, an unknown unit and a doubled B.
  struct Size {
    const char* text;
    int64_t want;  // -1: error
  };
  const Size sizes[] = {{"100", 100},        {"1B", 1},          {"2K", 2000},      {"2kb", 2000},
                        {"1.5KiB", 1536},    {"4 MB", 4000000},  {"1Mi", 1048576},  {"1GiB", 1073741824},
                        {"3e", 3000000000000000000}, {"", -1},   {"MB", -1},        {"1  MB", -1},
                        {"1.MB", -1},        {"1XB", -1},        {"1KiBB", -1}};
  for (const auto& s : sizes) {
    auto r = ParseBodyLimit(s.text);
    // For the accepted rows a refusal turns into -2, a value no row wants, so it shows as a
    // mismatch.
    if (s.want < 0)
      EXPECT_FALSE(r) << s.text;
    else
      EXPECT_EQ(r.value_or(-2), s.want) << s.text;
  }
  // An exact entry, one with "*" for any run of characters, and one with "?" for a single
  // character.
  const std::vector<std::string> allow = {"https://a.example", "https://*.b.example", "http://host:80?"};
  EXPECT_TRUE(OriginAllowed(allow, "https://a.example"));
  EXPECT_TRUE(OriginAllowed(allow, "https://x.y.b.example"));
  EXPECT_TRUE(OriginAllowed(allow, "http://host:808"));
  // The entry has to match the whole origin, not just its beginning.
  EXPECT_FALSE(OriginAllowed(allow, "https://a.example.evil"));
  // The pattern has a dot before "b.example", so the bare domain is not covered by it.
  EXPECT_FALSE(OriginAllowed(allow, "https://b.example"));
  // 8 + 260 + 10 = 278 characters, over the limit of 261, although the pattern itself would fit.
  EXPECT_FALSE(OriginAllowed(allow, "https://" + std::string(260, 'x') + ".b.example"));
  // Wildcards stay within the host name.
  EXPECT_FALSE(OriginAllowed(allow, "https://evil.com/.b.example"));
  EXPECT_FALSE(OriginAllowed(allow, "https://evil.com/x/.b.example"));
  EXPECT_FALSE(OriginAllowed(allow, "http://host:80/"));
  bool wild = false;
  // A lone "*" accepts text that is not even an origin and reports it through the flag, on which
  // Before answers with "*" instead of the origin.
  EXPECT_TRUE(OriginAllowed({"*"}, "anything", &wild));
  EXPECT_TRUE(wild);
}

// The server's configuration with the test certificates' server pair.
config::Config TlsCfg(const t::Certs& certs) {
  // Names a certificate and a key but no CA, so clients need no certificate of their own. The
  // mutual TLS case adds the CA itself.
  auto cfg = Cfg();
  cfg.Security.Cert->Filename = certs.server;
  cfg.Security.Key->Filename = certs.server_key;
  return cfg;
}

TEST(RestServer, TLSAndMutualTLSWithCurl) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  t::Certs certs;
  ASSERT_TRUE(certs.ok);
  auto cfg = TlsCfg(certs);
  Fixture tls(cfg);
  const std::string out = certs.dir.file("code");
  // Returns the status code as text, or "fail" when curl exits with an error, as it does when the
  // handshake breaks. The body is thrown away and the code goes through a file in the
  // certificates' directory.
  auto curl = [&](int port, const std::string& extra) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + extra + " https://localhost:" +
                      std::to_string(port) + "/ping > " + out + " 2>/dev/null";
    int rc = std::system(cmd.c_str());
    return rc == 0 ? t::ReadFile(out) : std::string("fail");
  };
  EXPECT_EQ(curl(tls.port, "--cacert " + certs.ca), "200");
  // Held to TLS 1.1 at most, the client finds no version in common with the server.
  EXPECT_EQ(curl(tls.port, "--cacert " + certs.ca + " --tls-max 1.1"), "fail");

  cfg.Security.Ca->Filename = certs.ca;
  Fixture mtls(cfg);
  EXPECT_EQ(curl(mtls.port, "--cacert " + certs.ca + " --cert " + certs.client + " --key " + certs.client_key), "200");
  // Without a client certificate the connection itself fails, so there is no status such as 401 to
  // read.
  EXPECT_EQ(curl(mtls.port, "--cacert " + certs.ca), "fail");
  // Presenting a certificate is not enough; this one is not accepted under the CA the server was
  // given.
  EXPECT_EQ(curl(mtls.port, "--cacert " + certs.ca + " --cert " + certs.other_client + " --key " +
                                certs.other_client_key),
            "fail");
}

// Over TLS a client that offers h2 gets HTTP/2, with the same answer to
// every route as over HTTP/1.1; a body past the limit is refused alike, and
// a WebSocket client (which offers only http/1.1) still upgrades.
TEST(RestServer, HTTP2OverTLSAnswersAsHTTP1) {
  if (std::system("curl --version | grep -q HTTP2") != 0) GTEST_SKIP() << "curl without HTTP/2";
  t::Certs certs;
  ASSERT_TRUE(certs.ok);
  auto cfg = TlsCfg(certs);
  // 4096 bytes, so the last route's 5000 are refused while the other bodies fit.
  cfg.Connectors.Rest.BodyLimit = "4KiB";
  Fixture f(cfg);
  struct Route {
    const char* method;
    const char* path;
    std::string body;
  } routes[] = {
      {"GET", "/ping", ""},
      {"POST", "/send/event", R"({"ClientID":"a","Channel":"c","BodyString":"x"})"},
      {"POST", "/send/event", R"({"ClientID":"a","BodyString":"no channel"})"},
      {"POST", "/send/request", R"({"ClientID":"a","Channel":"c","RequestTypeData":1,"Timeout":100})"},
      {"POST", "/send/response", R"({"ClientID":"a","RequestID":"r","ReplyChannel":"rc"})"},
      {"POST", "/queue/send", R"({"ClientID":"a","Channel":"q","BodyString":"x"})"},
      {"POST", "/queue/send_batch", R"({"Messages":[{"ClientID":"a","Channel":"q","BodyString":"x"}]})"},
      {"POST", "/queue/receive", R"({"ClientID":"a","Channel":"q","MaxNumberOfMessages":1,"WaitTimeSeconds":1})"},
      {"POST", "/queue/ack_all", R"({"ClientID":"a","Channel":"q","WaitTimeSeconds":1})"},
      {"GET", "/queue/info", ""},
      {"GET", "/nowhere", ""},
      {"POST", "/send/event", std::string(5000, 'x')},
  };
  const std::string body_file = certs.dir.file("body");
  auto call = [&](const Route& r, const std::string& version) {
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before curl opens it.
    std::ofstream(body_file) << r.body;
    // Curl appends a line of its own after the body with the protocol version and the status, for
    // example "1.1 200" or "2 200".
    std::string cmd = "curl -s --max-time 10 --cacert " + certs.ca + " " + version + " -X " + r.method +
                      " -H 'Content-Type: application/json' -w '\n%{http_version} %{http_code}'" +
                      (r.body.empty() ? std::string() : " --data-binary @" + body_file) + " https://localhost:" +
                      std::to_string(f.port) + r.path;
    return Output(cmd);
  };
  // Identifiers the fake engine makes anew each call.
  auto stable = [](std::string s) {
    static const std::regex id(R"re("(EventID|MessageID|RequestID|ServerStartTime|ServerUpTimeSeconds|SentAt)": ("[^"]*"|[0-9]+))re");
    // Keeps the name and blanks the value, so a field missing from one of the two answers still
    // shows as a difference.
    return std::regex_replace(s, id, "\"$1\": …");
  };
  for (const auto& r : routes) {
    std::string one = call(r, "--http1.1"), two = call(r, "--http2");
    // Cuts at the last line break, since the bodies contain line breaks themselves: tail is curl's
    // own line, head the body.
    auto tail = [](const std::string& s) { return s.substr(s.rfind('\n') + 1); };
    auto head = [](const std::string& s) { return s.substr(0, s.rfind('\n')); };
    EXPECT_EQ(tail(one).substr(0, 4), "1.1 ") << r.path << ": " << one;
    EXPECT_EQ(tail(two).substr(0, 2), "2 ") << r.path << ": " << two;
    // Drops "1.1 " and "2 ", leaving the status codes to compare.
    EXPECT_EQ(tail(one).substr(4), tail(two).substr(2)) << r.method << " " << r.path;
    EXPECT_EQ(stable(head(one)), stable(head(two))) << r.method << " " << r.path;
  }
  // A WebSocket client over TLS (where the npm packages are installed).
  const std::string node_dir = std::string(std::getenv("TORVAN_SOURCE_DIR")) + "/tests/node";
  if (!std::filesystem::exists(node_dir + "/node_modules/ws")) {
    std::printf("npm package ws is not installed: the WebSocket over TLS is not tried\n");
  } else {
    // The script prints "open" and exits once the upgrade succeeds, or prints the error; the
    // timeout ends it if neither happens.
    std::string node = "cd '" + node_dir + "' && timeout 20 node -e \"" +
                       "const WebSocket=require('ws');const fs=require('fs');" +
                       "const ws=new WebSocket('wss://localhost:" + std::to_string(f.port) +
                       "/send/stream?client_id=a',{ca:fs.readFileSync('" + certs.ca +
                       "')});ws.on('open',()=>{console.log('open');process.exit(0)});" +
                       "ws.on('error',e=>{console.log(e.message);process.exit(1)})\" 2>&1";
    EXPECT_EQ(Output(node), "open\n");
  }

  // Node's HTTP/2 client: twenty requests at once on one connection.
  std::string h2 = "cd '" + node_dir + "' && timeout 20 node -e \"" +
                   "const http2=require('http2');const fs=require('fs');" +
                   "const c=http2.connect('https://localhost:" + std::to_string(f.port) + "',{ca:fs.readFileSync('" +
                   certs.ca + "')});let ok=0,left=20;" +
                   "for(let i=0;i<20;i++){const r=c.request({':path':'/ping'});let b='';r.setEncoding('utf8');" +
                   "r.on('response',h=>{if(h[':status']===200)ok++});r.on('data',d=>b+=d);" +
                   "r.on('end',()=>{if(JSON.parse(b).message!=='OK')ok=-100;if(--left===0){" +
                   "console.log(c.alpnProtocol,ok);c.close()}})}\" 2>&1";
  // Twenty answers with status 200 over the protocol h2. One wrong message sets the count to -100,
  // from which the remaining answers cannot bring it back to 20.
  EXPECT_EQ(Output(h2), "h2 20\n");
}

}  // namespace
}  // namespace torvan::connectors::rest
