// Worker-thread count from the container's CPU quota (control groups v1).
// The cgroup and mount tables are read from injectable paths.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torvan::pkg::cpuquota {

inline constexpr const char* kProcSelfCGroup = "/proc/self/cgroup";
inline constexpr const char* kProcSelfMountInfo = "/proc/self/mountinfo";
// The environment setting that fixes the worker-thread count.
inline constexpr const char* kThreadsEnv = "TORVAN_WORKER_THREADS";

struct MountPoint {
  int MountID = 0;
  int ParentID = 0;
  std::string DeviceID;
  std::string Root;
  std::string MountPoint_;  // where it is mounted
  std::vector<std::string> Options;
  std::vector<std::string> OptionalFields;
  std::string FSType;
  std::string MountSource;
  std::vector<std::string> SuperOptions;
  // The directory of a control-group path under this mount.
  base::Result<std::string> Translate(const std::string& cgroup_path) const;
};

struct CGroupSubsys {
  int ID = 0;
  std::vector<std::string> Subsystems;
  std::string Name;
};

base::Result<CGroupSubsys> NewCGroupSubsysFromLine(std::string_view line);
base::Result<std::map<std::string, CGroupSubsys>> parseCGroupSubsystems(const std::string& path);
base::Result<MountPoint> NewMountPointFromLine(std::string_view line);
base::Error parseMountInfo(const std::string& path, const std::function<base::Error(const MountPoint&)>& fn);

class CGroup {
 public:
  explicit CGroup(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  base::Result<std::string> readFirstLine(const std::string& param) const;
  base::Result<int64_t> readInt(const std::string& param) const;

 private:
  std::string path_;
};

struct CPUQuotaResult {
  double quota = -1;
  bool defined = false;
  base::Error err;
};

class CGroups {
 public:
  std::map<std::string, CGroup> groups;
  CPUQuotaResult CPUQuota() const;
};

base::Result<CGroups> NewCGroups(const std::string& mountinfo_path, const std::string& cgroup_path);

enum CPUQuotaStatus : int { CPUQuotaUndefined = 0, CPUQuotaUsed = 1, CPUQuotaMinUsed = 2 };

struct ThreadCount {
  int count = -1;
  CPUQuotaStatus status = CPUQuotaUndefined;
  base::Error err;
};

// Count from the quota: rounded down, raised to `min` when below it.
ThreadCount CPUQuotaToThreadCount(int min, const std::string& mountinfo_path = kProcSelfMountInfo,
                                  const std::string& cgroup_path = kProcSelfCGroup);

struct Options {
  std::function<void(const std::string&)> printf;  // none: nothing is printed
  std::function<ThreadCount(int)> count;           // default: CPUQuotaToThreadCount
  int min = 1;
  std::function<const char*(const char*)> getenv;  // default: the process environment
};

struct SetResult {
  std::function<void()> undo;
  base::Error err;
};

// Applies the quota's count to the process-wide worker-thread setting unless
// the environment setting fixes it; prints one line about what it did.
SetResult Set(Options o = {});

// The start hook: Set with a printer of dated lines on standard error.
void StartHook();

}  // namespace torvan::pkg::cpuquota
