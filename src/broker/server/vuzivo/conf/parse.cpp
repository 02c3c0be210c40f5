/*
 * Builds the value tree of a configuration text. The parser pulls items from the lexer and keeps
 * two stacks, one of waiting keys and one of open maps and lists; a finished value goes into the
 * container on top, under the top key if that is a map. An include or an environment variable
 * starts a nested parser, and one Expansion passed by reference through them detects cycles and
 * limits include depth. The first error ends the parse and travels up as the result.
 */
#include "broker/server/vuzivo/conf/parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/path.h"

namespace torvan::broker::server::vuzivo::conf {

// ---------------------------------------------------------------------------
// Values

const Value& Value::plain() const {
  // One step is enough, because the parser unwraps a token before putting its value into a new
  // one, so tokens do not nest.
  if (isToken()) return token()->value;
  return *this;
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Nil: return "nil";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Integer: return "int64";
    case Kind::Float: return "float64";
    case Kind::DateTime: return "time";
    case Kind::Array: return "array";
    case Kind::Map: return "map";
    case Kind::Token: return "token";
  }
  return "unknown";
}

// Entries are never removed or reordered, so the positions in the index stay valid. Setting a, b
// and then a again keeps the order a, b and gives a its new value.
void Map::set(const std::string& key, Value v) {
  auto it = index_.find(key);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(v);
    return;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(v));
}

// Gives null for a missing key. The pointer goes into a vector, so setting a new key later can
// make it dangle; copy the value before storing anything.
const Value* Map::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// ---------------------------------------------------------------------------
// Paths

std::string dirOf(std::string_view p) {
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeping the slash makes the directory of /a.conf the root instead of an empty text.
  return base::CleanPath(p.substr(0, i + 1));
}

namespace {

std::string sysErrText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Reads a whole file. Included files must be regular files, so that an
// include of a device or a pipe cannot block or read without end.
base::Result<std::string> readFile(const std::string& path, bool regularOnly) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
  if (fd < 0) return base::Unexpected(base::Errorf("open {}: {}", path, sysErrText(errno)));
  struct stat st {};
  if (regularOnly && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return base::Unexpected(base::Errorf("read {}: not a regular file", path));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Unexpected(base::Errorf("read {}: {}", path, sysErrText(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Limits that keep a parse bounded whatever the input.
constexpr size_t kMaxIncludeDepth = 64;
constexpr size_t kMaxNesting = 256;

// What is being expanded right now, across nested parses: files being parsed
// (include chain) and environment variables being parsed as values.
struct Expansion {
  std::vector<std::string> files;
  // Holds a name only while its value is being parsed, so using one variable twice in a row is no
  // cycle.
  std::vector<std::string> envNames;
};

base::Result<MapPtr> parseText(std::string_view data, const std::string& path, bool pedantic, Expansion& ex);
base::Result<MapPtr> parseFileIn(const std::string& path, bool pedantic, Expansion& ex);

// Different spellings of one file, such as a symbolic link to it, must compare equal for the cycle
// check. weakly_canonical accepts a path that does not exist, so a missing file is reported later
// by the read.
std::string fileIdentity(const std::string& path) {
  std::error_code ec;
  auto canon = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return base::CleanPath(path);
  return canon.string();
}

class parser {
 public:
  // The lexer keeps a view of data, so the text must outlive the parser. The root map is the first
  // context and is shared with mapping_, so top-level values land directly in the result.
  parser(std::string_view data, const std::string& path, bool pedantic, Expansion& ex)
      : mapping_(std::make_shared<Map>()), lx_(data), fp_(dirOf(path)), path_(path), pedantic_(pedantic), ex_(ex) {
    if (path.empty()) fp_ = ".";
    ctxs_.emplace_back(mapping_);
  }

  base::Result<MapPtr> run() {
    for (;;) {
      item it = lx_.nextItem();
      if (it.typ == itemType::EOF_) break;
      if (auto err = processItem(it)) return base::Unexpected(err);
    }
    return mapping_;
  }

 private:
  base::Error processItem(const item& it) {
    switch (it.typ) {
      case itemType::Error:
        return base::Errorf("Parse error on line {}: '{}'", it.line, it.val);
      case itemType::Key:
        // The key waits here until its value is complete. In m { x = 1 } the stack grows to m, x;
        // the 1 takes x and the closing brace takes m.
        keys_.push_back(it.val);
        if (pedantic_) ikeys_.push_back(it);
        return {};
      case itemType::String:
        return set(it, Value(it.val));
      case itemType::Bool: {
        std::string v = it.val;
        for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "true" || v == "yes" || v == "on") return set(it, Value(true));
        if (v == "false" || v == "no" || v == "off") return set(it, Value(false));
        return base::Errorf("expected boolean value, but got '{}'", it.val);
      }
      case itemType::Integer: {
        auto n = parseInteger(it.val);
        if (!n) return n.error();
        return set(it, Value(*n));
      }
      case itemType::Float: {
        auto f = parseFloat(it.val);
        if (!f) return f.error();
        return set(it, Value(*f));
      }
      case itemType::DateTime: {
        auto t = parseDateTime(it.val);
        if (!t) return base::Errorf("expected Zulu formatted DateTime, but got '{}'", it.val);
        return set(it, Value(*t));
      }
      case itemType::ArrayStart:
        // The root map is counted too, so a size of 257 means 256 open levels, and the next one is
        // refused.
        if (ctxs_.size() > kMaxNesting) return nestingError(it);
        ctxs_.emplace_back(std::make_shared<Array>());
        return {};
      case itemType::ArrayEnd:
      case itemType::MapEnd: {
        if (ctxs_.size() <= 1) return base::Errorf("Parse error on line {}: 'unbalanced {}'", it.line, it.typ == itemType::MapEnd ? "map" : "array");
        Value v = std::move(ctxs_.back());
        ctxs_.pop_back();
        return set(it, std::move(v));
      }
      case itemType::MapStart:
        if (ctxs_.size() > kMaxNesting) return nestingError(it);
        ctxs_.emplace_back(std::make_shared<Map>());
        return {};
      case itemType::Variable:
        return variable(it);
      case itemType::Include:
        return include(it);
      case itemType::NIL:
      case itemType::Text:
      case itemType::CommentStart:
      case itemType::EOF_:
        return {};
    }
    return {};
  }

  base::Error nestingError(const item& it) {
    return base::Errorf("Parse error on line {}: 'values nested deeper than {} levels'", it.line, kMaxNesting);
  }

  base::Error set(const item& it, Value v) {
    if (pedantic_) {
      auto tk = std::make_shared<Token>();
      tk->item = it;
      tk->value = std::move(v);
      tk->sourceFile = path_;
      return setValue(Value(std::move(tk)));
    }
    return setValue(std::move(v));
  }

  base::Error setValue(Value v) {
    Value& ctx = ctxs_.back();
    if (ctx.isArray()) {
      // List elements use no key and keep their own positions; the key of the list stays on the
      // stack until the list ends.
      ctx.array()->push_back(std::move(v));
      return {};
    }
    if (keys_.empty()) return base::Error::New("Parse error: value without a key");
    std::string key = std::move(keys_.back());
    keys_.pop_back();
    if (pedantic_) {
      if (!v.isToken()) return {};
      if (!ikeys_.empty()) {
        const item& ik = ikeys_.back();
        // A value in a map reports where its key stands: for ab: 1 on the first line the position
        // becomes 0 instead of 4. The item's type and text stay those of the value.
        v.token()->item.line = ik.line;
        v.token()->item.pos = ik.pos;
        ikeys_.pop_back();
      }
    }
    ctx.map()->set(key, std::move(v));
    return {};
  }

  // Splits the text into a number and a suffix, ignoring the suffix's case and the blanks around
  // it. One letter means powers of 1000, two letters powers of 1024: -5k gives -5000 and 2MB gives
  // 2097152.
  static base::Result<int64_t> parseInteger(const std::string& text) {
    size_t last = 0;
    while (last < text.size() && ((text[last] >= '0' && text[last] <= '9') || text[last] == '-')) last++;
    std::string_view num(text.data(), last);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc::result_out_of_range) return base::Unexpected(base::Errorf("integer '{}' is out of the range", text));
    // The scan above takes a minus sign at any place, so 1-2 gets this far; from_chars stops at
    // the inner sign and the pointer comparison refuses the text.
    if (ec != std::errc() || p != num.data() + num.size() || num.empty())
      return base::Unexpected(base::Errorf("expected integer, but got '{}'", text));
    std::string suffix(text.substr(last));
    while (!suffix.empty() && std::isspace(static_cast<unsigned char>(suffix.back()))) suffix.pop_back();
    size_t b = 0;
    while (b < suffix.size() && std::isspace(static_cast<unsigned char>(suffix[b]))) b++;
    suffix = suffix.substr(b);
    for (auto& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int64_t mult = 1;
    if (suffix.empty()) mult = 1;
    else if (suffix == "k") mult = 1000;
    else if (suffix == "kb") mult = 1024;
    else if (suffix == "m") mult = 1000 * 1000;
    else if (suffix == "mb") mult = 1024 * 1024;
    else if (suffix == "g") mult = 1000 * 1000 * 1000;
    else if (suffix == "gb") mult = 1024LL * 1024 * 1024;
    else return base::Unexpected(base::Errorf("expected integer, but got '{}'", text));
    int64_t out = 0;
    // Both factors can fit while the product does not: 10000000000gb would need about 1.07e19,
    // above the 64-bit limit.
    if (__builtin_mul_overflow(n, mult, &out))
      return base::Unexpected(base::Errorf("integer '{}' is out of the range", text));
    return out;
  }

  static base::Result<double> parseFloat(const std::string& text) {
    // strtod sets errno on a range error but never clears it, so an old value would mislead the
    // check below.
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || text.empty())
      return base::Unexpected(base::Errorf("expected float, but got '{}'", text));
    if (errno == ERANGE && std::isinf(d)) return base::Unexpected(base::Errorf("float '{}' is out of the range", text));
    return d;
  }

  static std::optional<base::WallTime> parseDateTime(std::string_view s) {
    // DDDD-DD-DDTDD:DD:DDZ
    if (s.size() != 20) return std::nullopt;
    // Returns -1 for a non-digit, which the range checks below refuse for every field.
    auto num = [&](size_t at, size_t n) -> int {
      int v = 0;
      for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
      }
      return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59)
      return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                    std::chrono::day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
    // Wall times count nanoseconds in 64 bits (years 1678 to 2261); a date
    // outside that range is refused rather than wrapped.
    using Wall = base::WallClock::duration;
    // About 9.22e9 seconds on either side of 1970, so a year such as 9999 is refused before the
    // cast could overflow.
    constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Wall::max()).count();
    auto secs = tp.time_since_epoch().count();
    if (secs > kLimit || secs < -kLimit) return std::nullopt;
    return std::chrono::time_point_cast<Wall>(tp);
  }

  // Searches the open maps from the innermost outwards, then the environment. Only keys already
  // stored are seen, so a definition must come before its use: a: 1 followed by m { b: $a } gives
  // b the value 1. An included file has its own contexts and does not see the keys of the file
  // that includes it.
  base::Error variable(const item& it) {
    const std::string& name = it.val;
    Value found;
    bool ok = false;
    // The lexer drops the leading dollar sign, so an unquoted bcrypt hash arrives as a name
    // starting with 2a$. It is restored as a string and not looked up.
    if (name.size() >= 3 && name.compare(0, 3, "2a$") == 0) {
      found = Value("$" + name);
      ok = true;
    } else {
      for (auto c = ctxs_.rbegin(); c != ctxs_.rend() && !ok; ++c) {
        if (!c->isMap()) continue;
        if (const Value* v = c->map()->find(name)) {
          found = *v;
          ok = true;
        }
      }
      if (!ok) {
        if (const char* env = std::getenv(name.c_str())) {
          // With PORT set to $PORT the nested parse asks for the same name again and would recurse
          // without end.
          if (std::find(ex_.envNames.begin(), ex_.envNames.end(), name) != ex_.envNames.end())
            return base::Errorf("variable reference for '{}' on line {} could not be parsed: {}", name, it.line,
                                fmt::format("variable '{}' refers to itself", name));
          ex_.envNames.push_back(name);
          // Parsing the environment text as the value of a helper key gives it a type, as in a
          // file: 4222 becomes an integer. The parse is plain; in pedantic mode the token is added
          // below.
          auto m = parseText(fmt::format("pk={}", env), "", false, ex_);
          ex_.envNames.pop_back();
          if (!m) return base::Errorf("variable reference for '{}' on line {} could not be parsed: {}", name, it.line,
                                      m.error().Text());
          if (const Value* v = (*m)->find("pk")) {
            found = *v;
            ok = true;
          }
        }
      }
    }
    if (!ok) return base::Errorf("variable reference for '{}' on line {} can not be found", name, it.line);
    if (pedantic_) {
      Value plainV = found;
      if (found.isToken()) {
        // Copies of a value share the token, so this marks the definition in the map as used. The
        // reference gets its own token with its own position and file.
        found.token()->usedVariable = true;
        plainV = found.token()->value;
      }
      auto tk = std::make_shared<Token>();
      tk->item = it;
      tk->value = std::move(plainV);
      tk->sourceFile = path_;
      return setValue(Value(std::move(tk)));
    }
    return setValue(std::move(found));
  }

  base::Error include(const item& it) {
    std::string path = base::JoinPath(fp_, it.val);
    auto m = parseFileIn(path, pedantic_, ex_);
    if (!m) return base::Errorf("error parsing include file '{}', {}", it.val, m.error().Text());
    for (const auto& [k, v] : **m) {
      keys_.push_back(k);
      // setValue takes the position from this stack; without the push it could use up the item of
      // an enclosing key and lose the line in the included file.
      if (pedantic_ && v.isToken()) ikeys_.push_back(v.token()->item);
      if (auto err = setValue(v)) return err;
    }
    return {};
  }

  MapPtr mapping_;
  lexer lx_;
  std::vector<Value> ctxs_;
  std::vector<std::string> keys_;
  std::vector<item> ikeys_;
  std::string fp_;
  std::string path_;
  bool pedantic_;
  Expansion& ex_;
};

base::Result<MapPtr> parseText(std::string_view data, const std::string& path, bool pedantic, Expansion& ex) {
  parser p(data, path, pedantic, ex);
  return p.run();
}

base::Result<MapPtr> parseFileIn(const std::string& path, bool pedantic, Expansion& ex) {
  // With an empty chain no file is being read yet, and this one may be something like a pipe;
  // files reached from it must be regular.
  bool included = !ex.files.empty();
  std::string id = fileIdentity(path);
  if (std::find(ex.files.begin(), ex.files.end(), id) != ex.files.end())
    return base::Unexpected(base::Errorf("include cycle: '{}' is already being read", path));
  if (ex.files.size() >= kMaxIncludeDepth)
    return base::Unexpected(base::Errorf("includes nested deeper than {} files", kMaxIncludeDepth));
  auto data = readFile(path, included);
  if (!data) {
    if (pedantic) return base::Unexpected(data.error());
    return base::Unexpected(base::Errorf("error opening config file: {}", data.error().Text()));
  }
  ex.files.push_back(id);
  auto m = parseText(*data, path, pedantic, ex);
  // Runs even when the parse failed. Once off the chain, the same file may be included again from
  // another place.
  ex.files.pop_back();
  return m;
}

}  // namespace

base::Result<MapPtr> Parse(std::string_view data) {
  Expansion ex;
  return parseText(data, "", false, ex);
}

base::Result<MapPtr> ParseFile(const std::string& path) {
  Expansion ex;
  return parseFileIn(path, false, ex);
}

base::Result<MapPtr> ParseFileWithChecks(const std::string& path) {
  Expansion ex;
  return parseFileIn(path, true, ex);
}

base::Result<MapPtr> ParseWithChecks(std::string_view data, const std::string& path) {
  Expansion ex;
  // The text stands for the file at path, so an include of that same file counts as a cycle.
  if (!path.empty()) ex.files.push_back(fileIdentity(path));
  return parseText(data, path, true, ex);
}

}  // namespace torvan::broker::server::vuzivo::conf
