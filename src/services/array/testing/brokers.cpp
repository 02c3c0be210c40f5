/*
 * Runs a message server and, if asked, a streaming server inside the test process. The constructor
 * does the whole start in order: store directory, message server, real port written back into the
 * configuration, then the streaming server built from that finished configuration. A failing step
 * sets the error text and returns, which leaves the success flag false and the destructor to stop
 * whatever was already running.
 */
#include "services/array/testing/brokers.h"

#include <stdlib.h>

#include <system_error>

#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "services/broker/options.h"

namespace torvan::services::array::testing {

namespace vsrv = torvan::broker::server::vuzivo::server;
namespace dsrv = torvan::broker::server::divo::server;
namespace fs = std::filesystem;

Brokers::Brokers(BrokersOptions o) : cfg(std::make_shared<config::Config>(config::GetDefaultConfig())) { start(o); }

void Brokers::start(const BrokersOptions& o) {
  cfg->Host = o.host;
  if (o.store == Store::kFile) {
    if (!o.storeDir.empty()) {
      dir_ = o.storeDir;
    } else {
      // mkdtemp overwrites the six X characters in place, so it needs this writable string, which
      // then holds the real path.
      std::string tmpl = (fs::temp_directory_path() / (o.name + "-XXXXXX")).string();
      if (!::mkdtemp(tmpl.data())) {
        err = "cannot make a temporary directory for the file store";
        return;
      }
      dir_ = tmpl;
      // Only a directory made here is deleted at the end; one given by the caller stays.
      removeDir_ = true;
    }
    cfg->Store.StorePath = dir_;
  }

  // The kernel picks the loopback port as the listener opens; the
  // configuration then names it, so nothing else can take it in between.
  cfg->Broker.Port = vsrv::kRandomPort;
  auto s = vsrv::NewServer(services::broker::RivuOptions(*cfg, cfg->Broker.ClientToken));
  if (!s) {
    err = "message server: " + s.error().Text();
    return;
  }
  // Stored before the wait below, so that the destructor also stops a server that never became
  // ready.
  msg_ = *s;
  // The task holds copies and never touches the fixture, which may be gone before it ends if the
  // destructor's wait runs out.
  base::Go([m = msg_, p = cfg->Broker.MemoryPipe, d = done_] {
    m->StartWithPipe(p);
    d.Send(base::Unit{});
  });
  if (!msg_->ReadyForConnections(std::chrono::seconds(10))) {
    err = "message server: not ready for connections";
    return;
  }
  std::string addr = Address();
  if (auto colon = addr.rfind(':'); colon != std::string::npos) cfg->Broker.Port = std::atoi(addr.c_str() + colon + 1);

  if (o.streaming) {
    auto d = services::broker::DivoOptions(*cfg, cfg->Broker.ClientToken, nullptr);
    if (o.store == Store::kMemory) {
      d.StoreType = "MEMORY";
    } else {
      // As the supervisor does before each start: the truncation marker of
      // a previous start goes, the store stays.
      std::error_code ec;
      // The error code overload does not throw, and a marker that is not there is no failure.
      fs::remove(fs::path(d.FilestoreDir) / ".truncate.lck", ec);
    }
    auto ds = dsrv::RunServerWithOpts(&d, nullptr);
    if (!ds) {
      err = "streaming server: " + ds.error().Text();
      return;
    }
    divo_ = *ds;
  }
  ok = true;
}

Brokers::~Brokers() {
  // Reverse order of the start; the directory goes last, once both servers have been told to stop.
  if (divo_) divo_->Shutdown();
  if (msg_) {
    msg_->Shutdown();
    done_.RecvUntil(base::DeadlineIn(std::chrono::seconds(10)));
  }
  if (removeDir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

pkg::client::OptionsPtr Brokers::ClientOptions(std::string id) const {
  auto o = pkg::client::NewClientOptions(std::move(id));
  o->SetMemoryPipe(cfg->Broker.MemoryPipe).SetClientToken(cfg->Broker.ClientToken);
  return o;
}

std::string Brokers::Address() const {
  if (!msg_) return {};
  auto a = msg_->Addr();
  return a ? a->address : std::string();
}

}  // namespace torvan::services::array::testing
