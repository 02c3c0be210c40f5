// The test process's own threads, read from /proc/self/task, for the tests
// that show waiting callers hold no thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace torvan::testing {

// Thread count by name (the kernel keeps 15 characters of it).
inline std::map<std::string, int> ThreadsByName() {
  std::map<std::string, int> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names[name]++;
  }
  return names;
}

// The process's threads.
inline int Threads() {
  int n = 0;
  for (const auto& [name, k] : ThreadsByName()) n += k;
  return n;
}

// The process's threads apart from grpc's executor ("default-executor"),
// which grows to its fixed cap of two per CPU under a burst of completions
// and keeps its threads (counted in *executor).
inline int ThreadsApartFromExecutor(int* executor = nullptr) {
  int n = 0, ex = 0;
  for (const auto& [name, k] : ThreadsByName()) {
    if (name.rfind("default-executo", 0) == 0) ex += k;
    else n += k;
  }
  if (executor) *executor = ex;
  return n;
}

// The names of the process's threads, for a failure message.
inline std::string ThreadNames() {
  std::string out;
  for (const auto& [k, v] : ThreadsByName()) out += k + "×" + std::to_string(v) + " ";
  return out;
}

}  // namespace torvan::testing
