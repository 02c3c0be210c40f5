// Loading the one record: defaults, one configuration text, environment.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "base/startup_record.h"
#include "config/config.h"
#include "config/store.h"

namespace torvan::config {

namespace {

// The logger does not exist yet: the lines are records of the same JSON form,
// so that standard error holds nothing else.
void DefaultDiag(DiagLevel level, std::string_view msg) {
  const char* name = level == DiagLevel::kError ? "ERROR" : level == DiagLevel::kWarn ? "WARN" : "INFO";
  std::string line = base::StartupRecord(name, msg);
  (void)!::write(2, line.data(), line.size());
}

// Follows symbolic links, so a linked file counts; a directory called config.yaml or a path that
// cannot be examined does not.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The configuration of the process, written once by GetAppConfig. Outside call_once, `result` may
// be read only after `loaded` was seen true, and it is not changed after that; until then it holds
// an error.
struct ProcessRecord {
  std::once_flag once;
  Result<std::shared_ptr<Config>> result = base::Unexpected(base::Error::New("configuration not loaded"));
  std::atomic<bool> loaded{false};
};
ProcessRecord& Record() {
  static ProcessRecord r;
  return r;
}

// The names of the process environment's variables.
std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) {
    std::string_view entry = *e;
    out.emplace_back(entry.substr(0, entry.find('=')));
  }
  return out;
}

}  // namespace

// Four characters give three bytes, less one per padding sign: aGk= packs to 0x686900 and, with
// one pad, yields the two bytes of "hi". Missing padding is an error, and error offsets count the
// text with its line breaks removed.
Result<std::string> Base64Decode(std::string_view text) {
  auto val = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string s;  // line breaks inside the text are skipped
  s.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') s += c;
  auto illegal = [](size_t at) {
    return base::Unexpected(base::Errorf("illegal base64 data at input byte {}", at));
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; j++) {
      if (i + j >= s.size()) return illegal(s.size());
      unsigned char c = static_cast<unsigned char>(s[i + j]);
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (i + 4 != s.size() || j < 2 || (j == 2 && s[i + 3] != '=')) return illegal(i + j);
        pad++;
        // Zero bits stand in for the padding, so the bytes below sit at the same shifts in a full
        // and a short quantum.
        acc <<= 6;
        continue;
      }
      int v = val(c);
      if (v < 0 || pad > 0) return illegal(i + j);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

// Lets CONFIG hold either base64 or plain text. A space cannot occur in base64, so such text is
// returned untouched. Text that fails to decode is reported and also returned as it came, which
// leaves the verdict to getConfigFormat.
std::string decodeBase64(std::string_view text, const DiagFn& diag) {
  if (text.find(' ') != std::string_view::npos) return std::string(text);
  auto r = Base64Decode(text);
  if (r) return *r;
  const DiagFn& d = diag ? diag : DiagFn(DefaultDiag);
  d(DiagLevel::kError, fmt::format("error decoding config file base64 string: {} ", r.error().Text()));
  return std::string(text);
}

// Picks the format by trial: the first one in which the text both parses and fits the record wins.
// The trial decodes into a throwaway Config without the environment, so a bad variable cannot
// spoil the choice. Empty text passes as YAML; an empty result means neither format fits.
std::string getConfigFormat(std::string_view content) {
  for (const char* f : {"yaml", "toml"}) {
    Store s;
    if (s.ReadText(content, f)) continue;
    Config scratch;
    if (s.Decode(scratch, {}, false)) continue;
    return f;
  }
  return "";
}

std::string HostnameRule(std::string name) {
  if (name.empty()) return name;
  if (name[0] >= '0' && name[0] <= '9') name = "docker-" + name;
  int replaced = 0;
  for (char& ch : name)
    if (ch == '.' && replaced < 100) ch = '_', replaced++;
  return name;
}

// The last byte of the zeroed buffer is not offered to gethostname, so a name cut to fit still
// ends in a null.
std::string GetHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return HostnameRule(buf);
}

// Why a text has no format: the decode error of a text that parses as YAML
// but does not fit the record, else `fallback`.
std::string WhyNoFormat(std::string_view text, std::string_view fallback) {
  Store s;
  if (s.ReadText(text, "yaml")) return std::string(fallback);
  Config scratch;
  if (Error e = s.Decode(scratch, {}, false)) return e.Text();
  return std::string(fallback);
}

// Takes at most one text, from the flag, else CONFIG, else the directories, and lays it over the
// defaults; bound variables go on top. A text that cannot be read, parsed or converted is an
// error, but finding none is not: the defaults then stand.
Result<std::shared_ptr<Config>> LoadConfig(const LoadOptions& o) {
  auto getenv = o.getenv ? o.getenv : [](const char* n) -> const char* { return std::getenv(n); };
  DiagFn diag = o.diag ? o.diag : DiagFn(DefaultDiag);
  auto cfg = std::make_shared<Config>(GetDefaultConfig());
  cfg->SetStartTime(static_cast<int64_t>(std::time(nullptr)));

  Store store;
  bool have_file = false;
  bool searched_without_env = false;
  if (!o.config_flag.empty()) {
    // A named file that cannot be used ends the start: running on defaults
    // would silently drop what the file turns on.
    auto text = base::ReadFile(o.config_flag);
    if (!text) return base::Unexpected(base::Error::Wrap("error on load config file", text.error()));
    // The format comes from the content, so the extension of a named file has no say.
    std::string format = getConfigFormat(*text);
    if (format.empty())
      return base::Unexpected(base::Errorf("error on load config file: {}: {}", o.config_flag,
                                           WhyNoFormat(*text, "invalid file format")));
    if (Error e = store.ReadText(*text, format))
      return base::Unexpected(base::Errorf("error on load config file: {}: {}", o.config_flag, e.Text()));
    have_file = true;
  } else if (const char* env = getenv("CONFIG"); env && *env) {
    // Parsed from memory: the text may hold keys and secrets and is not
    // written to disk.
    std::string text = decodeBase64(env, diag);
    std::string format = getConfigFormat(text);
    if (format.empty())
      return base::Unexpected(base::Errorf("error on load config file: {}",
                                           WhyNoFormat(text, "invalid environment config format")));
    if (Error e = store.ReadText(text, format))
      return base::Unexpected(base::Errorf("error on load config file: CONFIG: {}", e.Text()));
    have_file = true;
  } else {
    // Without CONFIG the search goes on in the directories; only when it
    // finds nothing there either is the missing CONFIG worth an error.
    searched_without_env = true;
    // Directories come before extensions: config.ini in the first directory beats config.json in
    // the second.
    for (const auto& dir : o.dirs) {
      for (const auto& ext : Store::SearchExtensions()) {
        std::string path = JoinPath(dir, "config." + ext);
        if (!IsRegularFile(path)) continue;
        if (!Store::HasReader(ext)) {
          diag(DiagLevel::kWarn, fmt::format("config file {} skipped: no reader for the {} format", path, ext));
          continue;
        }
        auto text = base::ReadFile(path);
        if (!text) return base::Unexpected(base::Error::Wrap("error on load config file", text.error()));
        if (Error e = store.ReadText(*text, ext))
          return base::Unexpected(base::Errorf("error on load config file: {}: {}", path, e.Text()));
        have_file = true;
        break;
      }
      if (have_file) break;
    }
  }
  if (searched_without_env)
    diag(have_file ? DiagLevel::kInfo : DiagLevel::kError,
         "error on load config file: no config data from environment variable");
  // Has to come before Decode, which copies the bindings when it starts.
  bindEnv({"Host"});
  if (have_file) diag(DiagLevel::kInfo, "local config file was loaded");
  for (const auto& w : store.UnknownKeys()) diag(DiagLevel::kWarn, w);
  {
    std::vector<std::string> names = o.env_names;
    // An injected getenv means the process environment is not the source, so its names are not
    // checked in its place.
    if (names.empty() && !o.getenv) names = EnvironmentNames();
    for (const auto& w : UnknownVariables(names)) diag(DiagLevel::kWarn, w);
  }

  if (Error e = store.Decode(*cfg, getenv))
    return base::Unexpected(base::Error::Wrap("error loading configuration", e));
  // HostnameRule is applied to the machine's name only; a Host from the file or from HOST is kept
  // as written.
  if (cfg->Host.empty()) cfg->Host = o.hostname ? HostnameRule(o.hostname()) : GetHostname();
  return cfg;
}

// The first call decides for the process: later calls ignore their `dirs` and get the same shared
// record, or the same error, since a load that returned an error is not tried again.
Result<std::shared_ptr<Config>> GetAppConfig(const std::vector<std::string>& dirs) {
  auto& r = Record();
  std::call_once(r.once, [&] {
    LoadOptions o;
    o.dirs = dirs;
    o.config_flag = Startup().config_flag;
    r.result = LoadConfig(o);
    // Set after `result` and with release order, so a thread that sees true with acquire order
    // also sees the finished result.
    r.loaded.store(true, std::memory_order_release);
  });
  return r.result;
}

// Until a load has succeeded each call builds new defaults, so changes made to such a record reach
// no other caller.
std::shared_ptr<Config> GetConfig() {
  auto& r = Record();
  if (r.loaded.load(std::memory_order_acquire) && r.result) return *r.result;
  return std::make_shared<Config>(GetDefaultConfig());
}

// Gives an empty state until a load has succeeded. The last field is the seconds since the start
// by the wall clock, so it shifts when that clock is set.
ServerState GetServerState() {
  auto& r = Record();
  if (!r.loaded.load(std::memory_order_acquire) || !r.result) return {};
  const Config& c = **r.result;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  return {c.Host, c.GetVersion(), c.StartTime(), now - c.StartTime()};
}

std::string Host() {
  auto& r = Record();
  if (r.loaded.load(std::memory_order_acquire) && r.result) return (*r.result)->Host;
  return GetHostname();
}

std::string ClusterName() {
  auto& r = Record();
  if (r.loaded.load(std::memory_order_acquire) && r.result && (*r.result)->Cluster.Enable)
    return (*r.result)->Cluster.Name;
  return "torvan";
}

// Depends on the Kubernetes check alone, not on Cluster.Enable.
std::string NodeType() { return IsKubernetes() ? "cluster" : "standalone"; }

}  // namespace torvan::config
