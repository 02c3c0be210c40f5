// Both embedded brokers on a file store with the pattern service, driven by
// the persistence test:
//
//   queue_persist_child send DIR   sends 999 messages and one delayed by 3 s
//                                  to queue "persist", prints "SENT", then
//                                  waits to be killed
//   queue_persist_child pull DIR   pulls "persist" until 1000 messages came
//                                  or 20 s passed, prints
//                                  "GOT <messages> <distinct ids> <delayed>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/go.h"
#include "base/timer.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/vuzivo/server/server.h"
#include "config/config.h"
#include "services/array/array.h"
#include "services/broker/options.h"

namespace base = torvan::base;
namespace arr = torvan::services::array;
namespace pb = torvan::protobuf;
using namespace std::chrono_literals;

// A port the kernel just handed out and took back.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int run(const std::string& mode, const std::string& dir) {
  auto cfg = std::make_shared<torvan::config::Config>(torvan::config::GetDefaultConfig());
  cfg->Host = "node-1";
  cfg->Store.StorePath = dir;
  // Other tests run beside this one: no fixed port of the defaults.
  cfg->Broker.Port = freePort();
  cfg->Broker.MonitoringPort = 0;
  auto ro = torvan::services::broker::RivuOptions(*cfg, cfg->Broker.ClientToken);
  ro->NoSigs = true;
  auto ms = torvan::broker::server::vuzivo::server::NewServer(ro);
  if (!ms) return 1;
  auto msg = *ms;
  base::Go([msg, p = cfg->Broker.MemoryPipe] { msg->StartWithPipe(p); });
  if (!msg->ReadyForConnections(10s)) return 1;
  auto o = torvan::services::broker::DivoOptions(*cfg, cfg->Broker.ClientToken, nullptr);
  // As the broker supervisor does before each start: the previous run's
  // truncation marker goes, the store stays.
  std::filesystem::remove(std::filesystem::path(o.FilestoreDir) / ".truncate.lck");
  auto ds = torvan::broker::server::divo::server::RunServerWithOpts(&o, nullptr);
  if (!ds) {
    std::cerr << "streaming server: " << ds.error().Text() << "\n";
    return 1;
  }
  arr::StartOptions so;
  so.processServices = false;
  so.disk = [] { return base::Result<torvan::pkg::storage::DiskUsage>(torvan::pkg::storage::DiskUsage{100, 90}); };
  auto a = arr::Start(base::Context::Background(), cfg, std::move(so));
  if (!a) {
    std::cerr << "array: " << a.error().Text() << "\n";
    return 1;
  }
  if (mode == "send") {
    for (int i = 0; i < 1000; i++) {
      pb::QueueMessage m;
      m.ClientID = "sender";
      m.Channel = "persist";
      m.Body = i == 500 ? "delayed" : "plain";
      if (i == 500) {
        m.Policy.emplace();
        m.Policy->DelaySeconds = 3;
      }
      auto r = (*a)->SendQueueMessage(base::Context::Background(), m);
      if (!r || r->IsError) {
        std::cerr << "send " << i << ": " << (r ? r->Error : r.error().Text()) << "\n";
        return 1;
      }
    }
    std::cout << "SENT" << std::endl;
    for (;;) base::SleepFor(1s);
  }
  std::set<std::string> ids;
  int got = 0, delayed = 0;
  auto dl = base::DeadlineIn(20s);
  while (got < 1000 && base::Now() < dl) {
    pb::ReceiveQueueMessagesRequest req;
    req.ClientID = "reader";
    req.Channel = "persist";
    req.MaxNumberOfMessages = 1024;
    req.WaitTimeSeconds = 1;
    auto r = (*a)->ReceiveQueueMessages(base::Context::Background(), req);
    if (!r) break;
    for (auto& m : r->Messages) {
      got++;
      ids.insert(m.MessageID);
      if (m.Body == "delayed") delayed++;
    }
  }
  // A little longer: a second copy of the delayed one would come now.
  pb::ReceiveQueueMessagesRequest req;
  req.ClientID = "reader";
  req.Channel = "persist";
  req.MaxNumberOfMessages = 1024;
  req.WaitTimeSeconds = 2;
  if (auto r = (*a)->ReceiveQueueMessages(base::Context::Background(), req))
    for (auto& m : r->Messages) {
      got++;
      ids.insert(m.MessageID);
      if (m.Body == "delayed") delayed++;
    }
  std::cout << "GOT " << got << " " << ids.size() << " " << delayed << std::endl;
  (*a)->Close();
  (*ds)->Shutdown();
  msg->Shutdown();
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int rc = 1;
  auto done = base::MakeChan<int>(1);
  base::Go([&] { done.Send(run(argv[1], argv[2])); });
  rc = done.Recv().value_or(1);
  std::fflush(stdout);
  _exit(rc);
}
