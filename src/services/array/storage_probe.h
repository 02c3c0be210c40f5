// The storage guard's probe: measures the use of the store's file system and
// allows persistent sends (events store, single queue sends, queue batches)
// while it is at most 95 %. It measures every 5 s, then faster as the use
// rises (3 s above 80 %, 2 s above 90 %, 1 s above 95 %), and logs one line
// about the level at most every 5 s, none in the first 5 s.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pkg/logging/logger.h"
#include "pkg/storage/storage.h"
#include "services/array/decorators.h"

namespace torvan::services::array {

using DiskUsageFunc = std::function<base::Result<pkg::storage::DiskUsage>()>;

// The probe's state between measurements. One task at a time.
class StorageProbe {
 public:
  StorageProbe(std::shared_ptr<StorageState> state, pkg::logging::Logger log, base::TimePoint start);

  // One measurement taken at `now`: stores the utilization and the
  // allowance (a total of zero gives no number and disallows, without a
  // line; a failed reading logs and changes nothing) and returns how long to
  // wait before the next one.
  base::Duration Update(base::TimePoint now, const base::Result<pkg::storage::DiskUsage>& usage);

  base::Duration interval() const { return interval_; }

 private:
  std::shared_ptr<StorageState> state_;
  pkg::logging::Logger log_;
  base::TimePoint next_log_;
  base::Duration interval_ = std::chrono::seconds(5);
};

// Runs the probe until `ctx` ends, reading the disk with `disk`.
void RunStorageProbe(const base::Context& ctx, StorageProbe& probe, const DiskUsageFunc& disk);

}  // namespace torvan::services::array
