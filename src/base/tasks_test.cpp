// The task record: what a live task shows, and that it leaves at its end.
#include <gtest/gtest.h>

#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/timer.h"

namespace torvan::base {
namespace {

using namespace std::chrono_literals;

// The states of the recorded tasks started from this file.
std::vector<std::string> Mine() {
  // Polled again and again by the test, so it takes a fresh snapshot on each call. The match on
  // the site text keeps out tasks that other code in the process may have started.
  std::vector<std::string> out;
  for (auto& t : Tasks())
    if (t.site.find("tasks_test.cpp") != std::string::npos) out.push_back(t.state);
  return out;
}

// Polls f every 2ms because a new task reaches its parked state at some moment after Go returns. f
// runs at least once, and false means it still failed after 10s.
template <class F>
bool Eventually(F f) {
  auto dl = DeadlineIn(10s);
  while (!f()) {
    if (Now() > dl) return false;
    SleepFor(2ms);
  }
  return true;
}

TEST(TaskRecord, ShowsWhatParkedTasksWaitOnAndForgetsEndedOnes) {
  auto ch = MakeChan<int>(0);
  Mutex mu;
  WaitGroup done;
  done.Add(3);
  mu.lock();
  Go([&] {
    (void)ch.Recv();
    done.Done();
  });
  Go([&] {
    std::lock_guard<Mutex> l(mu);
    done.Done();
  });
  Go([&] {
    // The sleep state can be seen only during these 500ms, and the channel and lock checks below
    // use up part of them.
    SleepFor(500ms);
    done.Done();
  });
  auto has = [&](const std::string& state) {
    auto m = Mine();
    return std::find(m.begin(), m.end(), state) != m.end();
  };
  EXPECT_TRUE(Eventually([&] { return has("waiting on a channel"); }));
  EXPECT_TRUE(Eventually([&] { return has("waiting on a lock"); }));
  EXPECT_TRUE(Eventually([&] { return has("waiting on a sleep"); }));
  for (auto& t : Tasks())
    if (t.site.find("tasks_test.cpp") != std::string::npos) {
      EXPECT_NE(t.site.find("src/base/tasks_test.cpp:"), std::string::npos) << t.site;
      EXPECT_NE(t.site.find("TestBody"), std::string::npos) << t.site;
    }
  ch.Close();
  mu.unlock();
  done.Wait();
  // Done runs inside the task body, so Wait can return just before the last task leaves the
  // record; hence the polling.
  EXPECT_TRUE(Eventually([&] { return Mine().empty(); }));

  // Unrecorded tasks run all the same.
  SetTaskRecording(false);
  auto gate = MakeChan<Unit>(0);
  WaitGroup quiet;
  quiet.Add();
  Go([&] {
    (void)gate.Recv();
    quiet.Done();
  });
  SleepFor(20ms);
  // The task is still alive here, since gate closes only below, so an empty list shows it was
  // never recorded.
  EXPECT_TRUE(Mine().empty());
  SetTaskRecording(true);
  gate.Close();
  quiet.Wait();
}

}  // namespace
}  // namespace torvan::base
