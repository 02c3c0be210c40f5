// Test helpers: an exporter of its own (private registry, any free port, one
// worker so reports are processed in queue order) and a flush that waits
// until every report queued before it has been processed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "base/context.h"
#include "base/timer.h"
#include "services/metrics/exporter.h"

namespace torvan::services::metrics::testing {

inline constexpr std::string_view kFlushChannel = "__flush";

struct TestExporter {
  // The registry outlives the test: the listener keeps serving it.
  prom::Registry* reg = new prom::Registry();
  std::shared_ptr<Exporter> e;
  base::Context ctx;
  base::CancelFunc cancel;
  double flushes = 0;

  explicit TestExporter(int workers = 1, bool stopped = false, int port = 0) {
    (void)reg->Register(prom::NewProcessCollector());
    (void)reg->Register(prom::NewRuntimeCollector());
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    if (stopped) cancel();
    Options o;
    o.port = port;
    o.registry = reg;
    o.workers = workers;
    auto r = Exporter::New(ctx, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    if (r) e = *r;
  }
  ~TestExporter() { cancel(); }

  // Requires: one worker. Waits (bounded) until the flush report went through.
  void Flush() {
    flushes++;
    e->ReportWaiting(kFlushChannel, flushes);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Get(e->waitingCollector(), {"", "queues", "receive", kFlushChannel}) == flushes) return;
      base::SleepFor(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "reports were not processed in time";
  }

  // The series' value, or -1 when it does not exist.
  template <class M>
  static double Get(const M& m, const Labels& l) {
    auto v = m.vec()->Value({NodeName(), l.client_id, l.type, l.side, l.channel});
    return v ? *v : -1;
  }

  // Series of the ten vectors, without the flush series.
  size_t SeriesCount() const {
    size_t n = 0;
    for (const auto* v :
         {e->messagesCollector().vec().get(), e->pendingCollector().vec().get(), e->volumeCollector().vec().get(),
          e->clientsCollector().vec().get(), e->errorsCollector().vec().get(), e->lastSeenCollector().vec().get(),
          e->delayedCollector().vec().get(), e->expirationCollector().vec().get(),
          e->responsesCollector().vec().get(), e->waitingCollector().vec().get()})
      n += v->SeriesCount();
    if (flushes > 0) n--;
    return n;
  }

  std::string Text() const { return e->PrometheusHandler().body; }
};

}  // namespace torvan::services::metrics::testing
