// The WebSocket transport against Node's ws package: a proxy in front of the
// message server carries round trips with and without compression, and a
// scripted peer sends fragments, a ping and a close.
#include <signal.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "broker/client/rivu/ws.h"
#include "rivu_test_util.h"

namespace torvan::broker::client::rivu {
namespace {

using namespace rivutest;

// A node process whose standard output is read line by line.
class Node {
 public:
  explicit Node(const std::string& args) {
    std::string cmd = "NODE_PATH=" + std::string(TORVAN_NODE_MODULES) + " exec node " + TORVAN_WS_PEER + " " + args;
    f_ = popen(cmd.c_str(), "r");
  }
  ~Node() {
    if (f_) {
      if (pid_ > 0) kill(pid_, SIGTERM);
      pclose(f_);
    }
  }
  static bool Available() {
    return std::system("node --version >/dev/null 2>&1") == 0 &&
           std::filesystem::exists(std::string(TORVAN_NODE_MODULES) + "/ws");
  }
  // The next line, without its end ("" at end of output).
  std::string Line() {
    char buf[4096];
    if (!f_ || !fgets(buf, sizeof(buf), f_)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int Port() {
    std::string l = Line();
    if (!l.starts_with("PORT ")) return 0;
    size_t sp = l.find(' ', 5);
    if (sp != std::string::npos) pid_ = std::stoi(l.substr(sp + 1));
    return std::stoi(l.substr(5));
  }

 private:
  FILE* f_ = nullptr;
  int pid_ = 0;
};

class WsNodeTest : public ::testing::TestWithParam<bool> {};

TEST_P(WsNodeTest, ProxyToTheServerCarriesRoundTrips) {
  if (!Node::Available()) GTEST_SKIP() << "node or the ws package is missing";
  RealServer server;
  std::string tcp = server.TcpUrl();
  int srvPort = std::stoi(tcp.substr(tcp.rfind(':') + 1));
  Node proxy("proxy " + std::to_string(srvPort) + (GetParam() ? " 1" : " 0"));
  int port = proxy.Port();
  ASSERT_GT(port, 0);
  Options o;
  o.Compression = true;  // offered either way; the proxy decides
  auto nc = ConnectTo("ws://127.0.0.1:" + std::to_string(port), o);
  ASSERT_TRUE(nc);
  ASSERT_TRUE(nc->Subscribe("echo", [](const MsgPtr& m) { (void)m->Respond(m->Data); }));
  ASSERT_FALSE(nc->Flush());
  for (size_t n : {0, 1, 200, 70000}) {
    std::string data(n, 'q');
    auto r = nc->Request("echo", data, 5s);
    ASSERT_TRUE(r) << n << ": " << r.error().Text();
    EXPECT_EQ((*r)->Data, data);
  }
  nc->Close();
}

INSTANTIATE_TEST_SUITE_P(Deflate, WsNodeTest, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "Compressed" : "Plain"; });

TEST(WsNode, ScriptedPeerFragmentsPingAndClose) {
  if (!Node::Available()) GTEST_SKIP() << "node or the ws package is missing";
  Node peer("script");
  int port = peer.Port();
  ASSERT_GT(port, 0);
  auto raw = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(5s));
  ASSERT_TRUE(raw);
  auto ws = wsHandshake(*raw, {.host = "127.0.0.1:" + std::to_string(port), .compression = true, .timeout = 5s});
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_TRUE((*ws)->compress());
  std::string got;
  char buf[256];
  base::Error err;
  for (;;) {
    auto r = (*ws)->Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      err = r.err;
      break;
    }
  }
  EXPECT_EQ(got, "hello, fragmented world");
  EXPECT_TRUE(err.Is(base::ErrEOF)) << err.Text();
  (*raw)->Close();  // the peer reports the close once the stream ends
  std::vector<std::string> results;
  for (std::string l = peer.Line(); !l.empty(); l = peer.Line())
    if (l.starts_with("RESULT ")) results.push_back(l.substr(7));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0].find("permessage-deflate"), std::string::npos) << results[0];
  EXPECT_EQ(results[1], "pong=same");
  EXPECT_EQ(results[2], "close=1001:bye");
}

}  // namespace
}  // namespace torvan::broker::client::rivu
