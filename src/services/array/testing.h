// Test helpers: a log capture of the "array" logger.
#pragma once

#include <cstdint>

#include "pkg/logging/testing.h"

namespace torvan::services::array::testing {

// Records at `level` (default: debug) and up.
class LogCapture : public pkg::logging::testing::LogCapture {
 public:
  explicit LogCapture(int64_t level = 1) : pkg::logging::testing::LogCapture("array", level) {}
};

}  // namespace torvan::services::array::testing
