// Protocol parser throughput for PUB streams of 16 B, 1 KiB and 64 KiB payloads.
#include <benchmark/benchmark.h>

#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/client.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;

namespace {

// Its subscription list is never filled here, so the published messages have no subscriber to go
// to.
class Account : public srv::AccountLink {
 public:
  const std::string& AccountName() const override { return name_; }
  srv::Sublist* AccountSublist() override { return sl_.get(); }
  int AddClient(srv::Client*) override { return n_++; }
  int RemoveClient(srv::Client*) override { return n_--; }
  bool MaxTotalConnectionsReached() override { return false; }

 private:
  std::string name_ = "$G";
  srv::SublistPtr sl_ = srv::NewSublistWithCache();
  int n_ = 0;
};

class Hooks : public srv::ServerHooks {
 public:
  srv::ClientOptions GetClientOptions() override {
    srv::ClientOptions o;
    // 1 MiB, well above the largest payload registered below (65536 bytes).
    o.MaxPayload = 1 << 20;
    return o;
  }
  uint64_t NextClientID() override { return 1; }
  srv::MsgCounters& Stats() override { return stats_; }
  void Log(srv::LogLevel, const std::string&) override {}
  srv::AccountPtr GlobalAccount() override { return acc_; }
  base::Result<srv::AccountPtr> LookupAccount(const std::string&) override { return acc_; }
  std::pair<srv::AccountPtr, bool> LookupOrRegisterAccount(const std::string&) override { return {acc_, false}; }
  bool CheckAuthentication(srv::Client*) override { return true; }
  void RemoveClient(srv::Client*) override {}
  // The function is dropped without being run: the benchmark thread drives the client itself by
  // calling parse.
  bool StartGoRoutine(std::function<void()>) override { return false; }
  std::string InfoJSON() override { return "{}"; }

 private:
  srv::MsgCounters stats_;
  srv::AccountPtr acc_ = std::make_shared<Account>();
};

void BM_ParsePub(benchmark::State& st) {
  const size_t payload = static_cast<size_t>(st.range(0));
  // Declared before the client, which gets a raw pointer to it: locals are destroyed in reverse
  // order, so the hooks outlive `c`.
  Hooks hooks;
  auto pc = torvan::broker::pkg::pipe::NewPipeConns(16);
  auto c = std::make_shared<srv::Client>(&hooks, pc.Conn1(), srv::CLIENT);
  c->registerWithAccount(hooks.GlobalAccount());
  {
    std::lock_guard lk(c->mu);
    c->initClient();
  }
  if (c->parse("CONNECT {\"verbose\":false,\"pedantic\":false}\r\n")) st.SkipWithError("connect");
  // About 256 KiB of PUB operations per read, no subscribers.
  std::string one = "PUB orders.eu.new " + std::to_string(payload) + "\r\n" + std::string(payload, 'x') + "\r\n";
  // Holds whole operations only, so each pass starts and ends on an operation boundary. With
  // 16-byte payloads one operation is 40 bytes, and 6554 of them make 262160 bytes; with 64 KiB
  // payloads four make 262252.
  std::string buf;
  while (buf.size() < (256u << 10)) buf += one;
  for (auto _ : st) {
    // Reads of 64 KiB cut operations at arbitrary bytes, as a socket does.
    for (size_t off = 0; off < buf.size(); off += 65536) {
      // substr shortens the last piece: 262252 bytes give four full reads and one of 108. The
      // parser must carry a cut operation over to the next call.
      if (auto err = c->parse(std::string_view(buf).substr(off, 65536))) {
        st.SkipWithError(err.Text().c_str());
        // Leaves the inner loop only; SkipWithError is what ends the outer one.
        break;
      }
    }
    c->pcd.clear();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
  // The division is exact because the buffer is whole copies of `one`, for example 4 messages per
  // pass at 64 KiB.
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations() * (buf.size() / one.size())),
                                             benchmark::Counter::kIsRate);
  c->closeConnection(srv::ClientClosed);
}
BENCHMARK(BM_ParsePub)->Arg(16)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
