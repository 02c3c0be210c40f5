// The two embedded brokers started as the supervisor starts them: the
// message server over the configuration's pipe asking for its loopback
// token, the streaming server on the memory store.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "config/config.h"
#include "services/broker/options.h"

namespace torvan::tests::engine {

namespace base = torvan::base;

// Both brokers on a fresh default configuration. `streaming` false starts
// the message server alone (the store clients then cannot connect).
class Brokers {
 public:
  explicit Brokers(bool streaming = true) : cfg(std::make_shared<config::Config>(config::GetDefaultConfig())) {
    cfg->Host = "node-1";
    auto ro = services::broker::RivuOptions(*cfg, cfg->Broker.ClientToken);
    ro->NoSigs = true;
    auto s = torvan::broker::server::vuzivo::server::NewServer(ro);
    if (!s) return;
    msg_ = *s;
    base::Go([m = msg_, p = cfg->Broker.MemoryPipe, d = done_] {
      m->StartWithPipe(p);
      d.Send(base::Unit{});
    });
    if (!msg_->ReadyForConnections(std::chrono::seconds(10))) return;
    if (streaming) {
      auto o = services::broker::DivoOptions(*cfg, cfg->Broker.ClientToken, nullptr);
      o.StoreType = "MEMORY";
      auto d = torvan::broker::server::divo::server::RunServerWithOpts(&o, nullptr);
      if (!d) {
        err = d.error().Text();
        return;
      }
      divo_ = *d;
    }
    ok = true;
  }
  ~Brokers() {
    if (divo_) divo_->Shutdown();
    if (msg_) {
      msg_->Shutdown();
      done_.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
    }
  }

  std::shared_ptr<config::Config> cfg;
  bool ok = false;
  std::string err;

 private:
  std::shared_ptr<torvan::broker::server::vuzivo::server::Server> msg_;
  std::shared_ptr<torvan::broker::server::divo::server::DivoServer> divo_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::tests::engine
