// Both embedded brokers in the test process, started as the supervisor
// starts them (the shared fixture), with engine clients on them that log to
// a capture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/timer.h"
#include "config/config.h"
#include "pkg/client/client.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/testing.h"
#include "services/array/testing/brokers.h"

namespace torvan::tests::engine_client {

namespace base = torvan::base;
namespace client = torvan::pkg::client;
namespace rivu = torvan::broker::client::rivu;
using namespace std::chrono_literals;

// Calls f, then sleeps 2 ms, until f returns true or t has passed. f runs at least once, even with
// a zero t, and the deadline is read only after a failed call, so a condition met during the last
// sleep still counts. A slow f is not interrupted.
template <class F>
bool Eventually(F f, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

class Brokers : public services::array::testing::Brokers {
 public:
  explicit Brokers(services::array::testing::Store store = services::array::testing::Store::kMemory)
      : services::array::testing::Brokers({.store = store, .name = "engine-client"}) {
    // The base constructor has already run here, so its outcome can be checked. A failed start is
    // recorded but does not stop the test body.
    EXPECT_TRUE(ok) << err;
  }

  client::OptionsPtr Opts(std::string id) {
    auto o = ClientOptions(std::move(id));
    o->SetLogger(log.Logger());
    return o;
  }
  // Returns null after recording a failure when the client can't be created, so callers must be
  // ready for a null pointer.
  client::RivuClientPtr Core(std::string id) {
    auto c = client::NewRivuClient(Opts(std::move(id)));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  client::RivuClientPtr Store(std::string id, base::Duration deadline = 0s, base::Duration ackWait = 0s) {
    auto o = Opts(std::move(id));
    // Both durations are passed on even when left at their zero defaults, and before the client is
    // created from these options.
    o->SetDeadline(deadline).SetStoreAckWait(ackWait);
    auto c = client::NewRivuStoreClient(o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }

  pkg::logging::testing::LogCapture log{"client"};  // debug and up
};

}  // namespace torvan::tests::engine_client
