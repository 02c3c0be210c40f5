// The embedded servers' six-operation logger on top of a named logger: one
// JSON record per line, their fatal lines one level above error (they never
// end the process).
#pragma once

#include <memory>

#include "broker/server/vuzivo/logger/interface.h"
#include "pkg/logging/logger.h"

namespace torvan::services::broker {

class ServerLogger final : public torvan::broker::server::vuzivo::logger::Interface {
 public:
  explicit ServerLogger(pkg::logging::Logger log) : log_(std::move(log)) {}
  void Debugf(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kDebug, f, a); }
  void Tracef(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kDebug, f, a); }
  void Noticef(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kInfo, f, a); }
  void Warnf(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kWarn, f, a); }
  void Errorf(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kError, f, a); }
  void Fatalf(fmt::string_view f, fmt::printf_args a) override { Write(pkg::logging::Level::kDPanic, f, a); }

 private:
  void Write(pkg::logging::Level l, fmt::string_view f, fmt::printf_args a) {
    if (!log_.Enabled(l)) return;
    log_.Emit(l, std::source_location::current(), torvan::broker::server::vuzivo::logger::Format(f, a), {});
  }
  pkg::logging::Logger log_;
};

inline std::shared_ptr<ServerLogger> NewServerLogger(pkg::logging::Logger log) {
  return std::make_shared<ServerLogger>(std::move(log));
}

}  // namespace torvan::services::broker
