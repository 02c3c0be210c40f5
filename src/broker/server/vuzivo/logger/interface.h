// The six-operation logging interface the message server writes through, and
// the optional close operation of loggers that own a resource (a file).
#pragma once

#include <fmt/printf.h>

#include "base/error.h"

namespace torvan::broker::server::vuzivo::logger {

// Each operation takes a printf-style format and its arguments; the logger
// formats (fmt::vsprintf) and writes one record.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Debugf(fmt::string_view format, fmt::printf_args args) = 0;
  virtual void Errorf(fmt::string_view format, fmt::printf_args args) = 0;
  virtual void Fatalf(fmt::string_view format, fmt::printf_args args) = 0;
  virtual void Noticef(fmt::string_view format, fmt::printf_args args) = 0;
  virtual void Tracef(fmt::string_view format, fmt::printf_args args) = 0;
  virtual void Warnf(fmt::string_view format, fmt::printf_args args) = 0;
};

// Implemented by loggers that can be closed; the server closes the logger it
// replaces and, at shutdown, a file logger.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Formats without ever throwing: a format the arguments do not fit is
// written as the format text itself.
inline std::string Format(fmt::string_view format, fmt::printf_args args) {
  try {
    return fmt::vsprintf(format, args);
  } catch (const std::exception&) {
    return std::string(format.data(), format.size());
  }
}

}  // namespace torvan::broker::server::vuzivo::logger
