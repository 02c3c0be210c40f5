// Both brokers in process over a pipe, the streaming server on a file store in
// a temporary directory, and queue clients on them: the queue benchmarks'
// common ground.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "config/config.h"
#include "pkg/client/queue_client.h"
#include "services/broker/options.h"

namespace torvan::bench {

class QueueBrokers {
 public:
  explicit QueueBrokers(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    dir_ = ::mkdtemp(tmpl.data());
    token_ = *services::broker::NewClientToken();
    pipe_ = broker::pkg::pipe::NewPipe(name);
    config::Config cfg;
    cfg.Broker.Port = broker::server::vuzivo::server::kRandomPort;
    rivu_ = *broker::server::vuzivo::server::NewServer(services::broker::RivuOptions(cfg, token_));
    base::Go([this] {
      rivu_->StartWithPipe(pipe_);
      done_.Send(base::Unit{});
    });
    rivu_->ReadyForConnections(std::chrono::seconds(5));
    broker::server::divo::server::Options d = broker::server::divo::server::DefaultOptions();
    d.ID = "torvan";
    d.StoreType = "FILE";
    d.FilestoreDir = dir_ + "/store";
    d.RIVUServerURL = "rivu://0.0.0.0:4224";
    d.Token = token_;
    d.RIVUClientOpts = {broker::client::rivu::SetCustomDialer(broker::client::rivu::PipeDialer(pipe_))};
    divo_ = *broker::server::divo::server::RunServerWithOpts(&d, nullptr);
  }
  ~QueueBrokers() {
    divo_->Shutdown();
    rivu_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  pkg::client::QueueClientPtr Client(std::string id) {
    auto o = pkg::client::NewClientOptions(std::move(id));
    o->SetMemoryPipe(pipe_).SetClientToken(token_);
    return *pkg::client::NewQueueClient(o, nullptr);
  }

 private:
  std::string dir_, token_;
  std::shared_ptr<broker::pkg::pipe::Pipe> pipe_;
  std::shared_ptr<broker::server::vuzivo::server::Server> rivu_;
  broker::server::divo::server::ServerPtr divo_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::bench
