// The process identifier file of a message server of its own (vuzivo_server
// -c with pid_file): it names the server's process, and a path that cannot
// be written stops the start with status 1.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "proc.h"
#include "vuzivo_raw.h"

namespace {

namespace fs = std::filesystem;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::VuzivoServer;

TEST(PidFileProcess, NamesTheServerOrStopsTheStart) {
  if (!fs::exists(VuzivoServer())) GTEST_SKIP() << "vuzivo_server not built";
  fs::path dir = fs::temp_directory_path() / ("torvan-pidfile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Removes the directory even when an ASSERT leaves the test early. Being declared before the
  // servers, it is destroyed after them.
  struct Cleanup {
    fs::path d;
    ~Cleanup() { fs::remove_all(d); }
  } cleanup{dir};
  // Rewrites the same p.conf for each start, with a newly picked port and the given pid_file.
  auto run = [&](const std::string& pidFile) {
    std::ofstream(dir / "p.conf", std::ios::trunc)
        << "host: 127.0.0.1\nport: " << FreePorts(1)[0] << "\npid_file: \"" << pidFile << "\"\n";
    return std::make_unique<Proc>(dir, std::vector<std::string>{"-c", "p.conf"},
                                  std::map<std::string, std::string>{}, std::vector<int>{}, VuzivoServer());
  };

  const fs::path pidFile = dir / "server.pid";
  auto s = run(pidFile.string());
  // The file is read only after this notice, when the server has finished starting.
  ASSERT_TRUE(s->WaitFor("Server is ready")) << s->err();
  std::ifstream f(pidFile);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, std::to_string(s->pid())) << "the server's own identifier, without a line end";
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait(), 0) << s->err();

  // The directory "missing" is never created, so the open fails with "No such file or directory"
  // whatever rights the test runs with.
  const std::string bad = (dir / "missing" / "server.pid").string();
  auto refused = run(bad);
  EXPECT_EQ(refused->Wait(), 1) << refused->err();
  EXPECT_NE(refused->err().find("Could not write pidfile: open " + bad + ": No such file or directory"),
            std::string::npos)
      << refused->err();
  // The refusal comes before the server ever reports itself ready.
  EXPECT_EQ(refused->err().find("Server is ready"), std::string::npos);
}

}  // namespace
