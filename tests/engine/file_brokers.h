// Both embedded brokers started as the broker supervisor starts them, with
// the streaming server on a file store in a fresh temporary directory, which
// goes with the fixture.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "config/config.h"
#include "services/broker/options.h"

namespace torvan::tests {

// Builds a default configuration, points the store path at its own directory, starts the message
// server in a background task and, once that is ready, the streaming server. Tests check `ok`
// first; `err` has text only when the streaming server refused to start. Destruction runs
// backwards: streaming server, message server, a wait for the background task, then the directory.
class FileBrokers {
 public:
  explicit FileBrokers(const std::string& prefix) : cfg(std::make_shared<config::Config>(config::GetDefaultConfig())) {
    // Process id plus this counter keep directories apart, both between test processes and between
    // fixtures of one process.
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
    cfg->Host = "node-1";
    cfg->Store.StorePath = dir_.string();
    auto ro = services::broker::RivuOptions(*cfg, cfg->Broker.ClientToken);
    ro->NoSigs = true;
    auto s = torvan::broker::server::vuzivo::server::NewServer(ro);
    if (!s) return;
    msg_ = *s;
    // The task holds its own references, so the server and channel outlive an early return here.
    base::Go([m = msg_, p = cfg->Broker.MemoryPipe, d = done_] {
      m->StartWithPipe(p);
      d.Send(base::Unit{});
    });
    if (!msg_->ReadyForConnections(std::chrono::seconds(10))) return;
    auto o = services::broker::DivoOptions(*cfg, cfg->Broker.ClientToken, nullptr);
    auto d = torvan::broker::server::divo::server::RunServerWithOpts(&o, nullptr);
    if (!d) {
      err = d.error().Text();
      return;
    }
    divo_ = *d;
    ok = true;
  }
  ~FileBrokers() {
    if (divo_) divo_->Shutdown();
    if (msg_) {
      msg_->Shutdown();
      done_.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
    }
    // With an error code, remove_all reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<config::Config> cfg;
  bool ok = false;
  std::string err;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<torvan::broker::server::vuzivo::server::Server> msg_;
  std::shared_ptr<torvan::broker::server::divo::server::DivoServer> divo_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::tests
