// Helpers shared by the tests of this package.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace torvan::pkg::api::testing {

// Standard output of a shell command.
inline std::string RunCommand(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// Sets the process's time zone for the life of the value.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    Set(tz);
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace torvan::pkg::api::testing
