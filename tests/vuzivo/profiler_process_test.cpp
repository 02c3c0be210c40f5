// The profiling listener of a message server of its own (vuzivo_server -c
// with prof_port): its pages read with curl, and a clean stop with the
// listener open.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Shell;
using torvan::testing::VuzivoServer;

TEST(ProfilerProcess, PagesUnderDebugPprofAndACleanStop) {
  if (!fs::exists(VuzivoServer())) GTEST_SKIP() << "vuzivo_server not built";
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is needed";
  fs::path dir = fs::temp_directory_path() / ("torvan-profiler-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int port = FreePorts(1)[0];
  // -1: a port of the system's choosing, named in the notice. On every
  // interface, so that a peer off the loopback can try.
  std::ofstream(dir / "p.conf") << "host: 0.0.0.0\nport: " << port << "\nprof_port: -1\n";
  auto s = std::make_unique<Proc>(dir, std::vector<std::string>{"-c", "p.conf"}, std::map<std::string, std::string>{},
                                  std::vector<int>{}, VuzivoServer());
  ASSERT_TRUE(s->WaitFor("Server is ready")) << s->err();
  std::smatch m;
  std::string err = s->err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("profiling port: (\\d+)"))) << err;
  const std::string profPort = m[1].str();
  std::string base = "http://127.0.0.1:" + profPort + "/debug/pprof/";
  auto get = [&](const std::string& page) { return Shell("curl -s -m 5 -w '\\n%{http_code}' '" + base + page + "'"); };

  struct Page {
    std::string path;
    std::vector<std::string> holds;
  };
  const std::vector<Page> pages = {
      {"", {"<a href=\"tasks\">", "<a href=\"threads\">", "<a href=\"heap\">", "No CPU or blocking profile"}},
      // The accept loop of the client port is a task waiting on the network.
      {"tasks", {"tasks: ", "\ntask ", "server.cpp:"}},
      {"threads", {"threads: ", "task workers: ", "vuzivo_server"}},
      {"heap", {"heap of the C allocator", "in use: ", "arena: "}},
      {"heap?format=xml", {"<malloc version="}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    std::string body = get(p.path);
    EXPECT_TRUE(body.ends_with("\n200")) << body;
    for (const auto& h : p.holds) EXPECT_NE(body.find(h), std::string::npos) << h << " in\n" << body;
  }
  // Figures, not placeholders: the process holds memory and runs threads.
  std::string heap = get("heap");
  ASSERT_TRUE(std::regex_search(heap, m, std::regex("in use: (\\d+) bytes"))) << heap;
  EXPECT_GT(std::stoll(m[1].str()), 0);
  std::string threads = get("threads");
  ASSERT_TRUE(std::regex_search(threads, m, std::regex("threads: (\\d+)"))) << threads;
  EXPECT_GT(std::stoi(m[1].str()), 1);
  // No CPU profile is served, nor anything outside the pages.
  EXPECT_TRUE(get("profile").ends_with("\n404"));
  // The pages show the process's insides: a peer off the loopback is
  // refused (this machine's first other address, when it has one).
  std::string other = Shell("hostname -I 2>/dev/null | awk '{print $1}'");
  while (!other.empty() && (other.back() == '\n' || other.back() == ' ')) other.pop_back();
  if (!other.empty() && other.find(':') == std::string::npos) {
    std::string far =
        Shell("curl -s -m 5 -w '\\n%{http_code}' 'http://" + other + ":" + profPort + "/debug/pprof/tasks'");
    EXPECT_TRUE(far.ends_with("\n403")) << far;
  }

  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(), 0) << s->err();
  EXPECT_NE(s->err().find("Server Exiting.."), std::string::npos) << s->err();
  fs::remove_all(dir);
}

}  // namespace
