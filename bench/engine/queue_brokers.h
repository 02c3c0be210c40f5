// Both brokers in process, the streaming server on a file store in a
// temporary directory, and queue clients on them: the queue benchmarks'
// common ground.
#pragma once

#include <string>

#include "pkg/client/queue_client.h"
#include "services/array/testing/brokers.h"

namespace torvan::bench {

class QueueBrokers : public services::array::testing::Brokers {
 public:
  explicit QueueBrokers(const std::string& name)
      : services::array::testing::Brokers({.store = services::array::testing::Store::kFile, .name = name}) {}
  pkg::client::QueueClientPtr Client(std::string id) {
    return *pkg::client::NewQueueClient(ClientOptions(std::move(id)), nullptr);
  }
};

}  // namespace torvan::bench
