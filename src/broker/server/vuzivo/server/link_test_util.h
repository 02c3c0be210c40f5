// Helpers for the tests of the links between servers: servers on loopback
// with their log lines kept, and raw protocol clients.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"
#include "server_test_util.h"

namespace linktest {

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
namespace base = torvan::base;
using namespace std::chrono_literals;
using srvtest::LineConn;
using srvtest::Logs;

inline int portOf(const std::optional<net::Addr>& a) {
  if (!a) return 0;
  auto hp = net::SplitHostPort(a->String());
  return hp ? std::atoi(hp->port.c_str()) : 0;
}

// A port free now, taken below the kernel's range for outgoing connections
// (32768 and up): a port that range hands out can be taken by another
// program's client socket before the server under test binds it.
inline int freePort() {
  static std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    int p = 20000 + static_cast<int>(rng() % 12000);
    auto l = net::ListenTCP("127.0.0.1:" + std::to_string(p));
    if (!l) continue;
    (*l)->Close();
    return p;
  }
  auto l = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l);
  int p = portOf((*l)->Address());
  (*l)->Close();
  return p;
}

inline std::string loopURL(int port) { return "rivu://127.0.0.1:" + std::to_string(port); }

// A running server and the ports it bound.
struct Node {
  std::shared_ptr<srv::Server> s;
  std::shared_ptr<Logs> logs;
  base::WaitGroup wg;
  int clientPort = 0;
  int clusterPort = 0;
  int gatewayPort = 0;
  int leafPort = 0;
  ~Node() { stop(); }
  void stop() {
    if (!s) return;
    s->Shutdown();
    wg.Wait();
    s.reset();
  }
};

// Starts a server (debug lines kept; trace lines too with `trace`) and waits
// until it accepts connections.
inline std::unique_ptr<Node> startNode(std::shared_ptr<srv::Options> o, bool trace = false) {
  auto n = std::make_unique<Node>();
  auto s = srv::NewServer(o);
  EXPECT_TRUE(s) << s.error().Text();
  if (!s) return nullptr;
  n->s = *s;
  n->logs = std::make_shared<Logs>();
  n->s->SetLogger(n->logs, true, trace);
  n->wg.Add();
  auto* np = n.get();
  base::Go([np] {
    np->s->Start();
    np->wg.Done();
  });
  EXPECT_TRUE(n->s->ReadyForConnections(10s));
  n->clientPort = portOf(n->s->Addr());
  n->clusterPort = portOf(n->s->ClusterAddr());
  n->gatewayPort = portOf(n->s->GatewayAddr());
  n->leafPort = portOf(n->s->LeafNodeAddr());
  return n;
}

using srvtest::waitUntil;

// A raw protocol client: INFO read, CONNECT sent, PONG seen.
inline std::unique_ptr<LineConn> rawClient(int port, const std::string& connect = "{\"verbose\":false}") {
  auto c = net::DialTCP("127.0.0.1:" + std::to_string(port), base::DeadlineIn(5s));
  EXPECT_TRUE(c);
  if (!c) return nullptr;
  auto lc = std::make_unique<LineConn>(*c);
  EXPECT_EQ(lc->line().substr(0, 5), "INFO ");
  lc->send("CONNECT " + connect + "\r\nPING\r\n");
  EXPECT_EQ(lc->line(), "PONG\r\n");
  return lc;
}

// The next line that is not a PING (answered).
inline std::string nextLine(LineConn& c, base::Duration d = 5s) {
  for (;;) {
    std::string l = c.line(d);
    if (l == "PING\r\n") {
      c.send("PONG\r\n");
      continue;
    }
    return l;
  }
}

// Lines until the PONG of a PING sent before, skipping what comes first (the
// messages of a subscription already in place); false when none came.
inline bool untilPong(LineConn& c, base::Duration d = 5s) {
  for (std::string l; !(l = nextLine(c, d)).empty();)
    if (l == "PONG\r\n") return true;
  return false;
}

// The next line that is not a PING nor an INFO.
inline std::string nextProto(LineConn& c, base::Duration d = 5s) {
  for (;;) {
    std::string l = nextLine(c, d);
    if (!l.starts_with("INFO ")) return l;
  }
}

// Records what the link handlers are given: interest lines as "+arg" and
// "-arg", messages with their parsed arguments (route or leaf form).
class Recorder : public srv::LinkHandlers {
 public:
  explicit Recorder(int kind) : kind_(kind) {}
  std::vector<std::string> got;
  base::Error processRemoteSub(srv::Client*, std::string_view a) override {
    got.push_back("+" + std::string(a));
    return {};
  }
  base::Error processRemoteUnsub(srv::Client*, std::string_view a) override {
    got.push_back("-" + std::string(a));
    return {};
  }
  base::Error processRoutedMsgArgs(srv::Client* c, std::string_view a) override {
    return kind_ == srv::LEAF ? srv::parseLeafMsgArgs(a, c->pa) : srv::parseRoutedMsgArgs(a, c->pa);
  }
  void processInboundRoutedMsg(srv::Client* c, std::string_view msg) override {
    std::string q;
    for (auto x : c->pa.queues) q += std::string(x) + ",";
    got.push_back(fmt::format("M{}|{}|{}|{}|{}|{}", c->pa.account, c->pa.subject, c->pa.reply, q, c->pa.size, msg));
  }

 private:
  int kind_;
};

// Feeds the input to a connection of the kind in pieces cut at the given
// offsets; what its handlers were given. A parse error ends the input (a real
// connection closes), with *ok false.
inline std::vector<std::string> parseInPieces(int kind, const std::string& in, const std::vector<size_t>& cuts,
                                              bool* ok) {
  Recorder rec(kind);
  auto c = std::make_shared<srv::Client>(nullptr, nullptr, kind);
  c->links = &rec;
  c->mpay = -1;
  size_t at = 0;
  *ok = true;
  for (size_t cut : cuts) {
    if (cut <= at) continue;
    if (c->parse(std::string_view(in).substr(at, cut - at))) {
      *ok = false;
      return rec.got;
    }
    at = cut;
  }
  if (at < in.size() && c->parse(std::string_view(in).substr(at))) *ok = false;
  return rec.got;
}

// A server TLS configuration with a fresh self-signed certificate (its peers
// skip verification); none when openssl cannot make one. The files live in a
// temporary directory removed with the returned holder.
struct SelfSignedTLS {
  std::shared_ptr<srv::TLSConfig> tls;
  std::string dir;
  SelfSignedTLS() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vuzivo-tls-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    if (std::system(("cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                     "-days 2 -keyout srv.key -out srv.pem -subj /CN=localhost >/dev/null 2>&1").c_str()) != 0)
      return;
    srv::TLSConfigOpts t;
    t.CertFile = dir + "/srv.pem";
    t.KeyFile = dir + "/srv.key";
    t.Insecure = true;
    auto r = srv::GenTLSConfig(t);
    EXPECT_TRUE(r) << r.error().Text();
    if (r) tls = *r;
  }
  ~SelfSignedTLS() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

}  // namespace linktest
