/*
 * Supplies the generic pool with a maker that builds a connected queue client from one shared
 * configuration whenever a name has no usable client.
 */
#include "pkg/client/queue_pool.h"

#include <fmt/format.h>

#include "broker/pkg/nuid/nuid.h"

namespace torvan::pkg::client {

OptionsPtr NewQueuePoolClientOptions(const config::Config& cfg) {
  auto o = NewClientOptions(fmt::format("{}-queue-pool_client-{}", cfg.Host, broker::pkg::nuid::Next()));
  o->SetMemoryPipe(cfg.Broker.MemoryPipe)
      .SetClientToken(cfg.Broker.ClientToken)
      .SetMaxInflight(cfg.Queue.MaxInflight)
      .SetPubAckWaitSeconds(cfg.Queue.PubAckWaitSeconds);
  return o;
}

QueuePoolPtr NewQueuePool(const base::Context& ctx, QueuePoolOptions opts, std::shared_ptr<const config::Config> cfg) {
  // The Queue section is shared by every client of the pool and only read.
  QueueConfigPtr queueCfg(cfg, &cfg->Queue);
  // The pool name is ignored: each call generates a fresh ClientID, so two racing first takes of
  // one name connect under different identifiers.
  return NewBasicQueuePool<QueueClient>(ctx, opts, [cfg, queueCfg, dir = opts.Queues](const std::string&) {
    auto o = NewQueuePoolClientOptions(*cfg);
    // One directory serves all the clients, so their reader counts add up; when null, every queue
    // counts as existing.
    o->Queues = dir;
    return NewQueueClient(o, queueCfg);
  });
}

}  // namespace torvan::pkg::client
