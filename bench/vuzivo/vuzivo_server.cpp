// Runs the message server alone until SIGTERM (or SIGINT): the load
// benchmarks and protocol tests drive it over TCP.
//
//   vuzivo_server [--port N] [--host H] [--debug] [--trace]
//
// Without --port the server's own default port is used; --port -1 picks a
// free one (the bound address is logged).
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "base/go.h"
#include "broker/server/vuzivo/logger/log.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace lg = torvan::broker::server::vuzivo::logger;

int main(int argc, char** argv) {
  auto opts = std::make_shared<srv::Options>();
  bool debug = false, trace = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port" || a == "-p") {
      opts->Port = std::atoi(value().c_str());
    } else if (a == "--host" || a == "-a") {
      opts->Host = value();
    } else if (a == "--debug" || a == "-D") {
      debug = true;
    } else if (a == "--trace" || a == "-V") {
      trace = true;
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: vuzivo_server [--port N] [--host H] [--debug] [--trace]\n";
      return 0;
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      return 2;
    }
  }
  opts->Debug = debug;
  opts->Trace = trace;
  opts->NoSigs = true;  // termination is handled here

  // Block the termination signals before any task starts so every thread
  // inherits the mask; sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto s = srv::NewServer(opts);
  if (!s) {
    std::cerr << "vuzivo_server: " << s.error().Text() << "\n";
    return 1;
  }
  auto server = *s;
  server->SetLogger(lg::NewStdLogger(true, debug, trace, false, false), debug, trace);
  torvan::base::Go([server] { server->Start(); });
  if (!server->ReadyForConnections(std::chrono::seconds(10))) {
    std::cerr << "vuzivo_server: not ready for connections\n";
    server->Shutdown();
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  server->Shutdown();
  server->WaitForShutdown();
  return 0;
}
