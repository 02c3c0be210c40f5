// Test helpers: a log capture and a `python3 -m http.server` on a directory.
#pragma once

#include "pkg/http/testing.h"
#include "pkg/logging/testing.h"

namespace torvan::services::broker::testing {

// The "broker" loggers' records, info and up.
class LogCapture : public pkg::logging::testing::LogCapture {
 public:
  LogCapture() : pkg::logging::testing::LogCapture("broker", 2) {}
};

using pkg::http::testing::PythonServer;

}  // namespace torvan::services::broker::testing
