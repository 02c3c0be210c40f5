// npm ws as the operator's client of a live monitor connection; skipped when
// node or the package is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/client/client.h"
#include "pkg/monitor/monitor.h"
#include "services/array/testing/brokers.h"
#include "ws_host.h"

namespace torvan::tests::monitor {
namespace {

namespace pb = torvan::protobuf;
namespace client = torvan::pkg::client;
using namespace std::chrono_literals;

// Runs a Node script as the watcher while a background task publishes the same event every 50 ms,
// then compares the script's whole output. The steady traffic is what lets the script see silence
// before "start" and a frame after it. Teardown order matters: the publisher task uses `pub` and
// `ctx` by reference, so it is stopped and awaited before the client disconnects, the host goes
// and the context is cancelled.
TEST(MonitorNode, OperatorSession) {
  const std::filesystem::path mods = TORVAN_MONITOR_DIR "/../node/node_modules";
  if (!std::filesystem::exists(mods / "ws")) GTEST_SKIP() << "npm package ws is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  services::array::testing::Brokers brokers;
  ASSERT_TRUE(brokers.ok) << brokers.err;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  mon::MonitorHost h;
  h.config = brokers.cfg;
  h.hostName = "1box";
  h.originAllowed = [](std::string_view o) { return o == "http://dash.local"; };
  auto host = std::make_unique<WsHost>(ctx, h);

  auto o = client::NewClientOptions("node-publisher");
  o->SetMemoryPipe(brokers.cfg->Broker.MemoryPipe).SetClientToken(brokers.cfg->Broker.ClientToken);
  auto pub = client::NewRivuClient(o);
  ASSERT_TRUE(pub);
  std::atomic<bool> stop{false};
  base::WaitGroup wg;
  wg.Add();
  base::Go([&] {
    while (!stop.load()) {
      pb::Event e;
      e.EventID = "n1";
      e.Channel = "live";
      e.ClientID = "p";
      e.Body = R"({"b":1,"a":"<x>"})";
      (void)(*pub)->SendEvents(ctx, e);
      base::SleepFor(50ms);
    }
    wg.Done();
  });

  // Error output is merged in, so any warning from node fails the exact comparison below. The
  // timeout bounds a hanging script to 30 seconds.
  std::string cmd = "NODE_PATH='" + mods.string() + "' timeout 30 node '" TORVAN_MONITOR_DIR
                    "/monitor_node.js' 'ws://127.0.0.1:" + std::to_string(host->Port()) +
                    "/monitor?channel=live&kind=events' http://dash.local 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives the wait status; 0 means a normal exit with code 0.
  int status = pclose(p);
  stop = true;
  wg.Wait();
  (*pub)->Disconnect();
  host.reset();
  cancel();

  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "frames before start: 0\n"
            "reply: Unknown command\n"
            "reply: torvan-1box Broker connected.\n"
            "frame: \"{\\n  \\\"messageId\\\": \\\"n1\\\",\\n  \\\"body\\\": {\\n    \\\"a\\\": \\\"\\\\u003cx\\\\u003e\\\",\\n"
            "    \\\"b\\\": 1\\n  }\\n}\"\n"
            "reply: Broker disconnected.\n");
}

}  // namespace
}  // namespace torvan::tests::monitor
