// Whole-file reading.
#pragma once

#include <string>

#include "base/error.h"

namespace torvan::base {

// The whole content of a file. Fails with "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace torvan::base
