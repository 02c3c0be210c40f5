#include "pkg/logging/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/logging/logger.h"

namespace torvan::pkg::logging {
namespace {

// Reads what is in fd now, without waiting.
std::string ReadReady(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads the pipe to its end while the queue is flushed and dropped, then
// closes both ends: everything the queue wrote.
std::string FlushToReader(std::shared_ptr<OutputQueue>& out, int fds[2]) {
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(out->Flush(base::DeadlineIn(std::chrono::seconds(10))));
  out.reset();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return text;
}

// A descriptor whose reader keeps up: the record is there when Write
// returns, and nothing was queued.
TEST(OutputQueue, WritesAtOnceWhileTheReaderKeepsUp) {
  struct Case {
    const char* name;
    bool socket;
  } cases[] = {{"pipe", false}, {"socket", true}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    int rd = fds[0], wr = fds[1];
    auto out = std::make_shared<OutputQueue>(wr);
    out->Write("{\"msg\":\"one\"}\n");
    out->Write("{\"msg\":\"two\"}\n");
    EXPECT_EQ(ReadReady(rd), "{\"msg\":\"one\"}\n{\"msg\":\"two\"}\n") << c.name;
    EXPECT_EQ(out->Queued(), 0u) << c.name;
    out.reset();
    ::close(rd);
    ::close(wr);
  }
}

// Nobody reads standard error (a pipe): tasks that log are not held, no
// spare worker starts, what does not fit is dropped and counted, and once
// the pipe drains every record kept arrives whole and in order, followed by
// the count of the dropped ones.
TEST(OutputQueue, FullPipeHoldsNoLoggerAndReportsTheDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  config::LogConfig cfg;
  cfg.Level = 2;
  auto factory = std::make_unique<LoggerFactory>(ctx, "node-1", cfg, fds[1]);
  Logger log = factory->NewLogger("x");

  const int tasks = base::WorkerThreads() * 2;
  const std::string filler(1024, 'f');
  // The pipe, the one batch the writer takes before the full pipe holds it
  // and a full queue together hold less than three queues' worth: the rest
  // must be dropped, however many workers log.
  const int per_task = static_cast<int>(3 * OutputQueue::kQueueBytes / filler.size()) / tasks + 1;
  base::WaitGroup started;
  started.Add();
  base::Go([&] { started.Done(); });
  started.Wait();
  const size_t threads_before = base::PoolThreads();

  base::WaitGroup wg;
  for (int t = 0; t < tasks; t++) {
    wg.Add();
    base::Go([&, t] {
      for (int i = 0; i < per_task; i++) log.Infow("record", "task", t, "seq", i, "filler", filler);
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(std::chrono::seconds(10)))) << "a logging task was held";
  // The writer waits in the kernel on the full pipe: long enough for the
  // runtime's monitor to notice a held worker, if there were one.
  base::SleepFor(std::chrono::milliseconds(300));
  base::WaitGroup more;
  for (int i = 0; i < 100; i++) {
    more.Add();
    base::Go([&] { more.Done(); });
  }
  EXPECT_TRUE(more.WaitUntil(base::DeadlineIn(std::chrono::seconds(5))));
  if (!base::ThreadTaskMode()) {
    EXPECT_LE(base::PoolThreads(), threads_before);
  }
  const uint64_t dropped = factory->Output().Dropped();
  EXPECT_GT(dropped, 0u);

  // The reader comes back.
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(factory->Flush(base::DeadlineIn(std::chrono::seconds(30))));
  cancel();  // the factory's file sink ends first
  log = Logger();
  factory.reset();  // with the last logger, its own description of the pipe goes too
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // task -> the seq it may show next (at least)
  uint64_t kept = 0, noticed = 0, notices = 0;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    auto j = nlohmann::json::parse(text.substr(from, nl - from), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "a record was cut";
    if (j["msg"] == "record") {
      int t = j["task"], seq = j["seq"];
      EXPECT_GE(seq, next[t]) << "task " << t;
      next[t] = seq + 1;
      kept++;
      continue;
    }
    // One notice per gap: the writer may have taken the queue while the
    // first records were dropped.
    EXPECT_EQ(j["lvl"], "WARN");
    EXPECT_EQ(j["host"], "node-1");
    uint64_t n = 0;
    std::string msg = j["msg"];
    ASSERT_EQ(std::sscanf(msg.c_str(), "dropped %lu log lines", &n), 1) << msg;
    noticed += n;
    notices++;
  }
  EXPECT_EQ(from, text.size());
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(noticed, dropped);
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(tasks) * per_task);
}

// A record that must go out (the last one of a process that ends) passes the
// bound, after the notice of the gap before it, and Flush waits for it.
TEST(OutputQueue, RecordThatMustGoOutPassesTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto out = std::make_shared<OutputQueue>(fds[1], [](uint64_t n) { return "gap " + std::to_string(n) + "\n"; });
  const std::string big(OutputQueue::kQueueBytes / 2, 'x');
  std::string rec = big + "\n";
  base::WaitGroup done;
  done.Add();
  base::Go([&] {
    // The pipe and the writer take the first; the writer takes the queue
    // once more before the full pipe holds it, after the first record or
    // a later one, so the queue keeps one or two of the other three and
    // drops the rest.
    for (int i = 0; i < 4; i++) out->Write(rec);
    out->Write("last\n", true);
    done.Done();
  });
  ASSERT_TRUE(done.WaitUntil(base::DeadlineIn(std::chrono::seconds(10))));
  const uint64_t dropped = out->Dropped();
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(dropped, 2u);
  EXPECT_FALSE(out->Flush(base::DeadlineIn(std::chrono::milliseconds(50))));  // nobody reads yet

  std::string text = FlushToReader(out, fds);
  // The records kept arrive whole, one notice counts the dropped ones, and
  // the record that must go out comes last.
  std::string rest = text;
  uint64_t kept = 0;
  for (size_t at; (at = rest.find(rec)) != std::string::npos; kept++) rest.erase(at, rec.size());
  EXPECT_EQ(kept + dropped, 4u);
  EXPECT_EQ(rest, "gap " + std::to_string(dropped) + "\nlast\n");
}

// After Seal nothing more is taken, not even a record that must go out,
// while what was queued before still goes out.
TEST(OutputQueue, SealedQueueTakesNoMoreRecords) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  auto out = std::make_shared<OutputQueue>(fds[1]);
  const std::string rec = std::string(6000, 'x') + "\n";  // past the pipe: the rest is queued
  out->Write(rec);
  out->Seal();
  out->Write("late\n");
  out->Write("late and must\n", true);
  std::string text = FlushToReader(out, fds);
  EXPECT_EQ(text, rec);
}

}  // namespace
}  // namespace torvan::pkg::logging
