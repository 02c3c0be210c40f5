// The form of the lines written to standard error before the process's
// logger exists.
#pragma once

#include <string>
#include <string_view>

namespace torvan::base {

// One log record as a JSON line (ending in "\n") for the lines written before
// the process's logger exists: {"lvl":level,"time":<local time with
// milliseconds and zone, as the logger writes it>,"msg":msg}. Bytes that are
// not UTF-8 become U+FFFD.
std::string StartupRecord(std::string_view level, std::string_view msg);

}  // namespace torvan::base
