/*
 * Puts a running array service on embedded brokers for tests, passing each start failure on as an
 * error.
 */
#include "services/array/testing/array.h"

#include <tuple>

namespace torvan::services::array::testing {

base::Result<ArrayPtr> StartArray(const base::Context& ctx, const Brokers& b, StartOptions o) {
  o.processServices = false;
  // 90 free of 100 is 10 % use, well under the storage guard's 95 % limit, so persistent sends
  // stay allowed.
  if (!o.disk) o.disk = [] { return base::Result<pkg::storage::DiskUsage>(pkg::storage::DiskUsage{100, 90}); };
  return Start(ctx, b.cfg, std::move(o));
}

ArrayOnBrokers::ArrayOnBrokers(StartOptions o, BrokersOptions b) : brokers(std::move(b)) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  if (!brokers.ok) {
    err = base::Error::New("brokers did not start: " + brokers.err);
    return;
  }
  o.logger = logs.Logger();
  auto r = StartArray(ctx, brokers, std::move(o));
  if (r) a = *r;
  else err = r.error();
}

ArrayOnBrokers::~ArrayOnBrokers() {
  // A test may have closed the service itself.
  if (a && !a->IsShutdown()) a->Close();
  cancel();
}

}  // namespace torvan::services::array::testing
