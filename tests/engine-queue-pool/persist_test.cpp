// The queue engine keeps what it accepted across a kill: a child process
// with both brokers and the pattern service takes 1,000 messages (one of
// them delayed), is killed with SIGKILL, and a second child on the same
// store finds every message and the delayed one exactly once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::string ChildPath() {
  const char* bin = std::getenv("TORVAN_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tests/engine-queue-pool/queue_persist_child";
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child Spawn(const std::string& mode, const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string path = ChildPath();
  char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(dir.c_str()), nullptr};
  Child c;
  if (posix_spawn(&c.pid, path.c_str(), &fa, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

// The next line of the child's output ("" at its end).
std::string Line(Child& c) {
  char buf[256];
  if (!c.out || !std::fgets(buf, sizeof(buf), c.out)) return "";
  std::string s(buf);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(QueuePersistence, KilledProcessLosesNothingAndReleasesTheDelayedOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("queue-persist-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  Child s = Spawn("send", dir.string());
  ASSERT_GT(s.pid, 0);
  EXPECT_EQ(Line(s), "SENT");
  ::kill(s.pid, SIGKILL);
  int st = 0;
  ::waitpid(s.pid, &st, 0);
  std::fclose(s.out);
  EXPECT_TRUE(WIFSIGNALED(st));

  Child p = Spawn("pull", dir.string());
  ASSERT_GT(p.pid, 0);
  std::string got = Line(p);
  ::waitpid(p.pid, &st, 0);
  std::fclose(p.out);
  std::istringstream in(got);
  std::string word;
  int messages = -1, distinct = -1, delayed = -1;
  in >> word >> messages >> distinct >> delayed;
  EXPECT_EQ(word, "GOT") << got;
  EXPECT_EQ(messages, 1000);
  EXPECT_EQ(distinct, 1000);
  EXPECT_EQ(delayed, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
