// Both embedded brokers in the test process, started as the supervisor
// starts them: the message server on the pipe (and its loopback port) with
// a fresh client token, the streaming server on the memory store with the
// token on every internal connection. Plus a log capture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "config/config.h"
#include "pkg/client/client.h"
#include "pkg/logging/logger.h"
#include "services/broker/options.h"

namespace torvan::tests::engine_client {

namespace base = torvan::base;
namespace vsrv = torvan::broker::server::vuzivo::server;
namespace dsrv = torvan::broker::server::divo::server;
namespace client = torvan::pkg::client;
namespace rivu = torvan::broker::client::rivu;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F f, base::Duration t = 5s) {
  auto dl = base::DeadlineIn(t);
  while (!f()) {
    if (base::Now() > dl) return false;
    base::SleepFor(2ms);
  }
  return true;
}

// A logger writing its records to a temporary file.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("engine-client-log-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    config::LogConfig cfg;
    cfg.Level = 1;  // debug
    factory_ = std::make_unique<pkg::logging::LoggerFactory>(ctx_, "node-1", cfg, fd_);
  }
  ~LogCapture() {
    cancel_();
    factory_.reset();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  pkg::logging::Logger Logger() const { return factory_->NewLogger("client"); }
  std::vector<std::string> Grep(const std::string& text) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<pkg::logging::LoggerFactory> factory_;
};

class Brokers {
 public:
  // With a directory, the streaming server runs on a file store there.
  explicit Brokers(std::string fileStoreDir = {}) {
    token_ = *services::broker::NewClientToken();
    pipe_ = broker::pkg::pipe::NewPipe("engine-client-test");
    config::Config cfg;
    cfg.Broker.Port = vsrv::kRandomPort;
    auto opts = services::broker::RivuOptions(cfg, token_);
    auto s = vsrv::NewServer(opts);
    EXPECT_TRUE(s.has_value());
    rivu_ = *s;
    base::Go([this] {
      rivu_->StartWithPipe(pipe_);
      done_.Send(base::Unit{});
    });
    EXPECT_TRUE(rivu_->ReadyForConnections(5s));

    dsrv::Options d = dsrv::DefaultOptions();
    d.ID = "torvan";
    d.StoreType = fileStoreDir.empty() ? "MEMORY" : "FILE";
    d.FilestoreDir = fileStoreDir;
    d.RIVUServerURL = "rivu://0.0.0.0:4224";
    d.Token = token_;
    d.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe_))};
    auto ds = dsrv::RunServerWithOpts(&d, nullptr);
    EXPECT_TRUE(ds.has_value()) << (ds ? "" : ds.error().Text());
    if (ds) divo_ = *ds;
  }
  ~Brokers() {
    if (divo_) divo_->Shutdown();
    rivu_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(10s));
  }

  client::OptionsPtr Opts(std::string id) {
    auto o = client::NewClientOptions(std::move(id));
    o->SetMemoryPipe(pipe_).SetClientToken(token_).SetLogger(log.Logger());
    return o;
  }
  client::RivuClientPtr Core(std::string id) {
    auto c = client::NewRivuClient(Opts(std::move(id)));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  client::RivuClientPtr Store(std::string id, base::Duration deadline = 0s, base::Duration ackWait = 0s) {
    auto o = Opts(std::move(id));
    o->SetDeadline(deadline).SetStoreAckWait(ackWait);
    auto c = client::NewRivuStoreClient(o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    return c ? *c : nullptr;
  }
  // The loopback address of the message server's client port.
  std::string Address() { return rivu_->Addr() ? rivu_->Addr()->address : std::string(); }
  const std::string& Token() const { return token_; }
  const std::shared_ptr<broker::pkg::pipe::Pipe>& Pipe() const { return pipe_; }

  LogCapture log;

 private:
  std::string token_;
  std::shared_ptr<broker::pkg::pipe::Pipe> pipe_;
  std::shared_ptr<vsrv::Server> rivu_;
  dsrv::ServerPtr divo_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::tests::engine_client
