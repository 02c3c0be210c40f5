// The connection against scripted peers over the in-memory pipe: handshake,
// CONNECT bytes, the outbound writer, flushes and pings, server errors,
// callbacks, reconnection and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/fake_server_testing.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {

class ConnTestPeer {
 public:
  static bool hasPingTimer(Conn& c) {
    std::lock_guard l(c.mu);
    return static_cast<bool>(c.ptmr);
  }
  static size_t pongEntries(Conn& c) {
    std::lock_guard l(c.pongMu);
    return c.pongs.size();
  }
};

namespace {

using namespace testing;
using P = ConnTestPeer;

Options pipeOpts(const FakeServer& fs) {
  Options o;
  o.Url = "rivu://127.0.0.1:4222";
  o.CustomDialer = fs.Dialer();
  return o;
}

// Callbacks recorded in order.
struct Events {
  base::Mutex mu;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard l(mu);
    list.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return list;
  }
  size_t count(const std::string& s) {
    auto v = get();
    return std::count(v.begin(), v.end(), s);
  }
};

TEST(Conn, ZeroedOptionsWithOnlyADialerConnect) {
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  Options o;
  o.CustomDialer = fs.Dialer();
  auto nc = Connect(o);
  ASSERT_TRUE(nc) << nc.error().Text();
  auto& c = **nc;
  EXPECT_EQ(c.Status(), Status::CONNECTED);
  Options got = c.GetOpts();
  EXPECT_EQ(got.MaxPingsOut, 2);
  EXPECT_EQ(got.SubChanLen, 65536);
  EXPECT_EQ(got.ReconnectBufSize, 8388608);
  EXPECT_EQ(got.Timeout, std::chrono::seconds(2));
  EXPECT_FALSE(got.AllowReconnect);
  EXPECT_TRUE(got.AsyncErrorCB);
  EXPECT_FALSE(P::hasPingTimer(c));
  EXPECT_EQ(c.ConnectedServerId(), "SRV");
  EXPECT_EQ(c.ConnectedServerName(), "fake");
  EXPECT_EQ(c.ConnectedServerVersion(), "2.10.4");
  EXPECT_EQ(c.ConnectedUrl(), "rivu://127.0.0.1:4222");
  EXPECT_EQ(c.ConnectedAddr(), "pipe");
  EXPECT_TRUE(c.serverMinVersion(2, 10, 0));
  EXPECT_FALSE(c.serverMinVersion(2, 11, 0));
  EXPECT_FALSE(c.Flush());
  c.Close();
  EXPECT_EQ(c.Status(), Status::CLOSED);
  EXPECT_EQ(c.ConnectedUrl(), "");
  // -1 survives the fill of zero fields.
  Options neg;
  neg.CustomDialer = fs.Dialer();
  neg.ReconnectBufSize = -1;
  neg.MaxReconnect = -1;
  auto n2 = Connect(neg);
  ASSERT_TRUE(n2);
  EXPECT_EQ((*n2)->GetOpts().ReconnectBufSize, -1);
  EXPECT_EQ((*n2)->GetOpts().MaxReconnect, -1);
  (*n2)->Close();
}

TEST(Conn, ConnectionsSharingOptionsKeepTheirOwnHandlers) {
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  std::atomic<int> shared{0}, given{0}, set{0};
  auto o = std::make_shared<Options>();
  o->CustomDialer = fs.Dialer();
  o->ClosedCB = [&](Conn*) { shared++; };
  FillDefaults(*o);
  std::shared_ptr<const Options> rec = o;
  ConnHandlers h;
  h.ClosedCB = [&](Conn*) { given++; };
  auto a = Connect(rec, std::move(h));
  auto b = Connect(rec, {});
  auto c = Connect(rec, {});
  ASSERT_TRUE(a && b && c);
  (*b)->SetClosedHandler([&](Conn*) { set++; });
  EXPECT_TRUE((*b)->GetOpts().ClosedCB);
  EXPECT_EQ((*b)->GetOpts().Timeout, std::chrono::seconds(2));
  (*a)->Close();
  (*b)->Close();
  (*c)->Close();
  EXPECT_TRUE(Eventually([&] { return given == 1 && set == 1 && shared == 1; }))
      << given << " " << set << " " << shared;
  // The record itself stays as it was given.
  EXPECT_TRUE(o->ClosedCB);
  EXPECT_FALSE(o->Secure);
}

TEST(Conn, SharedOptionsWithoutDefaultsAreNotChanged) {
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  auto o = std::make_shared<Options>();
  o->CustomDialer = fs.Dialer();
  auto nc = Connect(std::shared_ptr<const Options>(o), {});
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_EQ((*nc)->GetOpts().MaxPingsOut, 2);
  EXPECT_TRUE((*nc)->GetOpts().AsyncErrorCB);
  EXPECT_EQ(o->MaxPingsOut, 0);
  EXPECT_FALSE(o->Dialer);
  (*nc)->Close();
}

TEST(Conn, ConnectLineBytes) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::string want;
  } cases[] = {
      {"url credentials win",
       [](Options& o) {
         o.Url = "rivu://url_u:url%2Fp@127.0.0.1:4222";
         o.User = "opt_u";
         o.Password = "opt_p";
         o.Token = "opt_t";
         o.Name = "n1";
       },
       R"(CONNECT {"verbose":false,"pedantic":false,"user":"url_u","pass":"url/p","tls_required":false,"name":"n1","lang":"cpp","version":"1.22.1","protocol":1,"echo":true,"headers":false,"no_responders":false})"
       "\r\n"},
      {"lone url user is a token",
       [](Options& o) {
         o.Url = "rivu://tok@127.0.0.1:4222";
         o.Verbose = true;
         o.Pedantic = true;
         o.NoEcho = true;
       },
       R"(CONNECT {"verbose":true,"pedantic":true,"auth_token":"tok","tls_required":false,"name":"","lang":"cpp","version":"1.22.1","protocol":1,"echo":false,"headers":false,"no_responders":false})"
       "\r\n"},
      {"nkey with its signature",
       [](Options& o) {
         o.Nkey = "UPUBKEY";
         o.SignatureCB = [](std::string_view nonce) -> base::Result<std::string> {
           return std::string("sig:") + std::string(nonce) + "\xff\xfe";
         };
       },
       R"(CONNECT {"verbose":false,"pedantic":false,"nkey":"UPUBKEY","sig":"c2lnOm4wbmNl__4","tls_required":false,"name":"","lang":"cpp","version":"1.22.1","protocol":1,"echo":true,"headers":false,"no_responders":false})"
       "\r\n"},
      {"jwt and token handler",
       [](Options& o) {
         o.UserJWT = [] { return base::Result<std::string>("J.W.T"); };
         o.SignatureCB = [](std::string_view) -> base::Result<std::string> { return std::string("s"); };
         o.TokenHandler = [] { return std::string("dyn"); };
       },
       R"(CONNECT {"verbose":false,"pedantic":false,"jwt":"J.W.T","sig":"cw","auth_token":"dyn","tls_required":false,"name":"","lang":"cpp","version":"1.22.1","protocol":1,"echo":true,"headers":false,"no_responders":false})"
       "\r\n"},
  };
  for (const auto& c : cases) {
    base::Mutex mu;
    std::string seen;
    FakeServer fs([&](Peer& p, int) {
      p.Send("INFO {\"server_id\":\"S\",\"proto\":1,\"nonce\":\"n0nce\",\"max_payload\":100}\r\n");
      std::string l = p.ReadLine();
      {
        std::lock_guard g(mu);
        seen = l;
      }
      p.ReadLine();
      p.Send("+OK\r\nPONG\r\n");
      p.ServeUntilClosed();
    });
    Options o = pipeOpts(fs);
    c.set(o);
    o.Verbose = true;  // the fake answers +OK first
    auto nc = Connect(o);
    ASSERT_TRUE(nc) << c.name << ": " << nc.error().Text();
    std::string want = c.want;
    if (want.find("\"verbose\":false") != std::string::npos) want.replace(want.find("\"verbose\":false"), 15, "\"verbose\":true");
    {
      std::lock_guard g(mu);
      EXPECT_EQ(seen, want) << c.name;
    }
    if (c.name == "url credentials win") {
      EXPECT_EQ((*nc)->ConnectedUrlRedacted(), "rivu://url_u:xxxxx@127.0.0.1:4222");
    }
    if (c.name == "lone url user is a token") {
      EXPECT_EQ((*nc)->ConnectedUrlRedacted(), "rivu://xxxxx@127.0.0.1:4222");
    }
    (*nc)->Close();
  }
}

TEST(Conn, HandshakeTable) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> script;
    std::function<void(Options&)> set;
    std::string err;  // empty: connects
  } cases[] = {
      {"first line not INFO", [](Peer& p) { p.Send("PING\r\n"); }, nullptr,
       "rivu: protocol exception, INFO not received"},
      {"INFO alone is accepted",
       [](Peer& p) {
         p.Handshake("INFO\r\n");
         p.ServeUntilClosed();
       },
       nullptr, ""},
      {"+OK without Verbose",
       [](Peer& p) {
         p.Send(kInfo);
         p.ReadLine();
         p.ReadLine();
         p.Send("+OK\r\nPONG\r\n");
       },
       nullptr, "rivu: expected 'PONG', got '+OK'"},
      {"quoted authorization violation",
       [](Peer& p) {
         p.Send(kInfo);
         p.ReadLine();
         p.ReadLine();
         p.Send("-ERR 'Authorization Violation'\r\n");
       },
       nullptr, "rivu: Authorization Violation"},
      {"no INFO at all", [](Peer& p) { p.ReadLine(3s); }, [](Options& o) { o.Timeout = 200ms; }, "timeout"},
      {"NoEcho without proto",
       [](Peer& p) { p.Send("INFO {\"server_id\":\"S\"}\r\n"); },
       [](Options& o) { o.NoEcho = true; }, "rivu: no echo option not supported by this server"},
      {"nkey without nonce", [](Peer& p) { p.Send(kInfo); },
       [](Options& o) {
         o.Nkey = "UKEY";
         o.SignatureCB = [](std::string_view) -> base::Result<std::string> { return std::string("s"); };
       },
       "rivu: nkeys not supported by the server"},
      {"secure without TLS offered", [](Peer& p) { p.Send(kInfo); }, [](Options& o) { o.Secure = true; },
       "rivu: secure connection not available"},
      {"negative timeout", [](Peer&) {}, [](Options& o) { o.Timeout = -1s; }, "rivu: timeout invalid"},
  };
  for (const auto& c : cases) {
    FakeServer fs([&](Peer& p, int) { c.script(p); });
    Options o = pipeOpts(fs);
    if (c.set) c.set(o);
    auto start = base::Now();
    auto nc = Connect(o);
    if (c.err.empty()) {
      ASSERT_TRUE(nc) << c.name << ": " << nc.error().Text();
      EXPECT_EQ((*nc)->ConnectedServerId(), "") << "INFO alone leaves the record empty";
      (*nc)->Close();
      continue;
    }
    ASSERT_FALSE(nc) << c.name;
    EXPECT_EQ(nc.error().Text(), c.err) << c.name;
    if (c.name == "quoted authorization violation") {
      EXPECT_TRUE(nc.error().Is(ErrAuthorization));
    }
    if (c.name == "no INFO at all") {
      EXPECT_LT(base::Now() - start, 2s);
    }
  }
}

TEST(Conn, DialBoundedByTimeout) {
  // A pipe nobody accepts on: the dial gives up at Timeout with "timeout"
  // instead of holding the connection lock for ever.
  auto pipe = pkg::pipe::NewPipe("silent");
  Options o;
  o.CustomDialer = PipeDialer(pipe);
  o.Timeout = 150ms;
  auto start = base::Now();
  auto nc = Connect(o);
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().Text(), "timeout");
  EXPECT_LT(base::Now() - start, 3s);
  pipe->Close();
}

// A transport that records writes and can be made to fail.
class RecConn final : public net::Conn {
 public:
  std::vector<std::string> writes;
  bool fail = false;
  bool closed = false;
  std::string in;  // what reads return, then end of file
  net::IoResult Read(std::span<char> b) override {
    if (in.empty()) return {0, base::ErrEOF};
    size_t n = std::min(b.size(), in.size());
    std::memcpy(b.data(), in.data(), n);
    in.erase(0, n);
    return {n, {}};
  }
  net::IoResult Write(std::string_view p) override {
    if (fail) return {0, base::Error::New("broken")};
    writes.emplace_back(p);
    return {p.size(), {}};
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {"pipe", "pipe"}; }
  net::Addr RemoteAddr() const override { return {"pipe", "pipe"}; }
  base::Error SetDeadline(base::Deadline) override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
};

TEST(Writer, LimitPendingAndFailedWrites) {
  auto rc = std::make_shared<RecConn>();
  Writer w(100);
  w.bind(rc, {});
  ASSERT_FALSE(w.appendBufs({std::string(32767, 'a')}));
  EXPECT_TRUE(rc->writes.empty()) << "32767 bytes wait for the flusher";
  ASSERT_FALSE(w.appendBufs({"b"}));
  ASSERT_EQ(rc->writes.size(), 1u);
  EXPECT_EQ(rc->writes[0].size(), 32768u) << "reaching 32768 bytes writes them at once";
  EXPECT_EQ(w.buffered(), 0u);

  // While a pending buffer exists nothing reaches the transport.
  ASSERT_FALSE(w.appendBufs({"keep-1 "}));
  w.switchToPending();
  EXPECT_EQ(w.buffered(), 7u) << "unwritten bytes move to the pending buffer";
  ASSERT_FALSE(w.appendBufs({std::string(40000, 'p')}));
  EXPECT_FALSE(w.flush());
  EXPECT_EQ(rc->writes.size(), 1u);
  EXPECT_TRUE(w.atLimitIfUsingPending());
  // A failed pending write keeps the bytes for the next transport.
  rc->fail = true;
  EXPECT_TRUE(w.flushPendingBuffer());
  EXPECT_TRUE(rc->closed) << "a failed write closes the transport";
  EXPECT_EQ(w.buffered(), 40007u);
  auto rc2 = std::make_shared<RecConn>();
  w.bind(rc2, {});
  ASSERT_FALSE(w.flushPendingBuffer());
  ASSERT_EQ(rc2->writes.size(), 1u);
  EXPECT_TRUE(rc2->writes[0].starts_with("keep-1 ppp"));
  w.doneWithPending();

  // A failed inline flush: earlier bytes stay, the publish's own go.
  ASSERT_FALSE(w.appendBufs({"early "}));
  rc2->fail = true;
  EXPECT_TRUE(w.appendBufs({std::string(32768, 'x')}, true));
  EXPECT_EQ(w.bufs(), "early ");
  EXPECT_TRUE(w.appendAndFlush("PING\r\n"));
  EXPECT_EQ(w.bufs(), "early ");
  EXPECT_TRUE(w.flush());
  EXPECT_EQ(w.bufs(), "early ") << "a failed flush keeps its bytes";

  // ReconnectBufSize -1: any pending buffer is at its limit.
  Writer none(-1);
  EXPECT_FALSE(none.atLimitIfUsingPending());
  none.switchToPending();
  EXPECT_TRUE(none.atLimitIfUsingPending());
}

TEST(Reader, GrowsWhenReadsFillItAndKeepsLinesWhole) {
  auto rc = std::make_shared<RecConn>();
  const std::string line = std::string(2000, 'i') + "\r\n";
  std::string body;
  for (int i = 0; i < 100000; i++) body += static_cast<char>('a' + i % 26);
  rc->in = line + "+OK\r\n" + body;
  Reader r;
  r.bind(rc);
  EXPECT_EQ(r.bufSize(), Reader::kMinBufSize) << "a new reader holds little";
  base::Error err;
  EXPECT_EQ(r.ReadString('\n', &err), line) << "a line longer than the buffer comes whole";
  ASSERT_FALSE(err);
  EXPECT_EQ(r.ReadString('\n', &err), "+OK\r\n");
  std::string got;
  size_t largest = 0;
  for (;;) {
    auto chunk = r.Read(&err);
    got.append(chunk);
    largest = std::max(largest, chunk.size());
    if (err) break;
  }
  EXPECT_TRUE(err.Is(base::ErrEOF));
  EXPECT_EQ(got, body) << "no byte lost or repeated while the buffer grows";
  EXPECT_EQ(r.bufSize(), Reader::kMaxBufSize);
  EXPECT_EQ(largest, Reader::kMaxBufSize) << "never beyond its largest size";
}

TEST(Conn, PublishRefusedWhileReconnectingWithoutBuffer) {
  FakeServer fs([](Peer& p, int i) {
    if (i == 0) {
      p.Handshake();
      return;  // drops the connection
    }
    p.ReadLine(10s);
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 10s;
  o.ReconnectBufSize = -1;
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsReconnecting(); }));
  EXPECT_EQ((*nc)->Publish("foo", "x"), ErrReconnectBufExceeded);
  (*nc)->Close();
}

TEST(Conn, TimedOutFlushLeavesAnEmptyEntry) {
  base::Chan<base::Unit> release = base::MakeChan<base::Unit>(1);
  base::Chan<base::Unit> second = base::MakeChan<base::Unit>(1);
  FakeServer fs([&](Peer& p, int) {
    p.Handshake();
    EXPECT_EQ(p.ReadLine(), "PING\r\n");  // flush 1, not answered in time
    release.Recv();
    p.Send("PONG\r\n");                  // late answer to flush 1
    EXPECT_EQ(p.ReadLine(), "PING\r\n");  // flush 2
    second.Recv();
    p.Send("PONG\r\n");
    p.ServeUntilClosed();
  });
  auto nc = Connect(pipeOpts(fs));
  ASSERT_TRUE(nc);
  auto& c = **nc;
  EXPECT_EQ(c.FlushTimeout(100ms), ErrTimeout);
  EXPECT_EQ(P::pongEntries(c), 1u);
  std::atomic<bool> done{false};
  base::Error e2;
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    e2 = c.FlushTimeout(5s);
    done = true;
    wg.Done();
  });
  ASSERT_TRUE(Eventually([&] { return P::pongEntries(c) == 2; }));
  release.Send({});
  ASSERT_TRUE(Eventually([&] { return P::pongEntries(c) == 1; }));
  base::SleepFor(50ms);
  EXPECT_FALSE(done.load()) << "the late PONG must not answer the second flush";
  second.Send({});
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(5s)));
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_EQ(c.FlushTimeout(0s), ErrBadTimeout);
  c.Close();
  EXPECT_EQ(c.Flush(), ErrConnectionClosed);
  EXPECT_EQ(c.Buffered().error(), ErrConnectionClosed);
  EXPECT_EQ(c.RTT().error(), ErrConnectionClosed);
}

TEST(Conn, StaleAfterMaxPingsOutPlusOneTicks) {
  std::atomic<int> pings{0};
  FakeServer fs([&](Peer& p, int) {
    p.Handshake();
    while (true) {
      std::string l = p.ReadLine(5s);
      if (l.empty()) break;
      if (l == "PING\r\n") pings++;
    }
  });
  Options o = pipeOpts(fs);
  o.PingInterval = 40ms;
  o.MaxPingsOut = 2;
  auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
  o.ClosedCB = [evp](Conn*) { evp->add("closed"); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsClosed(); }));
  EXPECT_EQ((*nc)->LastError(), ErrStaleConnection);
  ASSERT_TRUE(Eventually([&] { return ev.count("closed") == 1; }));
  EXPECT_EQ(pings.load(), 2) << "two unanswered pings, stale at the third tick";
}

TEST(Conn, PongsKeepThePingTimerHappy) {
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  Options o = pipeOpts(fs);
  o.PingInterval = 20ms;
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  base::SleepFor(300ms);
  EXPECT_TRUE((*nc)->IsConnected());
  (*nc)->Close();
}

// A publisher may hold the connection's lock in a write the server is not
// taking (a server that first writes to this client): the reader handles
// what needs that lock (a PING, a permissions error) without waiting for it
// and goes on delivering what comes after.
TEST(Conn, ReaderGoesOnWhileAPublisherWaitsForTheServer) {
  for (std::string line : {"PING\r\n", "-ERR 'Permissions Violation for Publish to \"bar\"'\r\n"}) {
    SCOPED_TRACE(line);
    auto full = base::MakeChan<base::Unit>(1);
    auto finish = base::MakeChan<base::Unit>(1);
    FakeServer fs([full, finish, line](Peer& p, int) {
      p.Handshake();
      EXPECT_FALSE(p.ReadUntil("SUB foo ").empty());
      (void)full.RecvUntil(base::DeadlineIn(10s));
      p.Send(line + "MSG foo 1 2\r\nhi\r\n");
      (void)finish.RecvUntil(base::DeadlineIn(10s));
      p.ServeUntilClosed();
    });
    Options o = pipeOpts(fs);
    o.AsyncErrorCB = [](Conn*, Subscription*, base::Error) {};
    auto nc = Connect(o);
    ASSERT_TRUE(nc);
    auto got = base::MakeChan<std::string>(1);
    ASSERT_TRUE((*nc)->Subscribe("foo", [got](const MsgPtr& m) { (void)got.TrySend(m->Data); }));
    // Writes of 64 KiB go out one each until the pipe is full and one waits.
    auto sent = std::make_shared<std::atomic<int>>(0);
    base::WaitGroup pub;
    pub.Add();
    base::Go([c = *nc, sent, &pub] {
      std::string payload(64 * 1024, 'p');
      for (int i = 0; i < 4096 && !c->Publish("bar", payload); i++) (*sent)++;
      pub.Done();
    });
    for (int last = -1; last != sent->load();) {  // until it stops moving
      last = sent->load();
      base::SleepFor(100ms);
    }
    (void)full.TrySend(base::Unit{});
    auto r = got.RecvUntil(base::DeadlineIn(5s));
    EXPECT_TRUE(r.ok()) << "the reader waited for the publisher";
    if (r.ok()) EXPECT_EQ(*r.value, "hi");
    (void)finish.TrySend(base::Unit{});
    (*nc)->Close();
    EXPECT_TRUE(pub.WaitUntil(base::DeadlineIn(10s)));
  }
}

// A handler the reader runs itself while it is ready: every message arrives
// once and in order as the readiness changes and the messages switch
// between the reader and the delivery task, each counts once as delivered,
// and a message left to the delivery task waits there without holding up
// the reader.
TEST(Conn, InlineWhenReadyKeepsOrderAndLeavesWaitsToTheDeliveryTask) {
  constexpr int kMsgs = 300;
  auto pong = base::MakeChan<base::Unit>(1);
  auto release = base::MakeChan<base::Unit>(1);
  FakeServer fs([pong](Peer& p, int) {
    p.Handshake();
    EXPECT_FALSE(p.ReadUntil("SUB foo ").empty());
    std::string burst;
    for (int i = 0; i < kMsgs; ++i) {
      const std::string d = std::to_string(i);
      burst += "MSG foo 1 " + std::to_string(d.size()) + "\r\n" + d + "\r\n";
      if (i % 7 == 0) {
        // A pause for the delivery task to drain, so the messages go back
        // to the reader too (the checks hold without it).
        p.Send(std::exchange(burst, ""));
        base::SleepFor(1ms);
      }
    }
    p.Send(burst);
    p.Send("MSG foo 1 4\r\nwait\r\nPING\r\n");
    if (!p.ReadUntil("PONG\r\n").empty()) (void)pong.TrySend(base::Unit{});
    p.ServeUntilClosed();
  });
  auto nc = Connect(pipeOpts(fs));
  ASSERT_TRUE(nc);
  base::Mutex mu;
  std::vector<std::string> got;
  std::atomic<int> asked{0};
  std::atomic<bool> hold{false};
  auto sub = (*nc)->Subscribe("foo", [&](const MsgPtr& m) {
    if (m->Data == "wait") (void)release.RecvUntil(base::DeadlineIn(10s));
    if (m->Data == std::to_string(kMsgs - 1)) hold.store(true);
    std::lock_guard l(mu);
    got.push_back(m->Data);
  });
  ASSERT_TRUE(sub);
  (*sub)->DeliverInlineWhen([&] { return !hold.load() && ++asked % 3 != 0; });
  EXPECT_TRUE(pong.RecvUntil(base::DeadlineIn(10s)).ok()) << "the reader waited with the handler";
  (void)release.TrySend(base::Unit{});
  for (auto until = base::DeadlineIn(10s); base::Now() < until; base::SleepFor(1ms)) {
    std::lock_guard l(mu);
    if (got.size() == kMsgs + 1) break;
  }
  {
    std::lock_guard l(mu);
    ASSERT_EQ(got.size(), size_t{kMsgs + 1});
    for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i)) << i;
    EXPECT_EQ(got.back(), "wait");
  }
  EXPECT_GE(asked.load(), 3);  // the reader ran the first two itself, the third went to the task
  auto delivered = (*sub)->Delivered();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, kMsgs + 1);
  (*nc)->Close();
}

TEST(Conn, ServerErrorTable) {
  struct Case {
    std::string line;
    bool staysOpen;
    std::string lastErr;
    bool toHandler;
  } cases[] = {
      {"-ERR 'Stale Connection'\r\n", false, "rivu: stale connection", false},
      {"-ERR 'Maximum Connections Exceeded'\r\n", false, "rivu: server maximum connections exceeded", false},
      {"-ERR 'Permissions Violation for Publish to \"foo\"'\r\n", true,
       "rivu: Permissions Violation for Publish to \"foo\"", true},
      {"-ERR 'Authorization Violation'\r\n", true, "rivu: authorization violation", true},
      {"-ERR 'Unknown Protocol Operation'\r\n", false, "rivu: Unknown Protocol Operation", false},
  };
  for (const auto& c : cases) {
    FakeServer fs([&](Peer& p, int) {
      p.Handshake();
      p.Send(c.line);
      p.ServeUntilClosed(3s);
    });
    Options o = pipeOpts(fs);
    auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
    o.AsyncErrorCB = [evp](Conn*, Subscription* s, base::Error e) { evp->add((s ? "sub:" : "conn:") + e.Text()); };
    o.ClosedCB = [evp](Conn*) { evp->add("closed"); };
    auto nc = Connect(o);
    ASSERT_TRUE(nc);
    auto& conn = **nc;
    if (c.staysOpen) {
      ASSERT_TRUE(Eventually([&] { return conn.LastError().Text() == c.lastErr; })) << c.line;
      EXPECT_TRUE(conn.IsConnected()) << c.line;
    } else {
      ASSERT_TRUE(Eventually([&] { return conn.IsClosed(); })) << c.line;
      EXPECT_EQ(conn.LastError().Text(), c.lastErr) << c.line;
      ASSERT_TRUE(Eventually([&] { return ev.count("closed") == 1; }));
    }
    if (c.toHandler) {
      ASSERT_TRUE(Eventually([&] { return ev.count("conn:" + c.lastErr) == 1; })) << c.line;
    }
    conn.Close();
    // The callbacks refer to this iteration's record: let them finish.
    ASSERT_TRUE(Eventually([&] { return ev.count("closed") == 1; }));
  }
}

TEST(Conn, SameAuthErrorTwiceAbortsReconnection) {
  FakeServer fs([](Peer& p, int i) {
    if (i == 0) {
      p.Handshake();
      p.Send("-ERR 'Authorization Violation'\r\n");
      p.ReadLine(200ms);
      return;  // then drop the connection
    }
    p.Send(kInfo);
    p.ReadLine();
    p.ReadLine();
    p.Send("-ERR 'Authorization Violation'\r\n");
    p.ReadLine(1s);
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 10ms;
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsClosed(); }, 10s));
  EXPECT_TRUE((*nc)->LastError().Is(ErrAuthorization)) << (*nc)->LastError().Text();
  EXPECT_EQ(fs.accepted(), 2);
}

TEST(Conn, CloseCallbackOrder) {
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
  Options o = pipeOpts(fs);
  o.DisconnectedErrCB = [evp](Conn*, base::Error e) { evp->add(e ? "disc:" + e.Text() : "disc"); };
  o.ClosedCB = [evp](Conn*) { evp->add("closed"); };
  o.ConnectedCB = [evp](Conn*) { evp->add("connected"); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  (*nc)->Close();
  (*nc)->Close();  // no second set of callbacks
  ASSERT_TRUE(Eventually([&] { return ev.get().size() >= 3; }));
  base::SleepFor(50ms);
  EXPECT_EQ(ev.get(), (std::vector<std::string>{"connected", "disc", "closed"}));
  EXPECT_EQ((*nc)->Status(), Status::CLOSED);

  auto qp = std::make_shared<Events>();
  Events& quiet = *qp;
  Options q = pipeOpts(fs);
  q.NoCallbacksAfterClientClose = true;
  q.DisconnectedCB = [qp](Conn*) { qp->add("disc"); };
  q.ClosedCB = [qp](Conn*) { qp->add("closed"); };
  auto n2 = Connect(q);
  ASSERT_TRUE(n2);
  (*n2)->Close();
  base::SleepFor(50ms);
  EXPECT_TRUE(quiet.get().empty());
}

TEST(Conn, RetryOnFailedConnect) {
  // A dialer that refuses until it is switched on.
  struct Gate final : CustomDialer {
    std::atomic<bool> open{false};
    CustomDialerPtr inner;
    base::Result<net::ConnPtr> Dial(std::string_view n, std::string_view a, base::Deadline d) override {
      if (!open) return base::Unexpected(base::Error::New("dial tcp: connection refused"));
      return inner->Dial(n, a, d);
    }
  };
  FakeServer fs([](Peer& p, int) {
    p.Handshake();
    p.ServeUntilClosed();
  });
  auto gate = std::make_shared<Gate>();
  gate->inner = fs.Dialer();
  Options o;
  o.CustomDialer = gate;
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 20ms;
  o.RetryOnFailedConnect = true;
  auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
  o.DisconnectedErrCB = [evp](Conn*, base::Error) { evp->add("disc"); };
  o.ReconnectedCB = [evp](Conn*) { evp->add("reconnected"); };
  o.ConnectedCB = [evp](Conn*) { evp->add("connected"); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc) << nc.error().Text();
  EXPECT_EQ((*nc)->Status(), Status::RECONNECTING);
  ASSERT_FALSE((*nc)->Publish("early", "x")) << "kept for the first connection";
  base::SleepFor(60ms);
  gate->open = true;
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsConnected(); }));
  ASSERT_TRUE(Eventually([&] { return ev.count("reconnected") == 1; }));
  EXPECT_EQ(ev.get(), (std::vector<std::string>{"reconnected"}));
  (*nc)->Close();

  // Without the option a pool that only refuses reports no servers.
  Options plain;
  plain.CustomDialer = std::make_shared<Gate>();
  EXPECT_EQ(Connect(plain).error(), ErrNoServers);
}

TEST(Conn, ResendSubscriptionsBeforePendingBytes) {
  base::Mutex mu;
  std::string second;
  base::Chan<base::Unit> gotAll = base::MakeChan<base::Unit>(1);
  FakeServer fs([&](Peer& p, int i) {
    if (i == 0) {
      p.Handshake();
      EXPECT_EQ(p.ReadUntil("UNSUB 1 10\r\n"), "SUB foo  1\r\nUNSUB 1 10\r\n");
      EXPECT_EQ(p.ReadUntil("SUB done  2\r\n"), "SUB done  2\r\n");
      EXPECT_EQ(p.ReadUntil("SUB gone  3\r\nUNSUB 3 1\r\n"), "SUB gone  3\r\nUNSUB 3 1\r\n");
      for (int k = 0; k < 4; k++) p.Send("MSG foo 1 1\r\nx\r\n");
      p.Send("MSG gone 3 1\r\ny\r\n");
      // Answer the client's flush so it knows the messages arrived.
      EXPECT_EQ(p.ReadLine(), "PING\r\n");
      p.Send("PONG\r\n");
      gotAll.Recv();
      return;  // lose the transport
    }
    p.Handshake();
    std::string s = p.ReadUntil("PUB out 2\r\nm2\r\n");
    {
      std::lock_guard l(mu);
      second = s;
    }
    p.ServeUntilClosed(3s);
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 50ms;
  auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
  o.ReconnectedCB = [evp](Conn*) { evp->add("reconnected"); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  auto& c = **nc;
  std::atomic<int> n{0};
  auto sub = c.Subscribe("foo", [&](const MsgPtr&) { n++; });
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->AutoUnsubscribe(10));
  auto plain = c.SubscribeSync("done");
  ASSERT_TRUE(plain);
  std::atomic<int> g{0};
  auto gone = c.Subscribe("gone", [&](const MsgPtr&) { g++; });
  ASSERT_TRUE(gone);
  ASSERT_FALSE((*gone)->AutoUnsubscribe(1));
  ASSERT_FALSE(c.Flush());
  ASSERT_TRUE(Eventually([&] { return n.load() == 4 && g.load() == 1; }));
  gotAll.Send({});
  ASSERT_TRUE(Eventually([&] { return c.IsReconnecting(); }));
  ASSERT_FALSE(c.Publish("out", "m1"));
  ASSERT_FALSE(c.Publish("out", "m2"));
  ASSERT_TRUE(Eventually([&] { return ev.count("reconnected") == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !second.empty();
  }));
  {
    std::lock_guard l(mu);
    // Subscriptions first (table order is free), then the outage's publishes.
    size_t pubAt = second.find("PUB out 2\r\nm1\r\n");
    ASSERT_NE(pubAt, std::string::npos) << second;
    std::string subs = second.substr(0, pubAt);
    EXPECT_NE(subs.find("SUB foo  1\r\nUNSUB 1 6\r\n"), std::string::npos) << second;
    EXPECT_NE(subs.find("SUB done  2\r\n"), std::string::npos) << second;
    // A subscription that reached its limit left the table: nothing of it.
    EXPECT_EQ(subs.find("SUB gone"), std::string::npos) << second;
    EXPECT_EQ(subs.find("UNSUB 3"), std::string::npos) << second;
  }
  EXPECT_EQ(c.Stats().Reconnects, 1u);
  c.Close();
}

TEST(Conn, CloseDuringTheReconnectWaitEndsItAtOnce) {
  FakeServer fs([](Peer& p, int i) {
    if (i == 0) p.Handshake();
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 60s;
  // The engine's form: a disconnect ends the connection for good.
  o.DisconnectedErrCB = [](Conn* c, base::Error) { c->Close(); };
  auto evp = std::make_shared<Events>();  // callbacks may outlive the test body
  Events& ev = *evp;
  o.ClosedCB = [evp](Conn*) { evp->add("closed"); };
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsClosed(); }));
  ASSERT_TRUE(Eventually([&] { return ev.count("closed") == 1; }));
  base::SleepFor(50ms);
  EXPECT_EQ((*nc)->LastError(), ErrNoServers);
  EXPECT_EQ(fs.accepted(), 1) << "no further attempt";
}

TEST(Conn, FlushWaitingAtTheLossReturnsClosed) {
  FakeServer fs([](Peer& p, int i) {
    if (i == 0) {
      p.Handshake();
      p.ReadLine();  // the flush's PING, never answered
      return;
    }
    p.ReadLine(5s);
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = -1;
  o.ReconnectWait = 5s;
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  EXPECT_EQ((*nc)->FlushTimeout(10s), ErrConnectionClosed);
  EXPECT_TRUE((*nc)->IsReconnecting());
  EXPECT_EQ((*nc)->RTT().error(), ErrDisconnected);
  (*nc)->Close();
}

TEST(Conn, MaxReconnectZeroGivesUpAtOnce) {
  FakeServer fs([](Peer& p, int i) {
    if (i == 0) p.Handshake();
  });
  Options o = pipeOpts(fs);
  o.AllowReconnect = true;
  o.MaxReconnect = 0;
  o.ReconnectWait = 10ms;
  auto nc = Connect(o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsClosed(); }));
  EXPECT_EQ((*nc)->LastError(), ErrNoServers);
}

// Later INFOs of the server: announced servers join the pool and leave it
// again, the discovery callback runs only for an address never seen before
// (not during the first connect, not when a dropped one comes back), an INFO
// that does not decode leaves the previous one in force, and a new
// "max_payload" bounds publishing at once.
TEST(Conn, LaterInfoUpdatesThePoolAndTheLimits) {
  auto lines = base::MakeChan<std::string>(0);
  auto synced = base::MakeChan<bool>(0);
  FakeServer fs([&](Peer& p, int i) {
    if (i != 0) return;
    p.Handshake(
        "INFO {\"server_id\":\"SRV\",\"version\":\"2.10.4\",\"proto\":1,\"max_payload\":1048576,"
        "\"connect_urls\":[\"10.0.0.1:4222\"]}\r\n");
    for (;;) {
      auto l = lines.RecvUntil(base::DeadlineIn(20s));
      if (!l.ok()) break;
      // The PING behind the INFO: its PONG says the INFO was taken.
      p.Send(*l.value + "PING\r\n");
      synced.Send(!p.ReadUntil("PONG\r\n").empty());
    }
  });
  Options o = pipeOpts(fs);
  o.NoRandomize = true;
  auto evp = std::make_shared<Events>();
  o.DiscoveredServersCB = [evp](Conn*) { evp->add("discovered"); };
  o.LameDuckModeHandler = [evp](Conn*) { evp->add("ldm"); };
  auto r = Connect(o);
  ASSERT_TRUE(r);
  auto nc = *r;
  // A server's INFO is whole each time: it replaces the one before.
  auto info = [&](std::string args) {
    lines.Send("INFO {\"server_id\":\"SRV\",\"proto\":1," + args + "\r\n");
    auto ok = synced.RecvUntil(base::DeadlineIn(10s));
    return ok.ok() && *ok.value;
  };
  const std::string me = "rivu://127.0.0.1:4222", a = "rivu://10.0.0.1:4222", b = "rivu://10.0.0.2:4222";
  using V = std::vector<std::string>;
  EXPECT_EQ(nc->DiscoveredServers(), V{a}) << "learned during the first connect";

  ASSERT_TRUE(info(R"("max_payload":1048576,"connect_urls":["10.0.0.1:4222"]})"));
  ASSERT_TRUE(info(R"("max_payload":1048576,"connect_urls":["10.0.0.1:4222","10.0.0.2:4222"]})"));
  EXPECT_EQ(nc->Servers(), (V{me, a, b}));
  ASSERT_TRUE(info(R"("max_payload":1048576,"connect_urls":["10.0.0.2:4222"]})"));
  EXPECT_EQ(nc->Servers(), (V{me, b})) << "an announced server no longer announced leaves";
  ASSERT_TRUE(info(R"("max_payload":1048576,"connect_urls":["10.0.0.1:4222","10.0.0.2:4222"]})"));
  EXPECT_EQ(nc->Servers(), (V{me, b, a})) << "comes back, but is not new";

  ASSERT_TRUE(info(R"("max_payload":16)"));
  EXPECT_EQ(nc->MaxPayload(), 1048576) << "an undecodable INFO changes nothing";
  EXPECT_EQ(nc->Servers(), (V{me, b, a}));
  ASSERT_TRUE(info(R"("max_payload":16})"));
  EXPECT_EQ(nc->MaxPayload(), 16);
  EXPECT_EQ(nc->Servers(), (V{me, b, a})) << "an INFO without connect_urls keeps the pool";
  EXPECT_EQ(nc->Publish("foo", std::string(17, 'x')), ErrMaxPayload);
  EXPECT_FALSE(nc->Publish("foo", std::string(16, 'x')));

  ASSERT_TRUE(info(R"("max_payload":16,"ldm":true})"));
  // Callbacks run in order, so once "ldm" ran every earlier one has too.
  ASSERT_TRUE(Eventually([&] { return evp->count("ldm") == 1; }));
  EXPECT_EQ(evp->get(), (V{"discovered", "ldm"}));
  nc->Close();
  lines.Close();
}

}  // namespace
}  // namespace torvan::broker::client::rivu
