/*
 * Exercises the address helpers and the TCP transport over real loopback sockets. The TCP tests
 * listen on port 0, so the system picks free ports and parallel runs do not collide. Calls that
 * should block run through Async in a task of their own, while the test body sleeps briefly, then
 * sets a deadline, writes or closes, and collects the outcome from the channel. Those receives
 * carry a time limit, so a missed wakeup shows as a failure instead of a hang.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "base/net/conn.h"
#include "base/timer.h"

namespace torvan::base::net {
namespace {

// Both ends of one connection and the listener that produced them, which stays open so that a test
// can compare its address or block in Accept.
struct Pair {
  ListenerPtr ln;
  ConnPtr client, server;
};

// Dialing before accepting works in one thread because the kernel completes the handshake for a
// listening socket and queues the connection. The checks are EXPECT, since ASSERT cannot be used
// in a function that returns a value.
Pair Connect() {
  Pair p;
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.has_value()) << ln.error().Text();
  p.ln = *ln;
  auto c = DialTCP(p.ln->Address().String(), DeadlineIn(5s));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  p.client = *c;
  auto s = p.ln->Accept();
  EXPECT_TRUE(s.has_value());
  p.server = *s;
  return p;
}

// Runs fn as a task and returns a channel that receives its result.
template <typename F>
auto Async(F fn) {
  // Room for one result lets the task finish even when nobody is receiving yet.
  auto ch = MakeChan<decltype(fn())>(1);
  Go([ch, fn] { ch.Send(fn()); });
  return ch;
}

TEST(HostPort, SplitAndJoinTable) {
  struct {
    const char* in;
    const char* host;
    const char* port;
  } good[] = {
      {"127.0.0.1:4222", "127.0.0.1", "4222"}, {"[::1]:80", "::1", "80"},
      {"localhost:0", "localhost", "0"},       {":8080", "", "8080"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"}, {"host:", "host", ""},
  };
  for (auto& c : good) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // The joined text must equal the input exactly, so brackets have to reappear for hosts that
    // contain a colon and for no others.
    EXPECT_EQ(JoinHostPort(r->host, r->port), c.in);
  }
  // Malformed inputs with their complete error text; rewording a message in SplitHostPort breaks
  // these.
  struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"host", "address host: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[::1]:80:1", "address [::1]:80:1: too many colons in address"},
      {"a[b]:1", "address a[b]:1: unexpected '[' in address"},
      {"ab]:1", "address ab]:1: unexpected ']' in address"},
  };
  for (auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
  EXPECT_EQ(JoinHostPort("::1", 4222), "[::1]:4222");
}

TEST(Tcp, ListenDialTransferAndAddresses) {
  Pair p = Connect();
  // Port 0 must have been replaced by the port the system chose.
  EXPECT_NE(p.ln->Address().String(), "127.0.0.1:0");
  EXPECT_EQ(p.ln->Address().Network(), "tcp");
  EXPECT_EQ(p.client->RemoteAddr().String(), p.ln->Address().String());
  EXPECT_EQ(p.client->LocalAddr().String(), p.server->RemoteAddr().String());

  ASSERT_FALSE(p.client->Write("hello").err);
  char buf[16];
  IoResult r = p.server->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string_view(buf, r.n), "hello");

  // A read with an empty buffer returns at once.
  EXPECT_EQ(p.server->Read(std::span<char>()).n, 0u);

  // The peer's close is end of stream; our own close makes later use fail.
  ASSERT_FALSE(p.client->Close());
  // The second Close reports ErrClosed; the first one succeeded.
  EXPECT_TRUE(p.client->Close().Is(ErrClosed));
  r = p.server->Read(buf);
  EXPECT_TRUE(r.err.Is(ErrEOF));
  EXPECT_TRUE(p.client->Write("x").err.Is(ErrClosed));
  EXPECT_TRUE(p.client->Read(buf).err.Is(ErrClosed));
}

TEST(Tcp, WritevLargeAndMixedBuffers) {
  Pair p = Connect();
  // 4 MiB is meant to exceed what the socket takes at once, forcing partial sends and waits. The
  // 26-letter cycle exposes lost or moved blocks: dropping 64 KiB shifts the letters by 16.
  std::string big(4 << 20, 'a');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  // Empty buffers at the front and in the middle check that they are stepped over without ending
  // the write.
  std::string_view bufs[] = {"", "head:", big, "", ":tail"};
  std::string want = "head:" + big + ":tail";
  auto got = Async([&] {
    std::string all;
    std::vector<char> buf(64 << 10);
    // Reads up to the known length, because the client stays open and no end of stream will come.
    while (all.size() < want.size()) {
      IoResult r = p.server->Read(buf);
      all.append(buf.data(), r.n);
      if (r.err) break;
    }
    return all;
  });
  IoResult w = p.client->Writev(bufs);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.n, want.size());
  auto r = got.RecvUntil(DeadlineIn(10s));
  ASSERT_TRUE(r.ok());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two 4 MiB strings.
  EXPECT_TRUE(*r.value == want);
}

TEST(Tcp, DeadlinesEndWaitsOnly) {
  Pair p = Connect();
  char buf[8];
  // A passed deadline with nothing to read: i/o timeout, at once.
  p.server->SetReadDeadline(DeadlineIn(-1s));
  IoResult r = p.server->Read(buf);
  ASSERT_TRUE(r.err.Is(ErrDeadline));
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  EXPECT_TRUE(r.err.Timeout());
  EXPECT_TRUE(r.err.Temporary());
  EXPECT_TRUE(r.err.IsNetError());
  // Data that is ready is read even after the deadline.
  ASSERT_FALSE(p.client->Write("ab").err);
  // Gives the bytes time to arrive; the deadline that has passed is still set during the next
  // read.
  SleepFor(20ms);
  r = p.server->Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 2u);
  // A short deadline ends a wait; removing it lets the next read wait for data.
  p.server->SetReadDeadline(DeadlineIn(30ms));
  EXPECT_TRUE(p.server->Read(buf).err.Is(ErrDeadline));
  p.server->SetReadDeadline(kNoDeadline);
  auto later = Async([&] { return p.server->Read(buf).n; });
  SleepFor(50ms);
  // By now 50 ms have gone by, past the earlier 30 ms limit, so a read that is still waiting shows
  // that the deadline was removed.
  EXPECT_EQ(later.TryRecv().status, ChanStatus::kWouldBlock);
  ASSERT_FALSE(p.client->Write("c").err);
  EXPECT_EQ(later.RecvUntil(DeadlineIn(5s)).value, 1u);
}

TEST(Tcp, DeadlineChangeAndCloseWakeBlockedCalls) {
  Pair p = Connect();
  // A read blocked without deadline wakes when a passed deadline is set.
  auto rd = Async([&] {
    char b[4];
    return p.server->Read(b).err;
  });
  SleepFor(30ms);
  p.server->SetReadDeadline(DeadlineIn(-1ms));
  auto got = rd.RecvUntil(DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrDeadline));
  p.server->SetReadDeadline(kNoDeadline);

  // Close wakes a blocked read and a blocked accept.
  auto rd2 = Async([&] {
    char b[4];
    return p.server->Read(b).err;
  });
  auto acc = Async([&] {
    auto r = p.ln->Accept();
    return r ? Error() : r.error();
  });
  // Lets both tasks reach their blocking calls, so that the closes below test waking and not the
  // check at entry.
  SleepFor(30ms);
  p.server->Close();
  p.ln->Close();
  got = rd2.RecvUntil(DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrClosed));
  got = acc.RecvUntil(DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrClosed));
  EXPECT_TRUE(p.ln->Close().Is(ErrClosed));
}

TEST(Tcp, BlockedWriteEndsOnDeadlineAndClose) {
  Pair p = Connect();
  std::string chunk(1 << 20, 'x');
  p.client->SetWriteDeadline(DeadlineIn(200ms));
  size_t total = 0;
  IoResult w;
  // Nobody reads: the socket buffers fill and the write waits for the deadline.
  for (int i = 0; i < 256 && !w.err; i++) {
    w = p.client->Write(chunk);
    total += w.n;
  }
  ASSERT_TRUE(w.err.Is(ErrDeadline));
  EXPECT_GT(total, 0u);

  p.client->SetWriteDeadline(kNoDeadline);
  // The buffers are still full and the deadline is gone, so Close is what has to end this write.
  auto wr = Async([&] { return p.client->Write(chunk).err; });
  SleepFor(30ms);
  p.client->Close();
  auto got = wr.RecvUntil(DeadlineIn(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->Is(ErrClosed));
}

TEST(Tcp, DialErrors) {
  // A port nobody listens on (the listener was closed).
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value());
  std::string addr = (*ln)->Address().String();
  (*ln)->Close();
  auto c = DialTCP(addr, DeadlineIn(5s));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("connection refused"), std::string::npos) << c.error().Text();
  // The address is numeric and resolves at once, so the passed deadline is what fails the dial,
  // before a socket is opened.
  EXPECT_TRUE(DialTCP(addr, DeadlineIn(-1s)).error().Is(ErrDeadline));
  EXPECT_FALSE(DialTCP("no-port", kNoDeadline).has_value());
  // This one splits correctly; the port is refused later, when the address is resolved.
  EXPECT_FALSE(ListenTCP("127.0.0.1:notaport").has_value());
}

TEST(Tcp, AllInterfacesAndNamedHost) {
  // An empty host listens everywhere; IPv4 loopback reaches it.
  auto any = ListenTCP(":0");
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  // The listener's own host part is a wildcard, so just the port is taken from it.
  auto port = SplitHostPort((*any)->Address().String())->port;
  auto c = DialTCP(JoinHostPort("127.0.0.1", port), DeadlineIn(5s));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_TRUE((*any)->Accept().has_value());
  // A named host listens on its IPv4 address.
  auto named = ListenTCP("localhost:0");
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  // rfind with position 0 is a prefix test.
  EXPECT_EQ((*named)->Address().String().rfind("127.0.0.1:", 0), 0u) << (*named)->Address().String();
  EXPECT_TRUE(DialTCP((*named)->Address().String(), DeadlineIn(5s)).has_value());
}

TEST(Tcp, IPv6Loopback) {
  auto ln = ListenTCP("[::1]:0");
  if (!ln) GTEST_SKIP() << "no IPv6 loopback: " << ln.error().Text();
  EXPECT_EQ((*ln)->Address().String().rfind("[::1]:", 0), 0u);
  auto c = DialTCP((*ln)->Address().String(), DeadlineIn(5s));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s.has_value());
}

}  // namespace
}  // namespace torvan::base::net
