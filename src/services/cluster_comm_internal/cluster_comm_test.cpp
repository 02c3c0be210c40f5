// The cluster communication client on the embedded message server: its two
// channels, its handler tables, and what another client of the server sees.
#include "services/cluster_comm_internal/cluster_comm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/timer.h"
#include "broker/server/vuzivo/server/server.h"
#include "pkg/entities/errors.h"
#include "pkg/logging/testing.h"
#include "services/array/testing/brokers.h"

namespace torvan::services::cluster_comm_internal {
namespace {

namespace at = services::array::testing;
namespace entities = torvan::pkg::entities;

// An embedded message server with one connected service on it. If the brokers fail to start, svc
// stays null, so a test must pass REQUIRE_FIXTURE before using it.
struct Fixture {
  at::Brokers brokers{{.streaming = false}};
  pkg::logging::testing::LogCapture logs{"cluster-comm-internal", 1};
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Service> svc;
  base::Error initErr;

  Fixture() {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    if (!brokers.ok) return;
    svc = std::make_shared<Service>(brokers.cfg);
    // Has to come before Init, which would otherwise take a logger from the process factory and
    // leave the capture empty.
    svc->SetLogger(logs.Logger());
    initErr = svc->Init(ctx);
  }
  // Cancels before the members are destroyed, so the service's tasks are told to end while the
  // brokers still exist.
  ~Fixture() { cancel(); }

  // Tests that expect an answer keep the 2000 ms default; those that expect silence pass 300 to
  // stay short.
  pb::Request Request(int timeoutMs = 2000) {
    pb::Request r;
    r.RequestTypeData = pb::Request_RequestType::Query;
    r.Body = "ask";
    r.Timeout = timeoutMs;
    return r;
  }
};

// A macro, because a failed ASSERT returns only from the function it stands in; inside a helper
// function the test would carry on.
#define REQUIRE_FIXTURE(f)                           \
  ASSERT_TRUE((f).brokers.ok) << (f).brokers.err;    \
  ASSERT_FALSE((f).initErr) << (f).initErr.Text()

TEST(ClusterComm, EventHandlersSeeTheNodesOwnEvent) {
  Fixture f;
  REQUIRE_FIXTURE(f);
  // Eight places are more than the two calls expected, so TrySend has room. The pointers are only
  // compared, as the record may be gone by then; the bodies are copied for that reason.
  auto got = base::MakeChan<std::pair<int, const pb::EventReceive*>>(8);
  auto bodies = base::MakeChan<std::string>(8);
  for (int i = 0; i < 2; i++)
    f.svc->RegisterEventFunc("snapshots", [got, bodies, i](const pb::EventReceive& e) {
      (void)got.TrySend({i, &e});
      (void)bodies.TrySend(std::string(e.Body));
    });
  // A handler under a key of no channel is kept and never called.
  std::atomic<int> stray{0};
  f.svc->RegisterEventFunc("other", [&stray](const pb::EventReceive&) { stray++; });

  pb::Event ev;
  ev.Body = "snapshot map";
  // Both fields are wrong on purpose: the event arrives only if PublishEvents replaces the
  // channel.
  ev.ClientID = "someone else";
  ev.Channel = "elsewhere";
  ASSERT_FALSE(f.svc->PublishEvents(f.ctx, "snapshots", ev));
  // The handlers run in separate tasks and may finish in either order, so their numbers are
  // collected in a set.
  std::set<int> callers;
  const pb::EventReceive* first = nullptr;
  for (int n = 0; n < 2; n++) {
    auto r = got.RecvUntil(base::DeadlineIn(std::chrono::seconds(5)));
    ASSERT_TRUE(r.ok()) << "handler call " << n << " missing";
    callers.insert(r.value->first);
    // Both calls for one event get the same record.
    if (first) EXPECT_EQ(first, r.value->second);
    first = r.value->second;
    auto b = bodies.RecvUntil(base::DeadlineIn(std::chrono::seconds(1)));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b.value, "snapshot map");
  }
  EXPECT_EQ(callers, (std::set<int>{0, 1}));
  EXPECT_EQ(stray.load(), 0);
}

TEST(ClusterComm, KeyTablesAreSeparate) {
  Fixture f;
  REQUIRE_FIXTURE(f);
  // "requests" is a valid key, but only in the queries table, so publishing under it must fail;
  // the next check does the reverse.
  EXPECT_EQ(f.svc->PublishEvents(f.ctx, "requests", pb::Event{}).Text(), "channel requests not found");
  auto r = f.svc->SendRequest(f.ctx, "snapshots", f.Request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "channel snapshots not found");
  EXPECT_EQ(ClientID(), "cluster-comm-internal-client-" + config::GetHostname());
  // The configured host never enters the identifier.
  f.brokers.cfg->Host = "configured-host";
  EXPECT_EQ(ClientID().find("configured-host"), std::string::npos);
}

TEST(ClusterComm, RequestsBeforeAHandlerAreDroppedAloneAndLaterOnesAnswered) {
  Fixture f;
  REQUIRE_FIXTURE(f);
  // With no handler registered nothing answers, and the caller sees its own 300 ms timeout.
  auto early = f.svc->SendRequest(f.ctx, "requests", f.Request(300));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(entities::ErrRequestTimeout)) << early.error().Text();
  // The warning is logged by another task, so it is polled for: 50 rounds of 20 ms, about one
  // second at most.
  for (int i = 0; i < 50 && f.logs.Grep("no function registered for channel").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.logs.Grep("no function registered for channel torvan.cluster.internal.requests").size(), 1u);

  // Replaced by the next registration; a body of "first" in the answer would mean the old handler
  // was kept.
  f.svc->RegisterRequestFunc("requests", [](const pb::Request&) -> RequestResult {
    pb::Response r;
    r.Body = "first";
    return std::optional<pb::Response>(r);
  });
  f.svc->RegisterRequestFunc("requests", [](const pb::Request& req) -> RequestResult {
    pb::Response r;
    // Echoes what the handler received, which shows that the body crossed unchanged and that
    // SendRequest filled in the client identifier.
    r.Body = "second saw " + std::string(req.Body) + " from " + req.ClientID;
    r.Executed = true;
    return std::optional<pb::Response>(r);
  });
  pb::Request req = f.Request();
  req.RequestID = "req-1";
  auto r = f.svc->SendRequest(f.ctx, "requests", req);
  // Also proves that the earlier dropped request did not end the request task.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(std::string(r->Body), "second saw ask from " + ClientID());
  EXPECT_EQ(r->RequestID, "req-1");
  EXPECT_EQ(r->ClientID, ClientID());
  EXPECT_TRUE(r->Executed);
}

TEST(ClusterComm, HandlerErrorsAndSilence) {
  Fixture f;
  REQUIRE_FIXTURE(f);
  std::atomic<bool> silent{false};
  // One handler gives both outcomes; the flag is atomic because the handler runs in another task.
  f.svc->RegisterRequestFunc("requests", [&silent](const pb::Request&) -> RequestResult {
    if (silent.load()) return std::optional<pb::Response>();
    return base::Unexpected(base::Error::New("cannot list channels"));
  });
  pb::Request req = f.Request();
  req.RequestID = "req-err";
  auto r = f.svc->SendRequest(f.ctx, "requests", req);
  // A handler's error is not a failed query: SendRequest succeeds and the text is in the
  // response's Error.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Error, "cannot list channels");
  EXPECT_EQ(r->RequestID, "req-err");
  EXPECT_EQ(r->ClientID, ClientID());
  EXPECT_TRUE(std::string(r->Body).empty());
  EXPECT_FALSE(r->Executed);
  EXPECT_TRUE(r->ReplyChannel.empty());  // cleared on the way back

  silent = true;
  // An empty optional sends nothing at all, so the caller cannot tell it from a node without a
  // handler.
  auto none = f.svc->SendRequest(f.ctx, "requests", f.Request(300));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(entities::ErrRequestTimeout)) << none.error().Text();
}

// Before Init there is no connection: operations fail instead of crashing.
TEST(ClusterComm, OperationsBeforeInit) {
  auto svc = std::make_shared<Service>(nullptr);
  // The key is valid, so the call gets past the key lookup and fails on the absent connection.
  EXPECT_TRUE(svc->PublishEvents(base::Context::Background(), "snapshots", pb::Event{}).Is(
      entities::ErrConnectionNotAvailable));
  EXPECT_FALSE(svc->SendRequest(base::Context::Background(), "requests", pb::Request{}));
  // Without a pipe the connection cannot be made.
  EXPECT_EQ(svc->Init(base::Context::Background()).Text(), "no memory pipe exist");
}

// What a shell command prints, and its status.
std::string Output(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // The status is left as the caller set it when the command cannot be started.
  if (!p) return "popen failed";
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// A plain client of the message server's loopback port.
class RawConn {
 public:
  explicit RawConn(const std::string& addr) {
    auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Bounds each receive to ten seconds, so a silent server fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The first failure sticks and turns later sends into no-ops. MSG_NOSIGNAL keeps a closed peer
  // from killing the process with SIGPIPE.
  void Send(const std::string& s) { ok_ = ok_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
  // Returns one line without its CRLF and leaves what follows in buf_ for the next call. An empty
  // result also stands for a closed or timed-out connection.
  std::string Line() {
    while (buf_.find("\r\n") == std::string::npos && fill()) {
    }
    auto p = buf_.find("\r\n");
    if (p == std::string::npos) return "";
    std::string l = buf_.substr(0, p);
    buf_.erase(0, p + 2);
    return l;
  }
  // The payload is followed by CRLF: for n = 5 it waits for 7 bytes, returns 5 and drops all 7.
  std::string Bytes(size_t n) {
    while (buf_.size() < n + 2 && fill()) {
    }
    if (buf_.size() < n + 2) return "";
    std::string b = buf_.substr(0, n);
    buf_.erase(0, n + 2);
    return b;
  }

 private:
  // Adds one chunk of up to 4096 bytes; false means closed, failed or timed out, which ends the
  // loops of both readers.
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, n);
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// Decodes the payload with protoc, a reader independent of this program's own encoder, so an error
// made alike in encoding and decoding would show.
TEST(ClusterComm, RawClientWithTheTokenReadsTheSnapshotEvent) {
  if (std::system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
  Fixture f;
  REQUIRE_FIXTURE(f);
  RawConn raw(f.brokers.Address());
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.Line().rfind("INFO ", 0), 0u);
  // PING goes last so that its PONG shows the subscription was handled first; otherwise the event
  // could be published before anyone listens.
  raw.Send("CONNECT {\"verbose\":false,\"auth_token\":\"" + f.brokers.Token() +
           "\"}\r\nSUB _EVENTS_.torvan.cluster.internal.events.snapshots 1\r\nPING\r\n");
  std::string l;
  while ((l = raw.Line()) != "PONG") ASSERT_FALSE(l.empty() || l.rfind("-ERR", 0) == 0) << l;

  pb::Event ev;
  ev.EventID = "ev-1";
  ev.Body = "cluster map";
  ASSERT_FALSE(f.svc->PublishEvents(f.ctx, "snapshots", ev));
  std::string msg = raw.Line();
  ASSERT_EQ(msg.rfind("MSG _EVENTS_.torvan.cluster.internal.events.snapshots 1 ", 0), 0u) << msg;
  // The last field of the MSG line is the payload size: a line ending in " 42" means 42 bytes
  // follow.
  std::string payload = raw.Bytes(std::stoul(msg.substr(msg.rfind(' ') + 1)));

  // The process number keeps test runs going on at the same time from sharing one file.
  auto tmp = std::filesystem::temp_directory_path() / ("cluster-comm-event-" + std::to_string(::getpid()));
  // The unnamed stream closes at the end of this statement, so the data is written out before
  // protoc reads it.
  std::ofstream(tmp, std::ios::binary) << payload;
  std::filesystem::path proto(TORVAN_PROTO_FILE);
  std::string cmd = "protoc -I '" + proto.parent_path().string() + "' --decode=torvan.Event '" +
                    proto.filename().string() + "' < '" + tmp.string() + "' 2>&1";
  int st = 0;
  std::string out = Output(cmd, &st);
  // Removed before the checks, so a failing one leaves no file behind.
  std::filesystem::remove(tmp);
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("EventID: \"ev-1\""), std::string::npos) << out;
  // The event was published without a client identifier or channel, so both values here come from
  // PublishEvents.
  EXPECT_NE(out.find("ClientID: \"" + ClientID() + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("Channel: \"torvan.cluster.internal.events.snapshots\""), std::string::npos) << out;
  EXPECT_NE(out.find("Body: \"cluster map\""), std::string::npos) << out;
}

// With the message server's interest check, the node's own subscription to
// the snapshot channel is no listener; another client's is, while it lasts.
TEST(ClusterComm, OtherListenersAreThoseBesidesTheNodesOwnSubscription) {
  // The fixture is not used because it calls Init itself, and the interest check must be set
  // before that.
  at::Brokers brokers{{.streaming = false}};
  ASSERT_TRUE(brokers.ok) << brokers.err;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto svc = std::make_shared<Service>(brokers.cfg);
  EXPECT_TRUE(svc->HasOtherListeners("snapshots"));  // not connected: assumed
  auto server = brokers.MessageServer();
  svc->SetInterestCheck(
      [server](uint64_t cid, std::string_view subject) { return server->HasInterestBesides(cid, subject); });
  ASSERT_FALSE(svc->Init(ctx));
  // The service has subscribed to this very channel, so false shows that its own connection is
  // left out.
  EXPECT_FALSE(svc->HasOtherListeners("snapshots"));
  EXPECT_TRUE(svc->HasOtherListeners("no such key"));
  {
    RawConn raw(brokers.Address());
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw.Line().rfind("INFO ", 0), 0u);
    // A wildcard subscription, to show that interest is found by subject matching and not only by
    // an equal name.
    raw.Send("CONNECT {\"verbose\":false,\"auth_token\":\"" + brokers.Token() +
             "\"}\r\nSUB _EVENTS_.torvan.cluster.> 1\r\nPING\r\n");
    std::string l;
    while ((l = raw.Line()) != "PONG") ASSERT_FALSE(l.empty() || l.rfind("-ERR", 0) == 0) << l;
    EXPECT_TRUE(svc->HasOtherListeners("snapshots"));
  }
  // The closed connection's subscription goes with it, soon after.
  auto until = base::DeadlineIn(std::chrono::seconds(10));
  // The server notices the closed socket in its own time, so this asks every 5 ms for up to ten
  // seconds.
  while (svc->HasOtherListeners("snapshots") && base::Now() < until)
    base::SleepFor(std::chrono::milliseconds(5));
  EXPECT_FALSE(svc->HasOtherListeners("snapshots"));
  svc->Close();
  cancel();
}

// Prints the identifier when asked to (the run below in a UTS namespace).
TEST(ClusterComm, PrintIdentifier) {
  if (!std::getenv("TORVAN_PRINT_CLUSTER_ID")) GTEST_SKIP() << "only inside the host-name run";
  // The "ID=" mark lets the parent test find the line among the test runner's own output.
  std::printf("ID=%s\n", ClientID().c_str());
}

TEST(ClusterComm, IdentifierOnAHostNamedWithADigit) {
  // The test starts its own binary again, because the identifier is fixed at process start and
  // cannot follow a later host-name change.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The new UTS namespace confines the name change to the child; exec then starts the test binary
  // with that name already in place.
  std::string cmd = "TORVAN_PRINT_CLUSTER_ID=1 unshare --uts sh -c 'hostname 4worker && exec \"" + self +
                    "\" --gtest_filter=ClusterComm.PrintIdentifier' 2>&1";
  int st = 0;
  std::string out = Output(cmd, &st);
  // Skips only when the child failed without printing an identifier; once one was printed, it is
  // checked.
  if (st != 0 && out.find("ID=") == std::string::npos) GTEST_SKIP() << "no UTS namespace here: " << out;
  // The name "4worker" starts with a digit and is expected as "docker-4worker"; the closing
  // newline makes sure nothing follows it.
  EXPECT_NE(out.find("ID=cluster-comm-internal-client-docker-4worker\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace torvan::services::cluster_comm_internal
