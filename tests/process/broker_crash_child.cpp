// The broker supervisor in a process of its own, for the crash and restart
// test: it starts both brokers on a store directory and talks to them over
// the in-memory pipe with the client token, as the server's own clients do.
//
//   broker_crash_child publish DIR FIRST   publishes "m-FIRST", "m-FIRST+1", ...
//                                          with acknowledgements, printing
//                                          "ACK n" after each, until killed
//   broker_crash_child verify DIR          prints "MSG <data>" for every stored
//                                          message in order, then "END"
// A failed start prints "START-ERROR <text>" and exits 3.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/divo/sub.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/options.h"
#include "config/config.h"
#include "pkg/logging/logger.h"
#include "services/broker/broker.h"

using namespace torvan;
using namespace std::chrono_literals;

namespace {

void Say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto cfg = std::make_shared<config::Config>(config::GetDefaultConfig());
  cfg->Host = "crash-node";
  cfg->Store.StorePath = argv[2];
  cfg->Broker.MonitoringPort = 0;  // no monitoring listener
  config::LogConfig lc;
  lc.Level = 3;  // warnings and up on standard error
  auto ctx = base::Context::Background();
  pkg::logging::LoggerFactory::Create(ctx, cfg->Host, lc);

  auto svc = services::broker::Service::New(cfg);
  if (base::Error err = svc->Start(ctx)) {
    Say("START-ERROR " + err.Text());
    return 3;
  }
  for (int i = 0; i < 1000 && !svc->IsReady(); ++i) base::SleepFor(10ms);

  namespace rivu = broker::client::rivu;
  namespace divo = broker::client::divo;
  auto o = rivu::GetDefaultOptions();
  o.Servers = {"rivu://pipe:1"};
  o.Token = cfg->Broker.ClientToken;
  (void)rivu::SetCustomDialer(rivu::PipeDialer(cfg->Broker.MemoryPipe))(o);
  auto nc = rivu::Connect(o);
  if (!nc) {
    Say("START-ERROR " + nc.error().Text());
    return 3;
  }
  auto sc = divo::Connect("torvan", "crash-" + std::to_string(::getpid()), {divo::RivuConn(*nc)});
  if (!sc) {
    Say("START-ERROR " + sc.error().Text());
    return 3;
  }
  Say("READY");
  std::fputs("READY\n", stderr);

  if (mode == "publish") {
    long n = argc > 3 ? std::atol(argv[3]) : 1;
    for (;; ++n) {
      if (base::Error err = (*sc)->Publish("_QUEUES_.crash", "m-" + std::to_string(n))) {
        Say("PUBLISH-ERROR " + err.Text());
        return 4;
      }
      Say("ACK " + std::to_string(n));
    }
  }

  // verify: everything stored, in order; done once nothing came for half a second.
  base::Mutex mu;
  std::vector<std::string> got;
  std::atomic<int64_t> last_ns{base::Now().time_since_epoch().count()};
  auto sub = (*sc)->Subscribe(
      "_QUEUES_.crash",
      [&](const divo::MsgPtr& m) {
        std::lock_guard g(mu);
        got.push_back(m->Data);
        last_ns.store(base::Now().time_since_epoch().count());
      },
      {divo::DeliverAllAvailable(), divo::MaxInflight(100000)});
  if (!sub) {
    Say("START-ERROR " + sub.error().Text());
    return 3;
  }
  while (base::Now().time_since_epoch().count() - last_ns.load() < std::chrono::nanoseconds(500ms).count())
    base::SleepFor(50ms);
  {
    std::lock_guard g(mu);
    for (auto& d : got) Say("MSG " + d);
  }
  Say("END");
  (void)(*sc)->Close();
  (*nc)->Close();
  svc->Close();
  return 0;
}
