// Command-line flags and the facts noted when the process starts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/config.h"

namespace torvan::config {

namespace {

// The one record shared by InitProcess, which fills it, and the read accessors at the end. It is
// constructed on first use.
StartupState& State() {
  static StartupState s;
  return s;
}

const char kUsage[] =
    "Usage of torvan:\n"
    "  -clean\n"
    "    \tclean Torvan store on start\n"
    "  -config string\n"
    "    \tset config file name\n";

// The message goes to stdout and the usage text to stderr. Flushing in between keeps them in that
// order when both reach the same terminal. An empty message prints the usage alone.
int Reject(const std::string& msg) {
  if (!msg.empty()) std::fprintf(stdout, "%s\n", msg.c_str());
  std::fflush(stdout);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// Returns 0 on success and 2 on rejection. Results are stored as they are parsed, so flags ahead
// of a rejected one have already changed the output record.
int ParseCommandLine(int argc, char** argv, StartupState& out) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Reject("bad flag syntax: " + std::string(a));
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Splits at the first '=', so "-config=a=b" yields the value "a=b". "-config=" yields an
      // empty value, which still counts as given.
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "clean") {
      // A bare -clean never consumes the next argument: in "-clean false", the flag is set and
      // parsing stops at "false".
      if (!value) {
        out.clean = true;
        continue;
      }
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      bool known = false;
      for (auto* t : kTrue)
        if (*value == t) out.clean = true, known = true;
      for (auto* f : kFalse)
        if (*value == f) out.clean = false, known = true;
      if (!known) return Reject("invalid boolean value \"" + *value + "\" for -clean: parse error");
    } else if (name == "config") {
      if (!value) {
        if (i + 1 >= argc) return Reject("flag needs an argument: -config");
        // The next argument is taken even if it starts with a dash, so "-config -clean" sets the
        // file name to "-clean".
        value = argv[++i];
      }
      out.config_flag = *value;
    } else if (name == "help" || name == "h") {
      return Reject("");
    } else {
      return Reject("flag provided but not defined: -" + std::string(name));
    }
  }
  return 0;
}

// The lookup function is a parameter, so the check can run without the real environment. An empty
// variable counts as unset and falls through to the directory test.
bool checkIsKubernetes(const std::function<const char*(const char*)>& getenv, const std::string& sa_dir) {
  const char* host = getenv("KUBERNETES_SERVICE_HOST");
  if (host && *host) return true;
  struct stat st{};
  return ::stat(sa_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int InitProcess(int argc, char** argv) {
  StartupState& s = State();
  s.process_start_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  s.is_kubernetes = checkIsKubernetes([](const char* n) -> const char* { return std::getenv(n); });
  // Must come before the removal below, so that a rejected command line or a help request deletes
  // nothing.
  if (int rc = ParseCommandLine(argc, argv, s)) return rc;
  if (s.clean) {
    // Fixed path, whatever StorePath says; symbolic links are removed, not
    // followed. A failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all("./store", ec);
  }
  return 0;
}

// Until InitProcess has run, these accessors return the record's initial values.
const StartupState& Startup() { return State(); }
bool IsKubernetes() { return State().is_kubernetes; }
int64_t ProcessStartTimeMs() { return State().process_start_unix_ms; }

}  // namespace torvan::config
