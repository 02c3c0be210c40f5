/*
 * Checks client connections from both ends: raw peers exchange protocol text with a small
 * in-process server, while the tests read that server's logs, counters and client objects. The E2E
 * cases run over TCP and over an in-memory pipe, and they use PING and PONG as a fence, since a
 * PONG shows that the commands sent before it were handled. Other tests build a Client directly on
 * a scripted transport, to force write stalls and close races that a real socket would not produce
 * on demand. The last ones call plain helper functions.
 */
#include "broker/server/vuzivo/server/client.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "broker/server/vuzivo/server/client_testing.h"

namespace torvan::broker::server::vuzivo::server {
namespace {

using namespace testing;

// Counts "MSG <subject> <sid> " lines per sid in a received stream.
std::map<std::string, int> countBySid(const std::string& s) {
  std::map<std::string, int> out;
  // The blank after the second group makes sure a whole sid is captured. "MSG foo 1 bar 5" counts
  // for sid "1", and the reply subject is not looked at.
  static const std::regex re("MSG [^ ]+ ([^ ]+) ");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]]++;
  return out;
}

class E2E : public ::testing::TestWithParam<Transport> {
 protected:
  // Options are set before Start, so the first accepted connection already sees them. Two minutes
  // between PINGs keeps the server's own PINGs out of the streams that are compared byte for byte.
  void SetUp() override {
    srv.opts.PingInterval = std::chrono::minutes(2);
    srv.Start();
  }
  // Returns a peer that is already logged in, because Connect waits for the PONG. The result is
  // null when dialing fails.
  std::unique_ptr<Peer> connect(std::string_view json = R"({"verbose":false})") {
    auto p = Dial(srv, GetParam());
    if (p) p->Connect(json);
    return p;
  }
  // Belongs to the fixture, so it outlives the peers a test holds as locals; its destructor closes
  // the connections that are left.
  FakeServer srv;
};

TEST_P(E2E, InfoFirstAndMsgLinesByteExact) {
  auto p = Dial(srv, GetParam());
  ASSERT_TRUE(p);
  std::string info = p->ReadUntil("\r\n");
  EXPECT_EQ(info.rfind("INFO {", 0), 0u) << info;
  EXPECT_NE(info.find("\"client_id\":"), std::string::npos);
  EXPECT_NE(info.find("\"max_payload\":"), std::string::npos);
  // The INFO line has a blank between the closing brace and the line end, and that blank is part
  // of the expected bytes.
  EXPECT_EQ(info.substr(info.size() - 4), "} \r\n");
  p->Send("CONNECT {\"verbose\":false}\r\nSUB foo 1\r\nPUB foo 5\r\nhello\r\nPUB foo bar 5\r\nhello\r\nPING\r\n");
  // The second PUB names "bar" as its reply subject, which shows up between the sid and the size.
  // Comparing everything up to the PONG also catches surplus output.
  EXPECT_EQ(p->ReadUntil("PONG\r\n"), "MSG foo 1 5\r\nhello\r\nMSG foo 1 bar 5\r\nhello\r\nPONG\r\n");
}

// A group of 20 members is larger than the pick keeps on the stack.
TEST_P(E2E, PlainSubscribersAndOneQueueMemberEach) {
  auto pub = connect();
  for (int members : {3, 20}) {
    SCOPED_TRACE(members);
    // Each round has its own subject, foo3 and then foo20, so subscriptions of the first round
    // that are still being torn down cannot take messages of the second.
    const std::string subject = "foo" + std::to_string(members);
    std::vector<std::unique_ptr<Peer>> plain, queue;
    for (int i = 0; i < 2; ++i) {
      plain.push_back(connect());
      plain.back()->Send("SUB " + subject + " " + std::to_string(i) + "\r\nPING\r\n");
      // Waiting for the PONG ensures the subscription is in place before anything is published.
      ASSERT_TRUE(plain.back()->Expect("PONG\r\n"));
    }
    for (int i = 0; i < members; ++i) {
      queue.push_back(connect());
      // Queue sids start at 10, apart from the plain subscribers' 0 and 1.
      queue.back()->Send("SUB " + subject + " q " + std::to_string(10 + i) + "\r\nPING\r\n");
      ASSERT_TRUE(queue.back()->Expect("PONG\r\n"));
    }
    // With 20 members, 300 messages give 15 each on average, so under an even random pick a member
    // left with none is very unlikely.
    const int n = 300;
    std::string batch;
    for (int i = 0; i < n; ++i) batch += "PUB " + subject + " 2\r\nhi\r\n";
    pub->Send(batch + "PING\r\n");
    ASSERT_TRUE(pub->Expect("PONG\r\n"));
    for (auto& p : plain) {
      // The publisher's PONG has shown that the whole batch was processed; this PING puts a PONG
      // behind the messages already queued here, which marks the end of the stream to count.
      p->Send("PING\r\n");
      std::string got = p->ReadUntil("PONG\r\n");
      auto c = countBySid(got);
      EXPECT_EQ(c.size(), 1u);
      EXPECT_EQ(c.begin()->second, n);
    }
    int total = 0;
    for (auto& q : queue) {
      q->Send("PING\r\n");
      auto c = countBySid(q->ReadUntil("PONG\r\n"));
      ASSERT_EQ(c.size(), 1u) << "every member is chosen over many messages";
      EXPECT_GT(c.begin()->second, 0);
      total += c.begin()->second;
    }
    // A sum of exactly 300 means that each message went to one member of the group: a duplicate
    // would raise it and a loss would lower it.
    EXPECT_EQ(total, n);
  }
}

TEST_P(E2E, WildcardsAndAutoUnsubscribe) {
  auto sub = connect();
  // UNSUB 5 2 does not end the subscription at once but sets a maximum of two messages for sid 5.
  sub->Send("SUB foo.* 1\r\nSUB foo.> 2\r\nSUB > 3\r\nSUB foo.bar 4\r\nSUB lim 5\r\nUNSUB 5 2\r\nPING\r\n");
  ASSERT_TRUE(sub->Expect("PONG\r\n"));
  auto pub = connect();
  // "foo.bar" matches sids 1 to 4. "foo.bar.baz" has a token too many for foo.* and "foo" has one
  // too few for foo.>, so the latter reaches sid 3 alone.
  pub->Send("PUB foo.bar 0\r\n\r\nPUB foo.bar.baz 0\r\n\r\nPUB foo 0\r\n\r\n");
  for (int i = 0; i < 5; ++i) pub->Send("PUB lim 1\r\nx\r\n");
  pub->Send("PING\r\n");
  ASSERT_TRUE(pub->Expect("PONG\r\n"));
  sub->Send("PING\r\n");
  std::string got = sub->ReadUntil("PONG\r\n");
  auto has = [&](const std::string& line) { return got.find(line) != std::string::npos; };
  for (auto l : {"MSG foo.bar 1 0", "MSG foo.bar 2 0", "MSG foo.bar 3 0", "MSG foo.bar 4 0",
                 "MSG foo.bar.baz 2 0", "MSG foo.bar.baz 3 0", "MSG foo 3 0"})
    EXPECT_TRUE(has(l)) << l << " in " << got;
  for (auto l : {"MSG foo.bar.baz 1 ", "MSG foo 1 ", "MSG foo 2 "}) EXPECT_FALSE(has(l)) << l;
  // Five messages go out on "lim" and two of them arrive under sid 5. The subscription to ">" gets
  // them too, but under sid 3, so they do not disturb this count.
  EXPECT_EQ(countBySid(got)["5"], 2);
}

TEST_P(E2E, EchoOffAndVerbose) {
  auto a = Dial(srv, GetParam());
  ASSERT_TRUE(a->Expect("\r\n"));
  a->Send("CONNECT {\"echo\":false}\r\n");  // verbose starts true
  EXPECT_TRUE(a->Expect("+OK\r\n"));
  a->Send("SUB foo 1\r\n");
  EXPECT_TRUE(a->Expect("+OK\r\n"));
  auto b = connect();
  b->Send("SUB foo 1\r\nPING\r\n");
  ASSERT_TRUE(b->Expect("PONG\r\n"));
  a->Send("PUB foo 2\r\nhi\r\nPUB nobody 0\r\n\r\nPING\r\n");
  // The two +OK lines answer the two PUBs, and a publish without subscribers is acknowledged as
  // well. A MSG between them would mean that echo was still on.
  EXPECT_EQ(a->ReadUntil("PONG\r\n"), "+OK\r\n+OK\r\nPONG\r\n");  // no own message
  EXPECT_TRUE(b->Expect("MSG foo 1 2\r\nhi\r\n"));
  // The pending-flush count of a verbose connection comes back to zero.
  // (The read task may still be finishing its flush pass.)
  for (auto& c : srv.Clients()) {
    // Starting at -1 forces at least one real read. The loop then polls for about a second at
    // most, and the inner block drops the lock before sleeping so that the read task can get on.
    int fsp = -1;
    for (int i = 0; i < 100 && fsp != 0; ++i) {
      {
        std::lock_guard lk(c->mu);
        fsp = c->out.fsp;
      }
      if (fsp != 0) base::SleepFor(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(fsp, 0);
  }
}

TEST_P(E2E, PermissionViolations) {
  // The hook runs when the server checks the login, so it must be set before connect(). It takes
  // c->mu itself, around setPermissions.
  srv.auth = [](Client* c) {
    Permissions p;
    p.Publish = std::make_shared<SubjectPermission>();
    p.Publish->Allow = std::vector<std::string>{"foo.*"};
    p.Publish->Deny = std::vector<std::string>{"foo.bar"};
    p.Subscribe = std::make_shared<SubjectPermission>();
    // An entry of two words is a subject with a queue name: "orders workers" permits that queue
    // alone, so a plain SUB on orders is refused, as is the queue "others". Blank entries and the
    // one with three words are there to be skipped.
    p.Subscribe->Allow = std::vector<std::string>{"orders workers", "foo.>", "", "   ", "x y z"};
    std::lock_guard lk(c->mu);
    c->setPermissions(&p);
    return true;
  };
  auto c = connect(R"({"verbose":false,"user":"u1"})");
  // "foo.baz" is within foo.* and not denied, so the refusal of the fourth PUB comes from its
  // reply subject. SUB orders workers 4 is allowed and therefore adds no line to the expected
  // errors.
  c->Send("PUB foo.bar 0\r\n\r\nPUB bar 0\r\n\r\nPUB _GR_.abc 0\r\n\r\nPUB foo.baz _R_.x 0\r\n\r\n"
          "SUB secret 1\r\nSUB orders others 2\r\nSUB orders 3\r\nSUB orders workers 4\r\nPING\r\n");
  std::string got = c->ReadUntil("PONG\r\n");
  EXPECT_EQ(got,
            "-ERR 'Permissions Violation for Publish to \"foo.bar\"'\r\n"
            "-ERR 'Permissions Violation for Publish to \"bar\"'\r\n"
            "-ERR 'Permissions Violation for Publish to \"_GR_.abc\"'\r\n"
            "-ERR 'Permissions Violation for Publish with Reply of \"_R_.x\"'\r\n"
            "-ERR 'Permissions Violation for Subscription to \"secret\"'\r\n"
            "-ERR 'Permissions Violation for Subscription to \"orders\" using queue \"others\"'\r\n"
            "-ERR 'Permissions Violation for Subscription to \"orders\"'\r\n"
            "PONG\r\n");
  EXPECT_TRUE(srv.HasLog("Publish Violation - User \"u1\", Subject \"foo.bar\""));
  EXPECT_TRUE(srv.HasLog("Subscription Violation - User \"u1\", Subject \"orders\", Queue: \"others\", SID 2"));
  EXPECT_TRUE(srv.HasLog("invalid subject-queue"));  // blank entries skipped with a log line
  EXPECT_TRUE(srv.HasLog("invalid subject-queue \"x y z\""));
  // The connection stays usable.
  c->Send("SUB foo.x 9\r\nPUB foo.x 1\r\nz\r\nPING\r\n");
  // "foo.x" falls under foo.* for publishing and under foo.> for subscribing, so the round trip
  // succeeds after seven refusals on the same connection.
  EXPECT_EQ(c->ReadUntil("PONG\r\n"), "MSG foo.x 9 1\r\nz\r\nPONG\r\n");
}

TEST_P(E2E, StaleConnectionClosed) {
  // Changing the options after Start still works because the server hands out a fresh copy on
  // request, and the connection is dialed after the change.
  srv.opts.PingInterval = std::chrono::milliseconds(100);
  srv.opts.MaxPingsOut = 2;
  auto p = Dial(srv, GetParam());
  ASSERT_TRUE(p->Expect("\r\n"));
  p->Send("CONNECT {\"verbose\":false}\r\n");  // and never answer a PING
  EXPECT_TRUE(p->Expect("PING\r\n"));
  EXPECT_TRUE(p->Expect("-ERR 'Stale Connection'\r\n", std::chrono::seconds(10)));
  EXPECT_TRUE(p->WaitClosed());
  EXPECT_TRUE(srv.HasLog("Client connection closed: Stale Connection"));
}

TEST_P(E2E, AccountLimitRefusalLeavesCountersUnchanged) {
  auto a = srv.AddAccount("A");
  a->maxConns = 1;
  auto first = connect(R"({"verbose":false,"account":"A"})");
  EXPECT_EQ(a->NumClients(), 1u);
  // Taken once the first client has moved to account A, as the baseline for the refused second
  // one.
  int active = srv.activeAccounts.load();
  auto second = Dial(srv, GetParam());
  ASSERT_TRUE(second->Expect("\r\n"));
  second->Send("CONNECT {\"verbose\":false,\"account\":\"A\"}\r\n");
  EXPECT_TRUE(second->Expect("-ERR 'maximum account active connections exceeded'\r\n"));
  EXPECT_TRUE(second->WaitClosed());
  // Leaves time for a late counter change from the teardown to appear before the numbers are
  // compared.
  base::SleepFor(std::chrono::milliseconds(100));
  EXPECT_EQ(a->NumClients(), 1u);
  EXPECT_EQ(srv.activeAccounts.load(), active);  // it left $G and joined nothing
  second.reset();
  first.reset();
  // Dropping a Peer closes its socket, and the server notices in a task of its own; hence the
  // polling, for about two seconds at most.
  for (int i = 0; i < 100 && a->NumClients() != 0; ++i) base::SleepFor(std::chrono::milliseconds(20));
  EXPECT_EQ(a->NumClients(), 0u);
  auto missing = Dial(srv, GetParam());
  ASSERT_TRUE(missing->Expect("\r\n"));
  missing->Send("CONNECT {\"verbose\":false,\"account\":\"nope\"}\r\n");
  EXPECT_TRUE(missing->Expect("-ERR 'account missing'\r\n"));
  EXPECT_TRUE(missing->WaitClosed());
}

TEST_P(E2E, TeardownRemovesSubscriptions) {
  auto c = connect();
  // UNSUB 3 5 leaves sid 3 in place until five messages have come. None is sent, so three
  // subscriptions are counted, and teardown has to remove a plain one, a queue one and one with a
  // pending maximum.
  c->Send("SUB a 1\r\nSUB b q 2\r\nSUB c 3\r\nUNSUB 3 5\r\nPING\r\n");
  ASSERT_TRUE(c->Expect("PONG\r\n"));
  auto* sl = srv.GlobalAccount()->AccountSublist();
  EXPECT_EQ(sl->Count(), 3u);
  c.reset();
  for (int i = 0; i < 100 && sl->Count() != 0; ++i) base::SleepFor(std::chrono::milliseconds(20));
  EXPECT_EQ(sl->Count(), 0u);
}

// A subscriber that reads nothing: over TCP it ends as a slow consumer while
// the publisher goes on; over a pipe (two chunks of room) a write deadline is
// a write error and no slow consumer is counted.
TEST(ClientTest, NonReadingSubscriber) {
  for (auto t : {Transport::kTCP, Transport::kPipe}) {
    // Declared ahead of the client and the peers, so it is destroyed after them; the client was
    // given a raw pointer to it.
    FakeServer srv;
    srv.opts.MaxPending = 1 << 20;
    srv.opts.WriteDeadline = std::chrono::milliseconds(500);
    srv.Start();
    ClientPtr subc;
    std::unique_ptr<Peer> sub;
    if (t == Transport::kPipe) {
      // Built by hand instead of through the accept loop, which sets the room to two chunks and
      // gives the test the server-side client directly.
      auto pc = torvan::broker::pkg::pipe::NewPipeConns(2);
      subc = srv.CreateClient(pc.Conn1());
      sub = std::make_unique<Peer>(pc.Conn2());
      sub->Connect();
    } else {
      sub = Dial(srv, t);
      sub->Connect();
      // Only one client is connected so far, so the front entry is the subscriber. CreateClient
      // stores it before its read loop starts, hence the PONG seen by Connect proves that it is in
      // the map.
      subc = srv.Clients().front();
    }
    sub->Send("SUB big 1\r\nPING\r\n");
    ASSERT_TRUE(sub->Expect("PONG\r\n"));
    auto pub = Dial(srv, Transport::kTCP);
    pub->Connect();
    std::string one = "PUB big 8192\r\n" + std::string(8192, 'p') + "\r\n";
    std::string batch;
    // One batch is 64 messages of 8 KiB, or 512 KiB, so 192 batches make 96 MiB and 8 make 4 MiB.
    // The loop below stops early once the subscriber has been closed.
    for (int i = 0; i < 64; ++i) batch += one;
    const int batches = t == Transport::kTCP ? 192 : 8;  // 96 MiB beats the socket buffers
    for (int i = 0; i < batches && subc->closeReason() == 0; ++i) pub->Send(batch);
    pub->Send("PING\r\n");
    EXPECT_TRUE(pub->Expect("PONG\r\n", std::chrono::seconds(60)));
    for (int i = 0; i < 100 && subc->closeReason() == 0; ++i) base::SleepFor(std::chrono::milliseconds(50));
    if (t == Transport::kTCP) {
      // The pending-bytes limit and the write deadline race each other over TCP, so either reason
      // is accepted.
      EXPECT_TRUE(subc->closeReason() == SlowConsumerPendingBytes ||
                  subc->closeReason() == SlowConsumerWriteDeadline)
          << subc->closeReason();
      EXPECT_GE(srv.Stats().slowConsumers.load(), 1);
      EXPECT_TRUE(srv.HasLog("Slow Consumer Detected"));
    } else {
      EXPECT_EQ(subc->closeReason(), WriteError);
      EXPECT_EQ(srv.Stats().slowConsumers.load(), 0);
      EXPECT_TRUE(srv.HasLog("Error flushing: timeout"));
    }
    pub->Send("PUB other 0\r\n\r\nPING\r\n");
    EXPECT_TRUE(pub->Expect("PONG\r\n"));
  }
}

TEST_P(E2E, PermissionReloadRemovesDeniedSubscriptions) {
  auto c = connect(R"({"verbose":false,"user":"u2"})");
  c->Send("SUB foo.bar 1\r\nSUB foo.baz g 2\r\nPING\r\n");
  ASSERT_TRUE(c->Expect("PONG\r\n"));
  // The peer just logged in is the sole client, so this is its server side.
  auto sc = srv.Clients().front();
  {
    Permissions p;
    p.Subscribe = std::make_shared<SubjectPermission>();
    p.Subscribe->Deny = std::vector<std::string>{"foo.bar"};
    std::lock_guard lk(sc->mu);
    sc->setPermissions(&p);
  }
  // New permissions do not touch subscriptions already made; this call checks them again. It comes
  // after the block, so c->mu has been released by then.
  sc->processSubsOnConfigReload({});
  EXPECT_TRUE(c->Expect("-ERR 'Permissions Violation for Subscription to \"foo.bar\" (sid \"1\")'\r\n"));
  EXPECT_TRUE(srv.HasLog("Removed sub \"foo.bar\" (sid \"1\") for User \"u2\" - not authorized"));
  EXPECT_EQ(srv.GlobalAccount()->AccountSublist()->Count(), 1u);  // the queue subscription survives
  c->Send("PING\r\n");
  EXPECT_TRUE(c->Expect("PONG\r\n"));  // still connected
}

// Runs each TEST_P of the fixture once per transport, with "TCP" or "Pipe" as the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Transports, E2E, ::testing::Values(Transport::kTCP, Transport::kPipe),
                         TransportName);

// A transport whose writes report no progress and no error.
class StuckConn : public base::net::Conn {
 public:
  base::net::IoResult Read(std::span<char>) override { return {0, base::ErrEOF}; }
  // Zero bytes without an error gives the caller neither progress nor a failure to react to, so
  // the connection has to end the attempt itself.
  base::net::IoResult Write(std::string_view) override { return {0, {}}; }
  base::net::IoResult Writev(std::span<const std::string_view>) override { return {0, {}}; }
  base::Error Close() override { return {}; }
  base::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Error SetDeadline(base::Deadline) override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
};

TEST(ClientTest, ZeroByteWriteClosesWithWriteError) {
  FakeServer srv;
  srv.opts.WriteDeadline = std::chrono::milliseconds(100);
  auto c = std::make_shared<Client>(&srv, std::make_shared<StuckConn>(), CLIENT);
  // The lock is held from initClient on and handed to flushOutbound as a unique_lock. It is
  // released further down so that the teardown task can take it.
  std::unique_lock lk(c->mu);
  c->initClient();
  c->queueOutbound("PING\r\n");
  EXPECT_TRUE(c->flushOutbound(lk));
  EXPECT_EQ(c->closeReason(), WriteError);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->port, 2);
  // Host and port come from the transport's RemoteAddr, and the id is 1 because a fresh server
  // counts up from zero.
  EXPECT_EQ(c->String(), "127.0.0.1:2 - cid:1");
  lk.unlock();
  for (int i = 0; i < 200; ++i) {  // teardown runs in a task of its own
    {
      std::lock_guard g(c->mu);
      if (!c->nc) break;
    }
    base::SleepFor(std::chrono::milliseconds(5));
  }
  base::SleepFor(std::chrono::milliseconds(20));
}

// A transport whose first write waits for `release`; a write after Close
// fails, as on a socket.
class GateConn : public base::net::Conn {
 public:
  // Room for one item lets either side signal before the other is waiting, so TrySend does not
  // lose the signal.
  base::Chan<base::Unit> entered = base::MakeChan<base::Unit>(1);
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>(1);
  base::Mutex mu;
  std::string written;
  bool closed = false;

  base::net::IoResult Read(std::span<char>) override { return {0, base::ErrEOF}; }
  base::net::IoResult Write(std::string_view s) override { return Writev(std::span<const std::string_view>(&s, 1)); }
  base::net::IoResult Writev(std::span<const std::string_view> bufs) override {
    // The exchange yields true once, so the first write alone stops at the gate and later ones go
    // straight through.
    if (first_.exchange(false)) {
      (void)entered.TrySend(base::Unit{});
      (void)release.Recv();
    }
    // Taken after the gate, so Close can run while the write is held there. If the transport is
    // closed too early, the write then fails and its bytes are absent from `written`.
    std::lock_guard g(mu);
    if (closed) return {0, base::net::ErrClosed};
    size_t n = 0;
    for (auto b : bufs) {
      written += b;
      n += b.size();
    }
    return {n, {}};
  }
  base::Error Close() override {
    std::lock_guard g(mu);
    closed = true;
    return {};
  }
  base::net::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  base::net::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Error SetDeadline(base::Deadline) override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  std::atomic<bool> first_{true};
};

// A close while another task writes the connection's data in place waits
// for that write, then sends what was queued behind it (an error line) before
// the transport closes.
TEST(ClientTest, CloseDuringAnInPlaceFlushKeepsTheQueuedError) {
  FakeServer srv;
  auto conn = std::make_shared<GateConn>();
  auto c = std::make_shared<Client>(&srv, conn, CLIENT);
  {
    std::lock_guard lk(c->mu);
    c->initClient();
    c->queueOutbound("MSG a 1 0\r\n\r\n");
  }
  base::WaitGroup wg;
  wg.Add(2);
  base::Go([&] {
    std::unique_lock lk(c->mu);
    c->flushOutbound(lk);
    wg.Done();
  });
  // Proves that the first task is inside the transport's write before the second one starts to
  // close.
  ASSERT_TRUE(conn->entered.Recv().has_value());
  base::Go([&] {
    c->sendErr("boom");
    c->closeConnection(ProtocolViolation);
    wg.Done();
  });
  base::SleepFor(std::chrono::milliseconds(30));  // the close has begun by now
  (void)conn->release.TrySend(base::Unit{});
  wg.Wait();
  std::lock_guard g(conn->mu);
  // The order matters: the message in flight comes first, then the error line queued behind it.
  EXPECT_EQ(conn->written, "MSG a 1 0\r\n\r\n-ERR 'boom'\r\n");
  EXPECT_TRUE(conn->closed);
}

TEST(ClientTest, StallWaitWindow) {
  FakeServer srv;
  struct Case {
    int64_t mp, pb;
    base::Duration least;
  };
  // The limit of 10 bytes has no tenth of its half: it still waits within 100 ms to 1 s.
  for (auto tc : std::vector<Case>{{1000, 400, 100ms}, {1000, 600, 300ms}, {10, 8, 100ms}}) {
    auto r = std::make_shared<Client>(&srv, std::make_shared<StuckConn>(), CLIENT);
    auto p = std::make_shared<Client>(&srv, std::make_shared<StuckConn>(), CLIENT);
    std::unique_lock lk(r->mu);
    r->out.mp = tc.mp;
    r->out.pb = tc.pb;
    // Nothing is sent on this channel and it is not closed, so the wait has to run out its time.
    r->out.stc = base::MakeChan<base::Unit>(0);
    r->out.hasStc = true;
    auto st = base::Now();
    r->stalledWait(p.get(), lk);
    auto took = base::Now() - st;
    EXPECT_GE(took, tc.least) << tc.mp << "/" << tc.pb;
    EXPECT_LT(took, tc.least + 1s);
  }
}

TEST(ClientTest, SecretsRedactedInTraces) {
  struct Case {
    std::string in, want;
  };
  // The third case has an escaped quote inside a value, where stopping at the first quote would
  // leave the rest of the secret in the trace, and a repeated key with a blank before its colon.
  std::vector<Case> cases = {
      {R"({"user":"u","pass":"p1","verbose":false})", R"({"user":"u","pass":"[REDACTED]","verbose":false})"},
      {R"({"auth_token":"t","jwt":"eyJ.x","sig":"s","nkey":"UABC"})",
       R"({"auth_token":"[REDACTED]","jwt":"[REDACTED]","sig":"[REDACTED]","nkey":"[REDACTED]"})"},
      {R"({"pass":"a\"b","x":1,"pass" : "again"})", R"({"pass":"[REDACTED]","x":1,"pass" : "[REDACTED]"})"},
      {R"({"name":"plain"})", R"({"name":"plain"})"},
  };
  for (auto& tc : cases) EXPECT_EQ(removeSecretsFromTrace(tc.in), tc.want) << tc.in;
}

TEST(ClientTest, SizesAndClosedStates) {
  EXPECT_EQ(parseSize("0"), 0);
  EXPECT_EQ(parseSize("9223372036854775807"), INT64_MAX);
  // The fourth entry is one above the largest int64. The last has the value 1 but 20 digits, one
  // more than that largest number, and is refused as well.
  for (auto bad : {"", "-1", "5a", "9223372036854775808", "00000000000000000001"})
    EXPECT_EQ(parseSize(bad), -1) << bad;
  EXPECT_EQ(ClosedStateString(21), std::string("Server Shutdown"));
  EXPECT_EQ(ClosedStateString(99), std::string("Unknown State"));
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
