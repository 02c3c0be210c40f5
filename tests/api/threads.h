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

// The process's threads apart from two pools of grpc's own, neither of
// which grows with the number of calls: its executor ("default-executor",
// counted in *executor), which grows to its fixed cap of two per CPU under a
// burst of completions and keeps its threads, and its timer threads
// (*timers), of which it starts more while its timers fire late on a loaded
// machine and keeps them a while after.
inline int ThreadsApartFromGrpcPools(int* executor = nullptr, int* timers = nullptr) {
  int n = 0, ex = 0, tm = 0;
  for (const auto& [name, k] : ThreadsByName()) {
    if (name.rfind("default-executo", 0) == 0) ex += k;
    else if (name.rfind("grpc_global_tim", 0) == 0) tm += k;
    else n += k;
  }
  if (executor) *executor = ex;
  if (timers) *timers = tm;
  return n;
}

// The names of the process's threads, for a failure message.
inline std::string ThreadNames() {
  std::string out;
  for (const auto& [k, v] : ThreadsByName()) out += k + "×" + std::to_string(v) + " ";
  return out;
}

}  // namespace torvan::testing
