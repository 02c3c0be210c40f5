// The pattern service on the embedded brokers of a Brokers fixture, for
// tests and benchmarks.
//
//   testing::ArrayOnBrokers f;                  // memory store
//   ASSERT_TRUE(f.a) << f.err.Text();
//   f.a->SendEvent(f.ctx, ev);
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "services/array/array.h"
#include "services/array/testing.h"
#include "services/array/testing/brokers.h"

namespace torvan::services::array::testing {

// Starts the pattern service on `b`'s configuration without the process-wide
// access-control and routing services (`o` may name its own), on a disk that
// reports 90 of 100 units free unless `o` names another.
base::Result<ArrayPtr> StartArray(const base::Context& ctx, const Brokers& b, StartOptions o = {});

// Brokers of its own, the pattern service on them logging to a capture
// (debug and up), and the context it was started with. On a failure `a` is
// null and `err` says why. The destructor closes the service, then ends the
// context, then stops the brokers.
struct ArrayOnBrokers {
  explicit ArrayOnBrokers(StartOptions o = {}, BrokersOptions b = {});
  ~ArrayOnBrokers();
  ArrayOnBrokers(const ArrayOnBrokers&) = delete;
  ArrayOnBrokers& operator=(const ArrayOnBrokers&) = delete;

  Brokers brokers;
  LogCapture logs;
  base::Context ctx;
  base::CancelFunc cancel;
  ArrayPtr a;
  base::Error err;
};

}  // namespace torvan::services::array::testing
