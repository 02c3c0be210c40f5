// The structured logger: one JSON record per line to standard error and,
// through an asynchronous line sink, to the rotating log file.
//
//   auto* f = LoggerFactory::Create(ctx, host, cfg.Log);
//   Logger log = f->NewLogger("daemon");
//   log.Infof("starting %s", version);
//   log.Infow("client connected", "client_id", id, "port", 4222);
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "pkg/logging/output.h"

namespace torvan::pkg::logging {

namespace base = torvan::base;

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kDPanic = 3, kPanic = 4, kFatal = 5 };
const char* LevelText(Level l);
// The threshold for a configuration level: 0, 1 and values above 5 log debug.
Level ThresholdFor(int64_t config_level);

// Raised by the panic level in the calling task.
struct LogPanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A consumer of log lines.
class Sinker {
 public:
  struct WriteResult {
    size_t n = 0;
    base::Error err;
  };
  virtual ~Sinker() = default;
  virtual WriteResult Write(std::string_view line) = 0;
  virtual base::Error Close() = 0;
};

// The asynchronous line sink: a queue of 1000 lines drained by one task that
// gives each line to every Sinker. After the context ends the task writes the
// lines still queued, then closes the Sinkers; later lines are dropped (and
// counted) instead of blocking.
class LogSink {
 public:
  explicit LogSink(base::Context ctx);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  base::Error AddSink(std::shared_ptr<Sinker> s);
  // Queues a copy of the line; waits while the queue is full.
  size_t Write(std::string_view line);
  base::Error Sync() { return {}; }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Closed when the sink's task has ended.
  base::Chan<base::Unit> Ended() const { return ended_; }

  static constexpr size_t kQueueCapacity = 1000;

 private:
  void Run();
  base::Context ctx_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<Sinker>> sinkers_;
  base::Chan<std::string> buff_;
  base::Chan<base::Unit> ended_;
  std::atomic<uint64_t> dropped_{0};

 public:
  // False while no Sinker is attached: lines would only be discarded.
  bool HasSinkers() const { return has_sinkers_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> has_sinkers_{false};
};

namespace detail {

// The shared output: threshold, and the locked writer to the output
// descriptor (standard error, through a queue that never waits) and the sink.
struct Core {
  std::atomic<int8_t> level{0};
  std::shared_ptr<OutputQueue> out;
  base::Mutex mu;
  LogSink* sink = nullptr;
  bool Enabled(Level l) const { return static_cast<int8_t>(l) >= level.load(std::memory_order_relaxed); }
  // A fatal record is written before the call returns (the process ends
  // next), waiting at most kFatalFlush for the records queued before it.
  void Write(Level l, std::string_view line);
  static constexpr base::Duration kFatalFlush = std::chrono::seconds(5);
};

void AppendEscaped(std::string& out, std::string_view s);
void AppendTime(std::string& out);
void AppendSrc(std::string& out, const std::source_location& loc);

template <typename T>
void AppendValue(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<D>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_floating_point_v<D>) {
    if (v != v) out += "\"NaN\"";
    else if (v == std::numeric_limits<D>::infinity()) out += "\"+Inf\"";
    else if (v == -std::numeric_limits<D>::infinity()) out += "\"-Inf\"";
    else fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    out += '"';
    AppendEscaped(out, std::string_view(v));
    out += '"';
  } else if constexpr (std::is_same_v<D, base::Error>) {
    out += '"';
    AppendEscaped(out, v ? std::string_view(v.Text()) : std::string_view("<nil>"));
    out += '"';
  } else {
    out += '"';
    AppendEscaped(out, fmt::format("{}", v));
    out += '"';
  }
}

inline void AppendPairs(std::string&) {}
template <typename K, typename V, typename... Rest>
void AppendPairs(std::string& out, const K& k, const V& v, const Rest&... rest) {
  out += ",\"";
  AppendEscaped(out, std::string_view(k));
  out += "\":";
  AppendValue(out, v);
  AppendPairs(out, rest...);
}

// Plain text of one value for the line-joining forms.
template <typename T>
std::string PlainText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) return v ? "true" : "false";
  else if constexpr (std::is_convertible_v<const D&, std::string_view>) return std::string(std::string_view(v));
  else if constexpr (std::is_same_v<D, base::Error>) return v ? v.Text() : "<nil>";
  else return fmt::format("{}", v);
}
template <typename T>
constexpr bool IsText() {
  return std::is_convertible_v<const std::decay_t<T>&, std::string_view>;
}
// Values joined with a blank between two neighbours when neither is text.
template <typename... A>
std::string Sprint(const A&... a) {
  std::string out;
  bool prev_text = true, first = true;
  auto one = [&](const auto& v) {
    bool text = IsText<decltype(v)>();
    if (!first && !text && !prev_text) out += ' ';
    out += PlainText(v);
    prev_text = text;
    first = false;
  };
  (one(a), ...);
  return out;
}
// Values' text separated by single blanks.
template <typename... A>
std::string Sprintln(const A&... a) {
  std::string out;
  bool first = true;
  auto one = [&](const auto& v) {
    if (!first) out += ' ';
    out += PlainText(v);
    first = false;
  };
  (one(a), ...);
  return out;
}

// Printf arguments: error values as their text, enums as numbers, other
// pointers as addresses; everything else as fmt formats it.
template <typename T>
decltype(auto) PrintfArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, base::Error>) return v ? v.Text() : std::string("<nil>");
  else if constexpr (std::is_enum_v<D>) return static_cast<std::underlying_type_t<D>>(v);
  else if constexpr (std::is_pointer_v<D> && !std::is_convertible_v<D, const char*>)
    return static_cast<const void*>(v);
  else return (v);
}
// A printf format as an fmt format string ("%-5s" -> "{:<5}", "%v" -> "{}").
std::string TranslatePrintf(std::string_view f);
// printf-style formatting that never throws: a bad format or a missing
// argument yields the format text with a note.
template <typename... A>
std::string Sprintf(std::string_view f, const A&... a) {
  try {
    return fmt::vformat(TranslatePrintf(f), fmt::make_format_args(PrintfArg(a)...));
  } catch (const std::exception& e) {
    return std::string(f) + " (format error: " + e.what() + ")";
  }
}

}  // namespace detail

// A message or format text together with the caller's source location.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<detail::Core> core, std::string fields, bool with_src)
      : core_(std::move(core)), fields_(std::move(fields)), src_(with_src) {}

  bool Enabled(Level l) const { return core_ && core_->Enabled(l); }

  // printf-style forms.
  template <typename... A>
  void Debugf(Msg f, const A&... a) const { Logf(Level::kDebug, f, a...); }
  template <typename... A>
  void Infof(Msg f, const A&... a) const { Logf(Level::kInfo, f, a...); }
  template <typename... A>
  void Warnf(Msg f, const A&... a) const { Logf(Level::kWarn, f, a...); }
  template <typename... A>
  void Errorf(Msg f, const A&... a) const { Logf(Level::kError, f, a...); }
  template <typename... A>
  void Panicf(Msg f, const A&... a) const { Logf(Level::kPanic, f, a...); }

  // Message with key/value fields.
  template <typename... KV>
  void Debugw(Msg m, const KV&... kv) const { Logw(Level::kDebug, m, kv...); }
  template <typename... KV>
  void Infow(Msg m, const KV&... kv) const { Logw(Level::kInfo, m, kv...); }
  template <typename... KV>
  void Warnw(Msg m, const KV&... kv) const { Logw(Level::kWarn, m, kv...); }
  template <typename... KV>
  void Errorw(Msg m, const KV&... kv) const { Logw(Level::kError, m, kv...); }
  template <typename... KV>
  void Panicw(Msg m, const KV&... kv) const { Logw(Level::kPanic, m, kv...); }
  template <typename... KV>
  void Fatalw(Msg m, const KV&... kv) const { Logw(Level::kFatal, m, kv...); }

  // Values joined into the message.
  template <typename... A>
  void Debug(Msg m, const A&... a) const { LogV(Level::kDebug, m, a...); }
  template <typename... A>
  void Info(Msg m, const A&... a) const { LogV(Level::kInfo, m, a...); }
  template <typename... A>
  void Warn(Msg m, const A&... a) const { LogV(Level::kWarn, m, a...); }
  template <typename... A>
  void Error(Msg m, const A&... a) const { LogV(Level::kError, m, a...); }
  template <typename... A>
  void Panic(Msg m, const A&... a) const { LogV(Level::kPanic, m, a...); }
  template <typename... A>
  void Fatal(Msg m, const A&... a) const { LogV(Level::kFatal, m, a...); }

  // The embedded servers' interface. Their fatal messages are written one
  // level above error and never end the process.
  template <typename... A>
  void Noticef(std::string_view f, const A&... a) const {
    Emit(Level::kInfo, std::source_location::current(), detail::Sprintf(f, a...), {});
  }
  template <typename... A>
  void Tracef(std::string_view f, const A&... a) const {
    Emit(Level::kDebug, std::source_location::current(), detail::Sprintf(f, a...), {});
  }
  template <typename... A>
  void Fatalf(std::string_view f, const A&... a) const {
    Emit(Level::kDPanic, std::source_location::current(), detail::Sprintf(f, a...), {});
  }

  // An info record holding the bytes as text.
  size_t Write(std::string_view bytes) const {
    Emit(Level::kInfo, std::source_location::current(), std::string(bytes), {});
    return bytes.size();
  }

  // A logger on the same core with one more text field bound.
  Logger NewWith(std::string_view key, std::string_view value) const;
  base::Error Sync() const { return {}; }

  // Writes one record (used by the forms above and the HTTP adapter).
  void Emit(Level l, const std::source_location& loc, std::string msg, std::string_view extra_fields) const;

 private:
  template <typename... A>
  void Logf(Level l, const Msg& f, const A&... a) const {
    if (l < Level::kDPanic && !Enabled(l)) return;
    Emit(l, f.loc, detail::Sprintf(f.text, a...), {});
  }
  template <typename... KV>
  void Logw(Level l, const Msg& m, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "fields come in key/value pairs");
    if (l < Level::kDPanic && !Enabled(l)) return;
    std::string extra;
    detail::AppendPairs(extra, kv...);
    Emit(l, m.loc, std::string(m.text), extra);
  }
  template <typename... A>
  void LogV(Level l, const Msg& m, const A&... a) const {
    if (l < Level::kDPanic && !Enabled(l)) return;
    Emit(l, m.loc, sizeof...(A) == 0 ? std::string(m.text) : detail::Sprint(m.text, a...), {});
  }

  std::shared_ptr<detail::Core> core_;
  std::string fields_;  // encoded bound fields, each starting with ","
  bool src_ = false;
};

// The adapter the HTTP servers' framework writes through: same records, no
// "src". Prefix and level are kept but change nothing that is written.
class EchoLogger : public Logger {
 public:
  using JSONMap = std::map<std::string, std::string>;
  EchoLogger() = default;
  explicit EchoLogger(Logger l) : Logger(std::move(l)) {}

  EchoLogger& Output() { return *this; }  // a byte writer: each write is an info record
  void SetOutput(void*) {}
  void SetHeader(std::string_view) {}
  const std::string& Prefix() const { return prefix_; }
  void SetPrefix(std::string p) { prefix_ = std::move(p); }
  uint8_t Level() const { return level_; }
  void SetLevel(uint8_t l) { level_ = l; }

  template <typename... A>
  void Print(const A&... a) const {
    Emit(logging::Level::kInfo, {}, "[" + detail::Sprintln(a...) + "]", {});
  }
  template <typename... A>
  void Printf(std::string_view f, const A&... a) const {
    Emit(logging::Level::kInfo, {}, detail::Sprintf(f, a...), {});
  }
  void Printj(const JSONMap& m) const { Emit(logging::Level::kInfo, {}, MapText(m), {}); }
  void Debugj(const JSONMap& m) const { Emit(logging::Level::kDebug, {}, MapText(m), {}); }
  void Infoj(const JSONMap& m) const { Emit(logging::Level::kInfo, {}, MapText(m), {}); }
  void Warnj(const JSONMap& m) const { Emit(logging::Level::kWarn, {}, MapText(m), {}); }
  void Errorj(const JSONMap& m) const { Emit(logging::Level::kError, {}, MapText(m), {}); }
  void Fatalj(const JSONMap& m) const { Emit(logging::Level::kFatal, {}, MapText(m), {}); }
  void Panicj(const JSONMap& m) const { Emit(logging::Level::kFatal, {}, MapText(m), {}); }

  static std::string MapText(const JSONMap& m);

 private:
  std::string prefix_;
  uint8_t level_ = 0;
};

class LoggerFactory {
 public:
  // The process-wide factory: created by the first call, returned by later
  // ones (their arguments are ignored).
  static LoggerFactory* Create(const base::Context& ctx, std::string host, const config::LogConfig& cfg);
  // The process-wide factory, or nullptr before Create.
  static LoggerFactory* Get();

  // A factory of its own writing records to `fd` (tests and benchmarks).
  LoggerFactory(const base::Context& ctx, std::string host, const config::LogConfig& cfg, int fd);
  ~LoggerFactory();

  void SetLevel(int64_t config_level);
  Level Threshold() const { return static_cast<Level>(core_->level.load()); }
  Logger NewLogger(std::string_view name) const;
  EchoLogger NewEchoLogger(std::string_view name) const;
  LogSink& Sink() { return *sink_; }
  const std::string& host() const { return host_; }
  // The standard-error side: records dropped while its queue was full.
  const OutputQueue& Output() const { return *core_->out; }
  // Waits until the records queued for standard error are written, at most
  // until the deadline (false then). For the end of the process.
  bool Flush(base::Deadline d) const { return core_->out->Flush(d); }
  // Standard error takes no more records (see OutputQueue::Seal).
  void Seal() const { core_->out->Seal(); }
  // How long the destructor and the process's exit wait for that.
  static constexpr base::Duration kCloseFlush = std::chrono::seconds(2);

 private:
  std::string host_;
  config::LogConfig cfg_;
  std::unique_ptr<LogSink> sink_;
  std::shared_ptr<detail::Core> core_;
};

}  // namespace torvan::pkg::logging
