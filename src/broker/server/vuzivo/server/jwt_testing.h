// Test helper: keys and JWTs minted by tests/vuzivo/jwt_tool.py, which
// writes NKeys and signs with Python's cryptography package, independently
// of the code under test.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace torvan::broker::server::vuzivo::server::testing {

inline std::string jwtToolPath() {
  const char* s = std::getenv("TORVAN_SOURCE_DIR");
  return std::string(s ? s : ".") + "/tests/vuzivo/jwt_tool.py";
}

// Runs the tool on one request; a discarded value when python3 or its
// cryptography package is missing. Call from a test thread (it blocks).
inline nlohmann::json PyMint(const nlohmann::json& req) {
  namespace fs = std::filesystem;
  static int seq = 0;
  fs::path in = fs::temp_directory_path() /
                ("jwt-tool-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + ".json");
  {
    std::ofstream f(in);
    f << req.dump();
  }
  std::string cmd = "python3 " + jwtToolPath() + " < " + in.string() + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::error_code ec;
  fs::remove(in, ec);
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace torvan::broker::server::vuzivo::server::testing
