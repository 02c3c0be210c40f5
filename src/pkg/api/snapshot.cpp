#include "pkg/api/snapshot.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "base/sync.h"
#include "config/config.h"
#include "pkg/storage/storage.h"

namespace torvan::pkg::api {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Round2(double v) { return std::round(v * 100) / 100; }

std::string OSHostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

Entity& Entity::SetValues(std::string_view side, std::string_view name, int64_t value) {
  BaseValues& b = side == "send" ? In : Out;
  if (name == "messages") {
    b.Messages += value;
  } else if (name == "volume") {
    b.Volume += value;
  } else if (name == "errors") {
    b.Errors += value;
  } else if (name == "responses") {
    b.Responses += value;
  } else if (name == "waiting") {
    b.Waiting = value;
  } else if (name == "expired") {
    b.Expired = value;
  } else if (name == "delayed") {
    b.Delayed = value;
  } else if (name == "last_seen") {
    b.LastSeen = value;
    if (value > LastSeen) LastSeen = value;
  }
  return *this;
}

Entity NewEntity(std::string type, std::string name) {
  Entity e;
  e.Time = NowMs();
  e.Type = std::move(type);
  e.Name = std::move(name);
  return e;
}

void EntitiesFamily::ReCalcLastSeen() {
  LastSeen = 0;
  for (const auto& [_, e] : Entities)
    if (e.LastSeen > LastSeen) LastSeen = e.LastSeen;
}

EntitiesGroup& EntitiesGroup::AddEntity(const std::string& family, Entity e) {
  auto it = Families.find(family);
  if (it == Families.end()) {
    EntitiesFamily f;
    f.Name = family;
    it = Families.emplace(family, std::move(f)).first;
  }
  EntitiesFamily& f = it->second;
  int64_t seen = e.LastSeen;
  std::string name = e.Name;
  f.Entities.insert_or_assign(std::move(name), std::move(e));
  if (seen > f.LastSeen) f.LastSeen = seen;
  if (f.LastSeen > LastSeen) LastSeen = f.LastSeen;
  return *this;
}

Entity* EntitiesGroup::GetEntity(const std::string& family, const std::string& name) {
  auto f = Families.find(family);
  if (f == Families.end()) return nullptr;
  auto e = f->second.Entities.find(name);
  return e == f->second.Entities.end() ? nullptr : &e->second;
}

void EntitiesGroup::ReCalcLastSeen() {
  LastSeen = 0;
  for (auto& [_, f] : Families) {
    f.ReCalcLastSeen();
    if (f.LastSeen > LastSeen) LastSeen = f.LastSeen;
  }
}

EntitiesGroup NewEntitiesGroup() {
  EntitiesGroup g;
  g.Created = NowMs();
  return g;
}

Topology NewTopology() {
  Topology t;
  t.Hosts.push_back(OSHostname());
  return t;
}

System NewSystem() {
  System s;
  s.Hostname = OSHostname();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    s.TotalCPUs = CPU_COUNT(&set);
  } else {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    s.TotalCPUs = n > 0 ? static_cast<int>(n) : 1;
  }
  return s;
}

System& System::Calc() {
  int64_t now = NowMs() / 1000;
  if (StartTime == 0) StartTime = static_cast<double>(config::ProcessStartTimeMs() / 1000);
  Uptime = static_cast<double>(now) - StartTime;
  if (ProcessMemory == 0) {
    MemoryUtilization = 0;
    return *this;
  }
  AvailableMemory = storage::GetMemoryLimit();
  if (AvailableMemory <= 0) {
    MemoryUtilization = 0;
  } else {
    MemoryUtilization = Round2(ProcessMemory / static_cast<double>(AvailableMemory) * 100);
    if (MemoryUtilization > 100) MemoryUtilization = 100;
  }
  auto du = base::Blocking([] { return storage::GetDiskUsage(); });
  if (!du || du->total == 0) {
    // A volume that reports no size has no usage to divide by.
    TotalStorage = du ? du->total : 0;
    AvailableStorage = du ? du->available : 0;
    StorageUtilization = 0;
  } else {
    TotalStorage = du->total;
    AvailableStorage = du->available;
    StorageUtilization =
        Round2(static_cast<double>(du->total - du->available) / static_cast<double>(du->total) * 100);
  }
  AvailableMemory = storage::GetMemoryLimit();
  return *this;
}

Snapshot NewSnapshot() {
  Snapshot s;
  s.Time = NowMs();
  s.Host = config::GetHostname();
  return s;
}

}  // namespace torvan::pkg::api
