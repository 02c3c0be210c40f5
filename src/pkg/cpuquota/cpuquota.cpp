/*
 * Turns the CPU limit of the process's control group (v1) into a worker-thread count and applies
 * it. The cgroup table gives each subsystem's group path, and the mount table shows where that
 * hierarchy is mounted; joining the two yields the directory whose quota and period files are
 * read. Quota divided by period, rounded down, becomes the count. Errors travel up as values, and
 * an absent limit is a separate outcome from a failure. Set is the step that changes process-wide
 * state, and when it does, it returns a function that puts the former count back.
 */
#include "pkg/cpuquota/cpuquota.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/go.h"
#include "base/path.h"
#include "base/startup_record.h"
#include "base/text.h"

namespace torvan::pkg::cpuquota {

namespace {

constexpr const char* kTag = "cpuquota: ";

// Empty fields are kept, so "a,,b" gives three parts and the result holds at least one element
// even for empty input.
std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// from_chars stops at the first character it cannot use, so "12x" is caught by comparing the end
// pointer; a leading space, a plus sign or a value outside int fails too.
base::Result<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return base::Unexpected(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(s)));
  return v;
}

// Reads lines of up to 64 KiB; calls fn for each.
base::Error ForEachLine(const std::string& path, const std::function<base::Error(std::string_view)>& fn) {
  std::ifstream in(path);
  if (!in) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return base::Error::New("bufio.Scanner: token too long");
    if (base::Error e = fn(line)) return e;
  }
  if (in.bad()) return base::Errorf("read {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

base::Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line) {
  auto parts = SplitOn(line, ':');
  if (parts.size() != 3)
    return base::Unexpected(base::Error::New("invalid format for CGroupSubsys: " + base::Quote(line)));
  auto id = ParseInt(parts[0]);
  if (!id) return base::Unexpected(id.error());
  return CGroupSubsys{*id, SplitOn(parts[1], ','), parts[2]};
}

base::Result<std::map<std::string, CGroupSubsys>> parseCGroupSubsystems(const std::string& path) {
  std::map<std::string, CGroupSubsys> out;
  base::Error e = ForEachLine(path, [&](std::string_view line) -> base::Error {
    auto s = NewCGroupSubsysFromLine(line);
    if (!s) return s.error();
    // A line such as 4:cpu,cpuacct:/a is stored under both names; a later line naming the same
    // subsystem replaces the entry.
    for (const auto& name : s->Subsystems) out[name] = *s;
    return {};
  });
  if (e) return base::Unexpected(e);
  return out;
}

base::Result<MountPoint> NewMountPointFromLine(std::string_view line) {
  auto invalid = [&] {
    return base::Unexpected(base::Error::New("invalid format for MountPoint: " + base::Quote(line)));
  };
  auto f = SplitOn(line, ' ');
  // Six fixed fields, the "-" separator and three trailing fields make ten; optional fields before
  // the separator add to that.
  if (f.size() < 10) return invalid();
  auto mid = ParseInt(f[0]);
  if (!mid) return base::Unexpected(mid.error());
  auto pid = ParseInt(f[1]);
  if (!pid) return base::Unexpected(pid.error());
  // Zero can stand for not found because the search starts at 6, past the fixed fields.
  size_t sep = 0;
  for (size_t i = 6; i < f.size(); i++)
    if (f[i] == "-") {
      sep = i;
      break;
    }
  if (sep == 0 || f.size() - sep - 1 != 3) return invalid();
  MountPoint m;
  m.MountID = *mid;
  m.ParentID = *pid;
  m.DeviceID = f[2];
  m.Root = f[3];
  m.MountPoint_ = f[4];
  m.Options = SplitOn(f[5], ',');
  m.OptionalFields.assign(f.begin() + 6, f.begin() + static_cast<long>(sep));
  m.FSType = f[sep + 1];
  m.MountSource = f[sep + 2];
  m.SuperOptions = SplitOn(f[sep + 3], ',');
  return m;
}

base::Error parseMountInfo(const std::string& path, const std::function<base::Error(const MountPoint&)>& fn) {
  return ForEachLine(path, [&](std::string_view line) -> base::Error {
    auto m = NewMountPointFromLine(line);
    if (!m) return m.error();
    return fn(*m);
  });
}

// Works on the path text alone, without touching the disk. With Root /a mounted at /m, /a/b/c
// becomes b/c and then /m/b/c, while /a itself becomes "." and yields /m.
base::Result<std::string> MountPoint::Translate(const std::string& cgroup_path) const {
  namespace fs = std::filesystem;
  fs::path rel = fs::path(cgroup_path).lexically_relative(Root);
  if (rel.empty()) return base::Unexpected(base::Errorf("Rel: can't make {} relative to {}", cgroup_path, Root));
  std::string r = rel.string();
  // The slash is part of the test so that a child directory whose name merely begins with two dots
  // still passes.
  if (r == ".." || r.starts_with("../"))
    return base::Unexpected(base::Error::New("path " + base::Quote(cgroup_path) + " is not a descendant of mount point root " +
                                             base::Quote(Root) + " and cannot be exposed from " + base::Quote(MountPoint_)));
  if (r == ".") return fs::path(MountPoint_).lexically_normal().string();
  return base::JoinPath(MountPoint_, r);
}

base::Result<std::string> CGroup::readFirstLine(const std::string& param) const {
  std::ifstream in(path_ + "/" + param);
  if (!in) return base::Unexpected(base::Errorf("open {}/{}: {}", path_, param, std::strerror(errno)));
  std::string line;
  if (!std::getline(in, line)) return base::Unexpected(base::ErrUnexpectedEOF);
  return line;
}

base::Result<int64_t> CGroup::readInt(const std::string& param) const {
  auto line = readFirstLine(param);
  if (!line) return base::Unexpected(line.error());
  int64_t v = 0;
  auto [p, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
  if (line->empty() || ec != std::errc() || p != line->data() + line->size())
    return base::Unexpected(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(*line)));
  return v;
}

base::Result<CGroups> NewCGroups(const std::string& mountinfo_path, const std::string& cgroup_path) {
  auto subs = parseCGroupSubsystems(cgroup_path);
  if (!subs) return base::Unexpected(subs.error());
  CGroups out;
  base::Error e = parseMountInfo(mountinfo_path, [&](const MountPoint& m) -> base::Error {
    // Version 2 mounts have the type cgroup2 and are passed over.
    if (m.FSType != "cgroup") return {};
    for (const auto& opt : m.SuperOptions) {
      auto it = subs->find(opt);
      // Super options mix flags such as rw with subsystem names; the lookup keeps just the names
      // found in the cgroup table.
      if (it == subs->end()) continue;
      auto dir = m.Translate(it->second.Name);
      if (!dir) return dir.error();
      // A later mount of the same subsystem wins. operator[] would not compile, as CGroup has no
      // default constructor.
      out.groups.insert_or_assign(opt, CGroup(*dir));
    }
    return {};
  });
  if (e) return base::Unexpected(e);
  return out;
}

// The defined flag is true only with a usable ratio; otherwise err tells a failed read from a
// missing limit.
CPUQuotaResult CGroups::CPUQuota() const {
  auto it = groups.find("cpu");
  if (it == groups.end()) return {-1, false, {}};
  auto quota = it->second.readInt("cpu.cfs_quota_us");
  if (!quota) return {-1, false, quota.error()};
  // An unbounded quota (-1) counts as no quota.
  if (*quota <= 0) return {-1, false, {}};
  auto period = it->second.readInt("cpu.cfs_period_us");
  if (!period) return {-1, false, period.error()};
  // A period of zero or less gives no meaningful quota.
  if (*period <= 0) return {-1, false, {}};
  // Converted before dividing to keep the fraction: 250000 / 100000 gives 2.5, not 2.
  return {static_cast<double>(*quota) / static_cast<double>(*period), true, {}};
}

ThreadCount CPUQuotaToThreadCount(int min, const std::string& mountinfo_path, const std::string& cgroup_path) {
  auto cg = NewCGroups(mountinfo_path, cgroup_path);
  if (!cg) return {-1, CPUQuotaUndefined, cg.error()};
  auto q = cg->CPUQuota();
  if (!q.defined || q.err) return {-1, CPUQuotaUndefined, q.err};
  // A quota of 2.5 gives 2; 0.5 gives 0, which a min of 1 raises to 1. A min of zero or less turns
  // the raise off.
  int count = static_cast<int>(std::floor(q.quota));
  if (min > 0 && count < min) return {min, CPUQuotaMinUsed, {}};
  return {count, CPUQuotaUsed, {}};
}

SetResult Set(Options o) {
  auto print = [&](const std::string& s) {
    if (o.printf) o.printf(kTag + s);
  };
  // Copied because the returned closures outlive o, which ends with this call.
  auto printer = o.printf;
  auto count = o.count ? o.count : [](int min) { return CPUQuotaToThreadCount(min); };
  auto getenv = o.getenv ? o.getenv : [](const char* n) -> const char* { return std::getenv(n); };
  std::function<void()> no_change = [printer] {
    if (printer) printer(std::string(kTag) + "no worker-thread count to reset");
  };
  // A variable that is set but empty still counts, as only a null pointer means unset.
  if (const char* v = getenv(kThreadsEnv)) {
    print(fmt::format("honoring {}={}; worker-thread count not changed", kThreadsEnv, base::Quote(v)));
    return {no_change, {}};
  }
  ThreadCount tc = count(o.min);
  if (tc.err) return {no_change, tc.err};
  if (tc.status == CPUQuotaUndefined) {
    print(fmt::format("worker-thread count stays at {}: CPU quota undefined", base::WorkerThreads()));
    return {no_change, {}};
  }
  // Read before the new count is set below, or undo would restore the wrong value.
  int prev = base::WorkerThreads();
  std::function<void()> undo = [printer, prev] {
    if (printer) printer(fmt::format("{}resetting worker-thread count to {}", kTag, prev));
    base::SetWorkerThreads(prev);
  };
  if (tc.status == CPUQuotaMinUsed)
    print(fmt::format("worker-thread count updated to {} (the minimum allowed)", tc.count));
  else
    print(fmt::format("worker-thread count updated to {}: determined from CPU quota", tc.count));
  base::SetWorkerThreads(tc.count);
  return {undo, {}};
}

void StartHook() {
  Options o;
  // Before the logger exists: a record of its JSON form.
  o.printf = [](const std::string& msg) {
    // The record is built in full first so that it is handed over in a single write call.
    std::string line = base::StartupRecord("INFO", msg);
    (void)!::write(2, line.data(), line.size());
  };
  (void)Set(std::move(o));
}

}  // namespace torvan::pkg::cpuquota
