// The file store survives being killed at any moment: a writer program is
// SIGKILLed at a random time, round after round, and the store it leaves is
// reopened and checked each time.
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crash_common.h"

extern char** environ;

namespace torvan::tests::divo_filestore {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the writer, kills it after `killAfter` from its first printed batch,
// and returns the last sequence it printed per channel.
std::vector<uint64_t> runAndKill(const std::string& dir, uint64_t seed,
                                 std::chrono::milliseconds killAfter, int* exitInfo) {
  std::vector<uint64_t> printed(kChannels, 0);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::string prog = CRASH_WRITER, d = dir, sd = std::to_string(seed);
  char* argv[] = {prog.data(), d.data(), sd.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string pending;
  bool started = false, killed = false;
  auto deadline = Clock::now() + std::chrono::seconds(10);  // safety: first batch
  for (;;) {
    if (!killed && Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{fds[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = poll(&p, 1, killed ? 1000 : std::max<int>(0, static_cast<int>(left.count())));
    if (r == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::istringstream line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      char tag;
      int c;
      uint64_t seq;
      if (line >> tag >> c >> seq && tag == 'B' && c >= 0 && c < kChannels) {
        printed[c] = std::max(printed[c], seq);
        if (!started) {
          started = true;
          deadline = Clock::now() + killAfter;
        }
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *exitInfo = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
  return printed;
}

TEST(FileStoreCrash, SigkilledWriterLeavesARecoverableStore) {
  const std::string dir = [] {
    char tmpl[] = "/tmp/fscrashXXXXXX";
    return std::string(mkdtemp(tmpl)) + "/store";
  }();
  std::mt19937_64 rnd(20261215);
  std::vector<uint64_t> printedMax(kChannels, 0);
  const auto end = Clock::now() + std::chrono::seconds(30);
  int rounds = 0;
  for (; rounds < 24 && (rounds < 20 || Clock::now() < end); rounds++) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    int exitInfo = 0;
    auto printed = runAndKill(dir, rnd(), std::chrono::milliseconds(5 + rnd() % 150), &exitInfo);
    ASSERT_EQ(exitInfo, -SIGKILL) << "the writer ended on its own";
    // Open the way the supervisor does: a torn record is cut off.
    auto lim = limits();
    auto opened = st::NewFileStore(nullptr, dir, &lim, options(true));
    ASSERT_TRUE(opened) << opened.error().Text();
    auto rec = (*opened)->Recover();
    ASSERT_TRUE(rec) << rec.error().Text();
    ASSERT_TRUE(*rec);
    for (int c = 0; c < kChannels; c++) {
      SCOPED_TRACE(channelName(c));
      printedMax[c] = std::max(printedMax[c], printed[c]);
      auto it = (*rec)->Channels.find(channelName(c));
      ASSERT_NE(it, (*rec)->Channels.end());
      auto& ms = it->second->Channel->Msgs;
      auto fl = *ms->FirstAndLastSequence();
      // Everything printed is there, and nothing beyond what was stored.
      ASSERT_GE(fl.last, printedMax[c]);
      // The newest kMaxMsgs, contiguous. A slice may have been removed for
      // messages of the batch the kill cut off, so the window can start up to
      // one batch later.
      const uint64_t want = std::min<uint64_t>(fl.last, kMaxMsgs);
      ASSERT_GE(fl.first, fl.last - want + 1);
      ASSERT_LE(fl.first, fl.last - want + 1 + 8);
      ASSERT_EQ(ms->State()->count, static_cast<int64_t>(fl.last - fl.first + 1));
      for (uint64_t q = fl.first; q <= fl.last; q++) {
        auto m = ms->Lookup(q);
        ASSERT_TRUE(m && *m) << q;
        ASSERT_TRUE(checkMsg(c, q, **m)) << q;
      }
      EXPECT_FALSE(*ms->Lookup(fl.last + 1));
      // The next message gets last + 1.
      ASSERT_EQ(*ms->Store(makeMsg(c, fl.last + 1)), fl.last + 1);
      ASSERT_FALSE(ms->Flush());
      printedMax[c] = fl.last + 1;
      auto& subs = it->second->Subscriptions;
      ASSERT_EQ(subs.size(), 1u);
      EXPECT_GE(subs[0]->Sub->LastSent, printed[c]);
      EXPECT_LE(subs[0]->Pending.size(), 4u);
    }
    for (auto& cl : (*rec)->Clients) EXPECT_EQ(cl->ID.rfind("cl", 0), 0u);
    ASSERT_FALSE((*opened)->Close());
  }
  EXPECT_GE(rounds, 20);
  fs::remove_all(fs::path(dir).parent_path());
}

}  // namespace
}  // namespace torvan::tests::divo_filestore
