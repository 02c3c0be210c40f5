// The pattern service on both embedded brokers with the streaming server on
// a file store in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "services/array/array.h"
#include "services/array/testing.h"
#include "services/array/testing/brokers.h"
#include "services/authorization/authorization.h"

namespace torvan::tests::downstream {

namespace base = torvan::base;
namespace pb = torvan::protobuf;
namespace arr = torvan::services::array;
using namespace std::chrono_literals;

struct ArrayOnFiles {
  explicit ArrayOnFiles(std::shared_ptr<services::authorization::Service> authz = nullptr) {
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    if (!brokers.ok) {
      err = base::Error::New("brokers did not start: " + brokers.err);
      return;
    }
    arr::StartOptions o;
    o.logger = logs.Logger();
    o.processServices = false;
    o.authorization = std::move(authz);
    o.disk = [] { return base::Result<pkg::storage::DiskUsage>(pkg::storage::DiskUsage{100, 90}); };
    auto r = arr::Start(ctx, brokers.cfg, std::move(o));
    if (r) a = *r;
    else err = r.error();
  }
  ~ArrayOnFiles() {
    if (a && !a->IsShutdown()) a->Close();
    cancel();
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

  arr::testing::Brokers brokers{{.store = arr::testing::Store::kFile, .name = "downstream"}};
  arr::testing::LogCapture logs;
  base::Context ctx;
  base::CancelFunc cancel;
  arr::ArrayPtr a;
  base::Error err;
};

}  // namespace torvan::tests::downstream
