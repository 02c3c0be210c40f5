/*
 * Turns disk usage readings into a shared flag that allows or stops storage, and polls faster as
 * the disk fills. RunStorageProbe sleeps, reads the disk and passes the reading to Update, whose
 * return value is the next wait.
 */
#include "services/array/storage_probe.h"

namespace torvan::services::array {

namespace {
constexpr base::Duration kLogEvery = std::chrono::seconds(5);
}

// The first utilization line can come only after five seconds.
StorageProbe::StorageProbe(std::shared_ptr<StorageState> state, pkg::logging::Logger log, base::TimePoint start)
    : state_(std::move(state)), log_(std::move(log)), next_log_(start + kLogEvery) {}

base::Duration StorageProbe::Update(base::TimePoint now, const base::Result<pkg::storage::DiskUsage>& usage) {
  // A failed reading leaves the flag, the utilization and the interval as they were.
  if (!usage) {
    log_.Errorf("error getting disk usage: %s", usage.error().Text());
    return interval_;
  }
  double total = static_cast<double>(usage->total);
  // With total 1000 and available 40 this gives 96, so storage is stopped and the next wait is one
  // second. Exactly 95 still allows it.
  double u = (total - static_cast<double>(usage->available)) / total * 100.0;
  state_->storageUtilization.store(u, std::memory_order_relaxed);
  // NaN compares false with everything: no number never allows.
  state_->allowStorageUsage.store(u <= 95.0, std::memory_order_relaxed);
  bool due = now > next_log_;
  if (u > 95.0) {
    interval_ = std::chrono::seconds(1);
    if (due) log_.Errorf("storage utilization has reached to a critical level of %.1f%%, storage is disabled", u);
  } else if (u > 90.0) {
    interval_ = std::chrono::seconds(2);
    if (due)
      log_.Errorf(
          "storage utilization has reached to a critical level of %.1f%%. Storage will be disabled when reached to "
          "95%%",
          u);
  } else if (u > 80.0) {
    interval_ = std::chrono::seconds(3);
    if (due)
      log_.Warnf(
          "storage utilization has reached to a warning level of %.1f%%. Storage will be disabled when reached to "
          "95%%",
          u);
  } else {
    interval_ = std::chrono::seconds(5);
    due = false;
  }
  // Moves on only when a line was written, which limits these messages to one per five seconds.
  if (due) next_log_ = now + kLogEvery;
  return interval_;
}

void RunStorageProbe(const base::Context& ctx, StorageProbe& probe, const DiskUsageFunc& disk) {
  base::Duration wait = probe.interval();
  while (!ctx.Sleep(wait)) {
    // statfs may block on a slow or remote file system.
    base::Result<pkg::storage::DiskUsage> usage = base::Blocking([&] { return disk(); });
    wait = probe.Update(base::Now(), usage);
  }
}

}  // namespace torvan::services::array
