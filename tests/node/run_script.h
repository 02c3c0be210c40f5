// Runs a Node test script (one that prints "ok <check>" lines, see
// harness.js) from a C++ test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace torvan::tests {

// Why the script cannot run here (node, python3 when asked, or one of the npm
// `packages` under tests/node missing); empty when it can.
inline std::string NodeMissing(const std::filesystem::path& node_dir, std::initializer_list<const char*> packages,
                               bool python = false) {
  for (const char* pkg : packages)
    if (!std::filesystem::exists(node_dir / "node_modules" / pkg)) return std::string("npm package ") + pkg + " is not installed";
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (python && std::system("python3 --version >/dev/null 2>&1") != 0) return "python3 is not installed";
  return "";
}

// Runs the shell command to its end; returns its wait status and puts what
// it printed (standard error joined) into `out`.
inline int RunScript(const std::string& cmd, std::string* out) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  return ::pclose(p);
}

}  // namespace torvan::tests
