// Both embedded brokers in process, started from a configuration as the
// broker supervisor starts them: the message server on the configuration's
// pipe (and a loopback port the kernel picks), the streaming server on the
// memory store or on a file store, every internal connection presenting the
// configuration's client token. For tests and benchmarks.
//
//   testing::Brokers b;                         // memory store
//   testing::Brokers f({.store = testing::Store::kFile, .name = "queue-test"});
//   if (!b.ok) FAIL() << b.err;
//   auto a = arr::Start(ctx, b.cfg, ...);        // the pattern service on them
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/chan.h"
#include "config/config.h"
#include "pkg/client/client.h"

namespace torvan::broker::server::vuzivo::server {
class Server;
}  // namespace torvan::broker::server::vuzivo::server
namespace torvan::broker::server::divo::server {
class DivoServer;
}  // namespace torvan::broker::server::divo::server

namespace torvan::services::array::testing {

enum class Store { kMemory, kFile };

struct BrokersOptions {
  Store store = Store::kMemory;
  // False: the message server alone (store clients then cannot connect).
  bool streaming = true;
  // The configuration's host name (the file store sits in <dir>/<host>).
  std::string host = "node-1";
  // The prefix of the temporary directory a file store gets, which goes
  // with the fixture.
  std::string name = "brokers";
  // A file store in this directory instead, left in place at the end (a
  // store that outlives one start).
  std::string storeDir;
};

// The constructor waits (at most 10 s) until the message server takes
// connections and the streaming server has started; on a failure `ok` stays
// false with the reason in `err`, and whatever started is stopped by the
// destructor, which waits (at most 10 s) for the message server's end.
// After construction every member is read-only: safe for use by many tasks.
class Brokers {
 public:
  explicit Brokers(BrokersOptions o = {});
  ~Brokers();
  Brokers(const Brokers&) = delete;
  Brokers& operator=(const Brokers&) = delete;

  // A fresh default configuration: its pipe, its client token, and
  // Broker.Port set to the message server's loopback port.
  std::shared_ptr<config::Config> cfg;
  bool ok = false;
  std::string err;  // why not ok

  // The engine client's options for `id` on the pipe with the token.
  pkg::client::OptionsPtr ClientOptions(std::string id) const;
  // The message server's loopback client address ("127.0.0.1:<port>").
  std::string Address() const;
  const std::string& Token() const { return cfg->Broker.ClientToken; }
  const std::shared_ptr<::torvan::broker::pkg::pipe::Pipe>& Pipe() const { return cfg->Broker.MemoryPipe; }
  // The directory holding the file store's host folder (empty: memory store).
  const std::string& StoreDir() const { return dir_; }
  // The running message server (tests close its client connections).
  const std::shared_ptr<::torvan::broker::server::vuzivo::server::Server>& MessageServer() const { return msg_; }
  // The running streaming server (tests look up its channels).
  const std::shared_ptr<::torvan::broker::server::divo::server::DivoServer>& StreamingServer() const { return divo_; }

 private:
  void start(const BrokersOptions& o);

  std::string dir_;
  bool removeDir_ = false;
  std::shared_ptr<::torvan::broker::server::vuzivo::server::Server> msg_;
  std::shared_ptr<::torvan::broker::server::divo::server::DivoServer> divo_;
  base::Chan<base::Unit> done_ = base::MakeChan<base::Unit>(1);
};

}  // namespace torvan::services::array::testing
