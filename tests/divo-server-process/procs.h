// Streaming server processes of the divo_server program on one message
// server (run by a divo_server process of its own) in a temporary
// directory, for the fault-tolerance and partitioning tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../process/proc.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"

namespace divotest {

namespace base = torvan::base;
namespace rivu = torvan::broker::client::rivu;
using torvan::testing::Proc;
using namespace std::chrono_literals;

// The output of a shell command, without the trailing newline.
inline std::string sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string binary() {
  const char* d = std::getenv("TORVAN_BINARY_DIR");
  return std::string(d ? d : ".") + "/tests/divo-server-process/divo_server";
}

// Reads the process's output until standard output holds `text`.
inline bool waitOut(Proc& p, const std::string& text, base::Duration within = 30s) {
  auto dl = base::DeadlineIn(within);
  while (p.out().find(text) == std::string::npos) {
    if (base::Now() > dl) return false;
    p.Pump(20ms);
  }
  return true;
}

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/divo-procs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    std::filesystem::create_directories(root / "host");
    std::filesystem::create_directories(root / "store");
    auto ports = torvan::testing::FreePorts(4);
    port = ports[0];
    http = {ports[1], ports[2], ports[3]};
    // The message server (beside a streaming server of a cluster ID no test uses).
    host = std::make_unique<Proc>(root,
                                  std::vector<std::string>{"--dir", (root / "host").string(), "--port",
                                                           std::to_string(port), "--http", "-1", "--id", "host"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, binary());
    ASSERT_TRUE(waitOut(*host, "READY")) << host->err();
  }
  void TearDown() override {
    if (sc) sc->Close();
    if (nc) nc->Close();
    servers.clear();
    host.reset();
    std::filesystem::remove_all(root);
  }
  // Starts a streaming server on the message server.
  Proc& startServer(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", std::to_string(port), "--rivu-url", fmt::format("rivu://127.0.0.1:{}", port)});
    servers.push_back(std::make_unique<Proc>(root, args, std::map<std::string, std::string>{}, std::vector<int>{},
                                             binary()));
    return *servers.back();
  }
  void connectRivu() {
    rivu::Options ro = rivu::GetDefaultOptions();
    ro.Servers = {fmt::format("rivu://127.0.0.1:{}", port)};
    auto c = rivu::Connect(ro);
    ASSERT_TRUE(c) << c.error().Text();
    nc = *c;
  }

  std::filesystem::path root;
  int port = 0;
  std::vector<int> http;
  std::unique_ptr<Proc> host;
  std::vector<std::unique_ptr<Proc>> servers;
  std::shared_ptr<rivu::Conn> nc;
  torvan::broker::client::divo::ConnPtr sc;
};

}  // namespace divotest
