// The number of CPUs this process may run on.
#pragma once

#include <sched.h>
#include <unistd.h>

namespace torvan::base {

// The CPUs of the process's affinity mask (taskset, cpusets), else the CPUs
// online; at least 1.
inline int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace torvan::base
