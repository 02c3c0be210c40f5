// The stand-in's protocol bytes, seen by socat as a plain TCP peer.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "js_test_util.h"

namespace jstest {
namespace {

// Runs socat against the stand-in with `input` as what it sends; returns
// what it read before the stand-in's replies stopped coming.
std::string Socat(int port, const std::string& input) {
  char path[] = "/tmp/streamsim-socat-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string cmd = "socat -t 1 -T 3 - TCP:127.0.0.1:" + std::to_string(port) + " < " + std::string(path) + " 2>&1";
  std::string out = Shell(cmd);
  unlink(path);
  return out;
}

bool HaveSocat() { return system("command -v socat >/dev/null 2>&1") == 0; }

TEST(StandInWire, HeadersMessagesAndNoResponders) {
  if (!HaveSocat()) GTEST_SKIP() << "socat is missing";
  streamsim::Server s;
  s.SetVersion("2.8.4");
  std::string in =
      "CONNECT {\"headers\":true,\"verbose\":false}\r\n"
      "SUB orders.* 1\r\n"
      "SUB orders.> q 2\r\n"
      "HPUB orders.new 18 23\r\nRIVU/1.0\r\nA: b\r\n\r\nhello\r\n"
      "PUB orders.x.y _INBOX.r 2\r\nhi\r\n"
      "PUB nobody _INBOX.r2 0\r\n\r\n"
      "UNSUB 2\r\n"
      "PUB orders.z 1\r\nz\r\n"
      "PING\r\n";
  std::string out = Socat(s.Port(), in);
  ASSERT_TRUE(out.starts_with("INFO {")) << "[" << out << "]";
  EXPECT_NE(out.find("\"headers\":true"), std::string::npos);
  EXPECT_NE(out.find("\"version\":\"2.8.4\""), std::string::npos);
  // One HMSG per subscription that matches, with the header block intact.
  EXPECT_NE(out.find("HMSG orders.new 1 18 23\r\nRIVU/1.0\r\nA: b\r\n\r\nhello\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HMSG orders.new 2 18 23\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MSG orders.x.y 2 _INBOX.r 2\r\nhi\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("MSG orders.x.y 1 "), std::string::npos) << out;
  // Nobody hears "nobody": the reply subject gets the status line.
  EXPECT_EQ(out.find("HMSG _INBOX.r2"), std::string::npos);  // not subscribed by this client
  EXPECT_NE(out.find("MSG orders.z 1 1\r\nz\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("MSG orders.z 2 "), std::string::npos) << out;
  EXPECT_NE(out.find("PONG\r\n"), std::string::npos);
  auto rs = s.Requests();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[0].hdr, "RIVU/1.0\r\nA: b\r\n\r\n");
  EXPECT_EQ(rs[0].data, "hello");
  EXPECT_EQ(rs[1].reply, "_INBOX.r");
}

TEST(StandInWire, NoRespondersStatusAndApiReplies) {
  if (!HaveSocat()) GTEST_SKIP() << "socat is missing";
  streamsim::Server s;
  std::string create = R"({"name":"S","subjects":["s"]})";
  std::string in = "CONNECT {}\r\nSUB _INBOX.> 9\r\n"
                   "PUB nobody _INBOX.a 0\r\n\r\n"
                   "PUB $JS.API.STREAM.CREATE.S _INBOX.b " + std::to_string(create.size()) + "\r\n" + create + "\r\n"
                   "PUB s _INBOX.c 1\r\nx\r\n"
                   "PUB $JS.API.STREAM.INFO.NONE _INBOX.d 0\r\n\r\n"
                   "PING\r\n";
  std::string out = Socat(s.Port(), in);
  EXPECT_NE(out.find("HMSG _INBOX.a 9 16 16\r\nRIVU/1.0 503\r\n\r\n\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("MSG _INBOX.c 9 22\r\n{\"seq\":1,\"stream\":\"S\"}\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"err_code\":10059"), std::string::npos) << out;
  EXPECT_NE(out.find("MSG _INBOX.b 9 "), std::string::npos) << out;
}

TEST(StandInWire, SubjectMatching) {
  struct {
    const char *pattern, *subject;
    bool want;
  } cases[] = {{"a.*", "a.b", true}, {"a.*", "a.b.c", false}, {"a.>", "a.b.c", true}, {"a.>", "a", false},
               {">", "x", true},     {"a.b", "a.b", true},     {"*.b", "a.c", false},  {"a.*.c", "a.x.c", true}};
  for (auto& c : cases) EXPECT_EQ(streamsim::SubjectMatches(c.pattern, c.subject), c.want) << c.pattern << " " << c.subject;
  EXPECT_EQ(streamsim::TimeText(1500), "1970-01-01T00:00:00.0000015Z");
}

}  // namespace
}  // namespace jstest

namespace jstest {
namespace {

TEST(StandInRouting, QueueGroupsAndAutoUnsubscribe) {
  streamsim::Server s;
  auto nc = Dial(s, true);
  ASSERT_TRUE(nc);
  std::atomic<int> a{0}, b{0}, once{0};
  ASSERT_TRUE(nc->QueueSubscribe("jobs.*", "g", [&](const rivu::MsgPtr&) { a++; }).has_value());
  ASSERT_TRUE(nc->QueueSubscribe("jobs.*", "g", [&](const rivu::MsgPtr&) { b++; }).has_value());
  auto one = nc->Subscribe("jobs.>", [&](const rivu::MsgPtr&) { once++; });
  ASSERT_TRUE(one.has_value());
  ASSERT_FALSE((*one)->AutoUnsubscribe(1));
  for (int i = 0; i < 20; i++) ASSERT_FALSE(nc->Publish("jobs.x", "j"));
  ASSERT_FALSE(nc->Flush());
  ASSERT_TRUE(Eventually([&] { return a + b == 20; }));
  EXPECT_EQ(once.load(), 1);
  nc->Close();
}

// Subjects made from names a server gave (a consumer or stream name in a
// listing) go out only through the client's publish, which refuses blanks
// and line ends: nothing reaches the wire.
TEST(StandInRouting, NamesWithBlanksOrLineEndsNeverReachTheWire) {
  streamsim::Server s;
  auto nc = Dial(s);
  auto j = Js(nc);
  for (std::string bad : {"a b", "a\r\nPUB x 1", "a\tb", "a\nb"}) {
    EXPECT_EQ(j->DeleteConsumer("S", bad), rivu::ErrBadSubject) << bad;
    EXPECT_EQ(j->StreamInfo(bad).error(), rivu::ErrBadSubject) << bad;
    auto cfg = Stream(bad, {});
    EXPECT_EQ(j->AddStream(&cfg).error(), rivu::ErrBadSubject) << bad;
    EXPECT_EQ(j->GetLastMsg("S", bad, {rivu::DirectGet()}).error(), rivu::ErrBadSubject) << bad;
  }
  ASSERT_FALSE(nc->Flush());
  EXPECT_TRUE(s.Requests().empty());
  nc->Close();
}

// The context, its reply subscription and its futures hold no reference
// cycle: once the caller lets go and the connection closes, all are freed.
TEST(StandInRouting, NoCycleOutlivesTheConnection) {
  streamsim::Server s;
  std::weak_ptr<rivu::js> wj;
  std::weak_ptr<rivu::PubAckFuture> wf;
  std::weak_ptr<rivu::Conn> wc;
  {
    auto nc = Dial(s);
    auto j = Js(nc);
    s.SetHook([](const streamsim::Request&) { return streamsim::Answer::Drop(); });
    auto f = j->PublishAsync("x", "y");  // stays pending for good
    ASSERT_TRUE(f.has_value());
    wj = j;
    wf = *f;
    wc = nc;
    nc->Close();
  }
  EXPECT_TRUE(Eventually([&] { return wj.expired() && wf.expired() && wc.expired(); }));
}

}  // namespace
}  // namespace jstest
