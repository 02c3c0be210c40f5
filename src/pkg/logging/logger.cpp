/*
 * Turns log calls into one-line JSON records and delivers them to standard error and to attached
 * Sinkers. Logger::Emit builds the record, and Core::Write hands it under one lock to the output
 * queue and then to LogSink, whose task passes each line to the Sinkers. A LoggerFactory creates
 * the Core and the LogSink; its loggers share that Core, so a level change reaches them all at
 * once. The LogSink task runs until its context ends, then drains its queue and closes the
 * Sinkers.
 */
#include "base/sync.h"
#include "pkg/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "base/go.h"
#include "pkg/logging/rotator.h"

namespace torvan::pkg::logging {

const char* LevelText(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "INFO";
}

// Configuration numbers are not Level values: 2 means kInfo, which is 0. With 5 the threshold is
// kFatal, so panic records are not written, though Emit still throws for them.
Level ThresholdFor(int64_t c) {
  switch (c) {
    case 2: return Level::kInfo;
    case 3: return Level::kWarn;
    case 4: return Level::kError;
    case 5: return Level::kFatal;
    default: return Level::kDebug;
  }
}

// ---- LogSink ----

LogSink::LogSink(base::Context ctx)
    : ctx_(std::move(ctx)), buff_(base::MakeChan<std::string>(kQueueCapacity)), ended_(base::MakeChan<base::Unit>(0)) {
  // Started in the body, when the members Run uses are already initialised.
  base::Go([this] { Run(); });
}

LogSink::~LogSink() {
  // The task refers to this sink; it must have ended (the context is over).
  if (!ctx_.IsDone()) return;  // a live process-wide sink is never destroyed
  // Run closes ended_ as its last step, which completes this receive; the members may go only
  // after that.
  base::Chan<base::Unit>::RecvCase c(ended_);
  base::Select({&c});
}

base::Error LogSink::AddSink(std::shared_ptr<Sinker> s) {
  std::lock_guard<base::Mutex> l(mu_);
  sinkers_.push_back(std::move(s));
  // Set after the push, so whoever sees the flag as true can count on a Sinker being in the list.
  has_sinkers_.store(true, std::memory_order_release);
  return {};
}

size_t LogSink::Write(std::string_view line) {
  // Asks the context first, so a line is not queued after its end just because there is room. A
  // Send that is waiting on a full queue gives up when the context ends. The size returned is the
  // same for a dropped line.
  if (ctx_.IsDone() || buff_.Send(std::string(line), ctx_) != base::ChanStatus::kOk)
    dropped_.fetch_add(1, std::memory_order_relaxed);
  return line.size();
}

void LogSink::Run() {
  base::Chan<base::Unit> done = ctx_.Done();
  while (true) {
    base::Chan<std::string>::RecvCase line(buff_);
    base::Chan<base::Unit>::RecvCase end(done);
    int r = base::Select({&line, &end});
    // Both cases may be ready at once; if the end is picked, the lines left in the queue are
    // handled by the drain below.
    if (r != 0 || !line.value) break;
    // Works on a copy of the list, so mu_ is not held during Sinker writes and AddSink needn't
    // wait for a slow one. A Sinker added later gets the lines from the next copy on.
    std::vector<std::shared_ptr<Sinker>> sinkers;
    {
      std::lock_guard<base::Mutex> l(mu_);
      sinkers = sinkers_;
    }
    for (auto& s : sinkers) (void)s->Write(*line.value);
  }
  std::vector<std::shared_ptr<Sinker>> sinkers;
  {
    std::lock_guard<base::Mutex> l(mu_);
    sinkers = sinkers_;
  }
  // Lines queued before the end are still written, so the last records of a
  // stopping process reach its files; Write refuses new ones from now on.
  for (auto r = buff_.TryRecv(); r.ok(); r = buff_.TryRecv())
    for (auto& s : sinkers) (void)s->Write(*r.value);
  for (auto& s : sinkers) (void)s->Close();
  // Must stay last: the destructor waits for this before the sink's members are destroyed.
  ended_.Close();
}

// ---- encoding ----

namespace detail {

void Core::Write(Level l, std::string_view line) {
  std::lock_guard<base::Mutex> g(mu);
  // Standard error first, then the sink, inside one lock: both see the
  // records in one order.
  out->Write(line, l == Level::kFatal);
  if (sink && sink->HasSinkers()) sink->Write(line);
  if (l == Level::kFatal) (void)out->Flush(base::DeadlineIn(kFatalFlush));
}

// Copies plain text and rewrites each verb: "%-5s|%05d|%.2f%%" becomes "{:<5}|{:05}|{:.2f}%". It
// throws on an unknown or cut-off verb; Sprintf catches that and returns the format text with a
// note.
std::string TranslatePrintf(std::string_view f) {
  std::string out;
  out.reserve(f.size() + 8);
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    // fmt reads a single brace as the start or end of a field, so literal ones are doubled.
    if (c == '{' || c == '}') {
      out += c;
      out += c;
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      i++;
      continue;
    }
    // %[flags][width][.precision]verb
    size_t j = i + 1;
    bool left = false, zero = false, plus = false, space = false, alt = false;
    for (; j < f.size(); j++) {
      char fl = f[j];
      if (fl == '-') left = true;
      else if (fl == '0') zero = true;
      else if (fl == '+') plus = true;
      else if (fl == ' ') space = true;
      else if (fl == '#') alt = true;
      else break;
    }
    size_t w0 = j;
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) j++;
    std::string_view width = f.substr(w0, j - w0);
    std::string_view prec;
    if (j < f.size() && f[j] == '.') {
      size_t p0 = ++j;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) j++;
      prec = f.substr(p0, j - p0);
      // In printf "%.f" means precision zero, but fmt needs the digit after the dot.
      if (prec.empty()) prec = "0";
    }
    if (j >= f.size()) throw std::runtime_error("incomplete verb");
    char verb = f[j];
    std::string type;
    bool quote = false;
    switch (verb) {
      // These leave the type out, so fmt formats by the argument's own type and a "%d" given a
      // string still works.
      case 'v': case 's': case 'd': case 't': break;
      case 'q': quote = true; break;
      case 'x': case 'X': case 'o': case 'b': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'c':
        type = verb;
        break;
      case 'p': type = "p"; break;
      default: throw std::runtime_error(std::string("unsupported verb %") + verb);
    }
    std::string spec;
    // printf pads on the left by default while fmt left-aligns text, so "%5s" must become "{:>5}".
    // With the zero flag no alignment is written, because fmt ignores '0' next to an explicit one.
    // The parts must follow in fmt's order: alignment, sign, '#', '0', width, precision, type.
    if (left) spec += '<';
    else if (!width.empty() && !zero) spec += '>';
    if (plus) spec += '+';
    else if (space) spec += ' ';
    if (alt) spec += '#';
    if (zero && !left) spec += '0';
    spec += width;
    if (!prec.empty()) (spec += '.') += prec;
    spec += type;
    if (quote) out += '"';
    out += spec.empty() ? "{}" : "{:" + spec + "}";
    if (quote) out += '"';
    // j is at the verb; the loop's own increment steps past it.
    i = j;
  }
  return out;
}

// Appends the inside of a JSON string; the caller writes the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // A valid UTF-8 sequence is copied; any other byte becomes U+FFFD.
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    // The length test must come first, as the bytes after i are read below.
    bool ok = len > 0 && i + len <= s.size();
    if (ok) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Second-byte ranges exclude overlong forms, surrogates and > U+10FFFF.
      unsigned char lo = 0x80, hi = 0xBF;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      ok = c1 >= lo && c1 <= hi;
      for (size_t k = 2; ok && k < len; k++) {
        unsigned char ck = static_cast<unsigned char>(s[i + k]);
        ok = ck >= 0x80 && ck <= 0xBF;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      // Moves on by a single byte, so a good character after a bad byte is kept. The surrogate ED
      // A0 80 gives three replacements, one for each byte.
      i++;
    }
  }
}

void AppendTime(std::string& out) {
  // The seconds part and the zone are cached per task for the current second.
  thread_local time_t cached_sec = -1;
  thread_local char prefix[32];  // "2024-03-05T14:07:09."
  thread_local char zone[8];     // "Z" or "+0200"
  auto now = std::chrono::system_clock::now();
  auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ms_total / 1000);
  int ms = static_cast<int>(ms_total % 1000);
  // Division truncates toward zero, so a time before 1970 needs a correction: -1 ms gives second 0
  // and -1, which becomes second -1 and 999.
  if (ms < 0) ms += 1000, sec -= 1;
  // Time zone conversion and formatting run only when the second changes; other records just add
  // fresh milliseconds.
  if (sec != cached_sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    std::strftime(prefix, sizeof(prefix), "%Y-%m-%dT%H:%M:%S.", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      zone[0] = 'Z', zone[1] = 0;
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      // An offset of 19800 seconds gives "+0530".
      std::snprintf(zone, sizeof(zone), "%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    cached_sec = sec;
  }
  out += prefix;
  // Three digits with leading zeros: 7 ms is written as "007".
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += zone;
}

void AppendSrc(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // The last directory and the file name.
  size_t last = file.rfind('/');
  // "/a/pkg/x.cpp" becomes "pkg/x.cpp"; a path with a single slash is kept whole. The last > 0
  // test keeps last - 1 from wrapping around for "/x.cpp".
  if (last != std::string_view::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  AppendEscaped(out, file);
  fmt::format_to(std::back_inserter(out), ":{}", loc.line());
}

}  // namespace detail

// ---- Logger ----

void Logger::Emit(Level l, const std::source_location& loc, std::string msg, std::string_view extra) const {
  // The level decides only whether a record is written. The panic and fatal effects at the end
  // happen even below the threshold or without a core.
  if (core_ && core_->Enabled(l)) {
    std::string rec;
    rec.reserve(96 + msg.size() + fields_.size() + extra.size());
    rec += "{\"lvl\":\"";
    rec += LevelText(l);
    rec += "\",\"time\":\"";
    detail::AppendTime(rec);
    if (src_) {
      rec += "\",\"src\":\"";
      detail::AppendSrc(rec, loc);
    }
    rec += "\",\"msg\":\"";
    detail::AppendEscaped(rec, msg);
    rec += '"';
    // Both are already encoded, each pair starting with a comma, so they go in unescaped. Passing
    // raw text as extra would break the record.
    rec += fields_;
    rec += extra;
    rec += "}\n";
    core_->Write(l, rec);
  }
  // Thrown after Core::Write has returned, so its lock is free again and the record has been
  // handed over.
  if (l == Level::kPanic) throw LogPanic(msg);
  // _Exit runs no destructors or exit handlers, so the flush inside Core::Write is what gets a
  // fatal record out.
  if (l == Level::kFatal) std::_Exit(1);
}

// Leaves this logger unchanged: the new one has its own copy of the fields. A key that is already
// bound is added a second time, not replaced.
Logger Logger::NewWith(std::string_view key, std::string_view value) const {
  std::string f = fields_;
  detail::AppendPairs(f, key, value);
  return Logger(core_, std::move(f), src_);
}

// std::map iterates in key order, so the text is stable: {b:2, a:1} gives "map[a:1 b:2]". Nothing
// is escaped here; Emit escapes the whole message.
std::string EchoLogger::MapText(const JSONMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    out += k;
    out += ':';
    out += v;
    first = false;
  }
  out += ']';
  return out;
}

// ---- LoggerFactory ----

namespace {
// Atomic so that Get can read it without the mutex, which only serialises Create.
std::atomic<LoggerFactory*> g_factory{nullptr};
base::Mutex g_factory_mu;
}  // namespace

LoggerFactory::LoggerFactory(const base::Context& ctx, std::string host, const config::LogConfig& cfg, int fd)
    : host_(std::move(host)), cfg_(cfg), sink_(std::make_unique<LogSink>(ctx)), core_(std::make_shared<detail::Core>()) {
  SetLevel(cfg_.Level);
  if (cfg_.FileEnable && !cfg_.FilePath.empty()) {
    auto r = std::make_shared<LogRotator>();
    r->Ctx = ctx;
    r->Filename = JoinLogPath(cfg_.FilePath, ".log");
    r->MaxSize = 100;
    r->MaxBackups = 3;
    r->MaxAge = 28;
    r->LocalTime = false;
    r->Compress = false;
    sink_->AddSink(r);
  }
  // The notice of records dropped on the way to standard error: a record of
  // this factory's form.
  std::string host_field;
  detail::AppendPairs(host_field, "host", host_);
  // Captures the encoded host by value, since loggers can keep the Core and its queue alive after
  // this factory is gone.
  core_->out = std::make_shared<OutputQueue>(fd, [host_field](uint64_t n) {
    std::string rec = "{\"lvl\":\"WARN\",\"time\":\"";
    detail::AppendTime(rec);
    rec += "\",\"msg\":\"dropped " + std::to_string(n) + " log lines\"" + host_field + "}\n";
    return rec;
  });
  core_->sink = sink_.get();
}

// Loggers may outlive the factory; what they queued still goes out, but the
// caller owns the descriptor and may close it next.
LoggerFactory::~LoggerFactory() { (void)Flush(base::DeadlineIn(kCloseFlush)); }

LoggerFactory* LoggerFactory::Create(const base::Context& ctx, std::string host, const config::LogConfig& cfg) {
  // Makes the check and the creation one step, so two first callers get the same factory.
  std::lock_guard<base::Mutex> l(g_factory_mu);
  if (auto* f = g_factory.load()) return f;
  // Nothing is stored on this path, so a later call can still create the factory.
  if (::fcntl(2, F_GETFD) < 0) return nullptr;  // standard error is not open
  auto* f = new LoggerFactory(ctx, std::move(host), cfg, 2);  // lives for the whole process
  g_factory.store(f);
  return f;
}

LoggerFactory* LoggerFactory::Get() { return g_factory.load(); }

// Loggers read the level on each call, so those already handed out follow the change.
void LoggerFactory::SetLevel(int64_t c) { core_->level.store(static_cast<int8_t>(ThresholdFor(c))); }

// The host is bound as the first field, so it precedes those added by NewWith or by a call.
Logger LoggerFactory::NewLogger(std::string_view) const {
  std::string fields;
  detail::AppendPairs(fields, "host", host_);
  return Logger(core_, std::move(fields), true);
}

EchoLogger LoggerFactory::NewEchoLogger(std::string_view) const {
  std::string fields;
  detail::AppendPairs(fields, "host", host_);
  // The false turns off "src": the adapter's own calls pass an empty source location.
  return EchoLogger(Logger(core_, std::move(fields), false));
}

}  // namespace torvan::pkg::logging
