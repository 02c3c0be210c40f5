// The pattern service on both embedded brokers with the streaming server on
// a file store in a temporary directory (the shared fixture), and a producer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "services/array/array.h"
#include "services/array/testing/array.h"
#include "services/authorization/authorization.h"

namespace torvan::tests::downstream {

namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace arr = torvan::services::array;
using namespace std::chrono_literals;

struct ArrayOnFiles : arr::testing::ArrayOnBrokers {
  explicit ArrayOnFiles(std::shared_ptr<services::authorization::Service> authz = nullptr)
      : ArrayOnBrokers(With(std::move(authz)), {.store = arr::testing::Store::kFile, .name = "downstream"}) {}
  static arr::StartOptions With(std::shared_ptr<services::authorization::Service> authz) {
    arr::StartOptions o;
    o.authorization = std::move(authz);
    return o;
  }

  // Sends one message per body to `queue`; returns false on any failure.
  bool Put(const std::string& queue, std::initializer_list<std::string> bodies) {
    for (const auto& b : bodies) {
      pb::QueueMessage m;
      m.ClientID = "producer";
      m.Channel = queue;
      m.Body = b;
      auto r = a->SendQueueMessage(ctx, m);
      if (!r || r->IsError) {
        ADD_FAILURE() << (r ? r->Error : r.error().Text());
        return false;
      }
    }
    return true;
  }
};

}  // namespace torvan::tests::downstream
