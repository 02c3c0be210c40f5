// Failover of a three-node torvan cluster, each node in network and UTS
// namespaces of its own, under queue and events-store load on every node
// (tests/process/failover.js, partitions left out), in one run:
//   time to a new leader after kill -9 of the leader,
//   time until both survivors confirm queue sends again,
//   the same two after SIGTERM of the leader (the graceful stop's outage),
//   sends answered during the failovers and their latency;
// three rounds of each, medians printed. With a baseline binary (first
// argument or TORVAN_BASELINE_BIN, e.g. a build of the previous version) the
// same rounds run against it first and each median is printed beside its
// ratio to the baseline's.
//
//   bench_cluster_failover [baseline torvan binary]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Run {
  std::map<std::string, std::string> medians;  // metric: "median (rounds)"
  std::string latency;                         // the failover calls' line
  bool ok = false;
};

Run runOnce(const std::string& binary, const std::string& label) {
  fs::path dir = fs::temp_directory_path() / ("torvan-failover-bench-" + std::to_string(::getpid()) + "-" + label);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = "TORVAN_FAILOVER_KILLS=3 TORVAN_FAILOVER_STOPS=3 TORVAN_FAILOVER_CUTS=0 TORVAN_FAILOVER_ANSWERS=0 "
                    "timeout 900 node '" TORVAN_FAILOVER_JS "' '" + binary + "' '" TORVAN_PROTO_FILE "' '" +
                    dir.string() + "' 2>&1";
  Run r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[8192];
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line = buf;
    out += line;
    if (line.starts_with("median ")) {
      std::istringstream in(line.substr(7));
      std::string name, rest;
      in >> name;
      std::getline(in, rest);
      r.medians[name] = rest;
    } else if (line.starts_with("failover calls answered")) {
      r.latency = line;
    }
  }
  int st = ::pclose(p);
  r.ok = !r.medians.empty();
  if (!r.ok || !WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "%s run:\n%s\n", label.c_str(), out.c_str());
  fs::remove_all(dir);
  return r;
}

double first(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (network and UTS namespaces)\n");
    return 2;
  }
  std::string baseline = argc > 1 ? argv[1] : (std::getenv("TORVAN_BASELINE_BIN") ? std::getenv("TORVAN_BASELINE_BIN") : "");
  Run base;
  if (!baseline.empty()) base = runOnce(baseline, "baseline");
  Run now = runOnce(TORVAN_BIN, "torvan");
  if (!now.ok) return 1;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"kill_new_leader_ms", "kill -9: new leader (ms)"},
      {"kill_served_again_ms", "kill -9: survivors confirm again (ms)"},
      {"stop_new_leader_ms", "SIGTERM: new leader (ms)"},
      {"stop_served_again_ms", "SIGTERM: survivors confirm again (ms)"},
  };
  std::printf("%-40s %-26s %-26s %s\n", "median of 3 rounds", "torvan (rounds)", "baseline (rounds)", "ratio");
  for (auto& [key, label] : rows) {
    std::string a = now.medians.count(key) ? now.medians[key] : "-";
    std::string b = base.medians.count(key) ? base.medians[key] : "-";
    std::string ratio = "-";
    if (a != "-" && b != "-" && first(b) > 0) ratio = std::to_string(first(a) / first(b)).substr(0, 4);
    std::printf("%-40s %-26s %-26s %s\n", label.c_str(), a.c_str(), b.c_str(), ratio.c_str());
  }
  std::printf("torvan: %s", now.latency.empty() ? "no failover calls\n" : now.latency.c_str());
  if (!base.latency.empty()) std::printf("baseline: %s", base.latency.c_str());
  return 0;
}
