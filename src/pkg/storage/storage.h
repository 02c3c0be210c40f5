// Disk usage of the store's file system and the container's memory limit.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace torvan::pkg::storage {

struct DiskUsage {
  int64_t total = 0;
  int64_t available = 0;
};

// The file system holding the configured StorePath (an empty path counts as
// "./store"), made absolute against the working directory.
base::Result<DiskUsage> GetDiskUsage();
base::Result<DiskUsage> GetDiskUsageOf(const std::string& path);

// The control group's memory limit in bytes (version 1); -1 when unreadable.
int64_t GetMemoryLimit(const std::string& path = "/sys/fs/cgroup/memory/memory.limit_in_bytes");

// A cgroup parameter file: its text without the last byte, as an integer.
base::Result<int64_t> readCgroupFile(const std::string& path);

}  // namespace torvan::pkg::storage
