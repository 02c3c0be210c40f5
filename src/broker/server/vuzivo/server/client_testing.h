// Test support for the connection code: a small server and account that
// implement the connection's hooks, an accept loop over TCP or the pipe, and
// a raw protocol peer that speaks over a socket.
#pragma once

#include "base/sync.h"
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/go.h"
#include "base/net/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/client.h"

namespace torvan::broker::server::vuzivo::server::testing {

using namespace std::chrono_literals;

// Account that keeps its members as raw pointers without owning them. Connections reach it from
// several tasks, so mu_ guards the set.
class FakeAccount : public AccountLink {
 public:
  explicit FakeAccount(std::string name) : name_(std::move(name)), sl_(NewSublistWithCache()) {}
  const std::string& AccountName() const override { return name_; }
  Sublist* AccountSublist() override { return sl_.get(); }
  int AddClient(Client* c) override {
    std::lock_guard lk(mu_);
    // The count from before the insertion is returned, so 0 tells the caller that this is the
    // account's first client.
    int n = static_cast<int>(clients_.size());
    clients_.insert(c);
    return n;
  }
  int RemoveClient(Client* c) override {
    std::lock_guard lk(mu_);
    // Also the count from before the change: 1 means that the last client is leaving, if `c` was a
    // member.
    int n = static_cast<int>(clients_.size());
    clients_.erase(c);
    return n;
  }
  bool MaxTotalConnectionsReached() override {
    std::lock_guard lk(mu_);
    // A negative maxConns means no limit. With a limit of 1 and one member the answer is already
    // true, so the question has to be asked before the new client is added.
    return maxConns >= 0 && static_cast<int>(clients_.size()) >= maxConns;
  }
  int32_t MaxPayloadLimit() override { return mpay; }
  int32_t MaxSubsLimit() override { return msubs; }
  size_t NumClients() {
    std::lock_guard lk(mu_);
    return clients_.size();
  }

  int maxConns = -1;
  int32_t mpay = -1, msubs = -1;

 private:
  std::string name_;
  SublistPtr sl_;
  base::Mutex mu_;
  std::set<Client*> clients_;
};

// Stands in for the server behind the connections. An accept loop hands each transport to
// CreateClient, which starts its tasks, and wg_ counts those tasks along with the parked reads so
// that Shutdown can wait for them.
class FakeServer : public ServerHooks {
 public:
  FakeServer() : global_(std::make_shared<FakeAccount>("$G")) {}
  ~FakeServer() override { Shutdown(); }

  // Hands out a copy taken under the lock, so a caller keeps a stable set of values while a later
  // call picks up fields changed since.
  ClientOptions GetClientOptions() override {
    std::lock_guard lk(mu_);
    return opts;
  }
  uint64_t NextClientID() override { return ++gcid_; }
  MsgCounters& Stats() override { return stats_; }
  void Log(LogLevel lvl, const std::string& line) override {
    std::lock_guard lk(mu_);
    logs_.push_back(line);
    (void)lvl;
  }
  bool DebugEnabled() override { return true; }
  bool TraceEnabled() override { return trace; }
  AccountPtr GlobalAccount() override { return global_; }
  base::Result<AccountPtr> LookupAccount(const std::string& name) override {
    std::lock_guard lk(mu_);
    if (auto it = accounts_.find(name); it != accounts_.end()) return AccountPtr(it->second);
    return base::Unexpected(ErrMissingAccount);
  }
  std::pair<AccountPtr, bool> LookupOrRegisterAccount(const std::string& name) override {
    std::lock_guard lk(mu_);
    // Indexing creates a null entry for an unknown name, and that null is what marks the account
    // as newly created.
    auto& a = accounts_[name];
    bool created = !a;
    if (!a) a = std::make_shared<FakeAccount>(name);
    return {a, created};
  }
  // Without a hook every login is accepted.
  bool CheckAuthentication(Client* c) override { return auth ? auth(c) : true; }
  void IncActiveAccounts() override { activeAccounts++; }
  void DecActiveAccounts() override { activeAccounts--; }
  std::atomic<int> activeAccounts{0};
  void RemoveClient(Client* c) override {
    std::lock_guard lk(mu_);
    clients_.erase(c);
  }
  bool StartOnDemandTask(std::function<void()> fn) override { return StartGoRoutine(std::move(fn)); }
  void BeginPark() override { wg_.Add(); }
  void EndPark() override { wg_.Done(); }
  // Does not add to wg_ itself: the Done below balances the Add made in BeginPark. A park that
  // ends without a read is balanced by EndPark instead.
  bool StartParkedRead(std::function<void()> fn) override {
    base::Go([this, fn = std::move(fn)] {
      fn();
      wg_.Done();
    });
    return true;
  }
  bool StartGoRoutine(std::function<void()> fn) override {
    // Counted before the task is launched; an Add inside the task could come too late for a
    // Shutdown that is already waiting.
    wg_.Add();
    base::Go([this, fn = std::move(fn)] {
      fn();
      wg_.Done();
    });
    return true;
  }
  std::string InfoJSON() override {
    return fmt::format(R"({{"server_id":"TESTSRV","version":"0.1","max_payload":{}}})", opts.MaxPayload);
  }

  std::shared_ptr<FakeAccount> AddAccount(const std::string& name) {
    std::lock_guard lk(mu_);
    auto& a = accounts_[name];
    if (!a) a = std::make_shared<FakeAccount>(name);
    return a;
  }

  // Client creation as the server does it.
  ClientPtr CreateClient(base::net::ConnPtr conn, bool authRequired = false) {
    auto c = std::make_shared<Client>(this, std::move(conn), CLIENT);
    c->registerWithAccount(global_);
    {
      std::unique_lock lk(c->mu);
      if (authRequired) c->flags |= connectExpected;
      c->initClient();
      // INFO is queued under the client's lock and before the read loop starts, so it precedes the
      // answer to anything the peer sends.
      c->enqueueProtoAndFlush(c->generateClientInfoJSON(InfoJSON()), true, &lk);
    }
    {
      std::lock_guard lk(mu_);
      // This shared pointer keeps the client alive until RemoveClient or Shutdown drops it, and
      // makes it visible to Clients().
      clients_[c.get()] = c;
    }
    {
      std::lock_guard lk(c->mu);
      if (authRequired) c->setAuthTimer(authTimeout);
      c->setPingTimer();
    }
    // The task holds its own reference, so the client stays valid during readLoop even after it
    // has left the map.
    StartGoRoutine([c] { c->readLoop(); });
    c->startWritingOnDemand();
    return c;
  }

  // Accepts on TCP loopback and on a pipe.
  void Start() {
    // Port 0 lets the system choose a free port; TCPAddress reports the one it chose.
    auto ln = base::net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    tcp_ = *ln;
    auto pipeLn = torvan::broker::pkg::pipe::NewPipe("test-pipe");
    pipe_ = pipeLn;
    for (auto l : {tcp_, base::net::ListenerPtr(pipe_->Listener())}) {
      wg_.Add();
      base::Go([this, l] {
        for (;;) {
          auto c = l->Accept();
          // A failed Accept ends the loop, which is how closing the listeners in Shutdown stops
          // both accept tasks.
          if (!c) break;
          CreateClient(*c);
        }
        wg_.Done();
      });
    }
  }
  std::string TCPAddress() const { return tcp_->Address().String(); }
  base::Result<base::net::ConnPtr> DialPipe() { return pipe_->Dial("pipe", "pipe"); }

  void Shutdown() {
    // Makes a second call return at once, so a test may shut down early and the destructor can
    // still call it.
    if (down_.exchange(true)) return;
    if (tcp_) tcp_->Close();
    if (pipe_) pipe_->Listener()->Close();
    std::vector<ClientPtr> cs;
    {
      std::lock_guard lk(mu_);
      // The clients are copied out and closed without mu_ held, because RemoveClient takes the
      // same lock when a connection is taken down.
      for (auto& [p, c] : clients_) cs.push_back(c);
    }
    for (auto& c : cs) c->closeConnection(ServerShutdown);
    // The wait is limited to ten seconds, so a stuck task cannot hang the test run.
    wg_.WaitUntil(base::DeadlineIn(10s));
    std::lock_guard lk(mu_);
    clients_.clear();
  }

  std::vector<std::string> Logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  bool HasLog(std::string_view part) {
    for (auto& l : Logs())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<ClientPtr> Clients() {
    std::lock_guard lk(mu_);
    std::vector<ClientPtr> out;
    for (auto& [p, c] : clients_) out.push_back(c);
    return out;
  }

  ClientOptions opts;
  bool trace = false;
  std::function<bool(Client*)> auth;
  base::Duration authTimeout = 2s;

 private:
  base::Mutex mu_;
  std::atomic<uint64_t> gcid_{0};
  MsgCounters stats_;
  std::vector<std::string> logs_;
  std::shared_ptr<FakeAccount> global_;
  std::map<std::string, std::shared_ptr<FakeAccount>> accounts_;
  std::map<Client*, ClientPtr> clients_;
  base::WaitGroup wg_;
  base::net::ListenerPtr tcp_;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe_;
  std::atomic<bool> down_{false};
};

// A raw protocol peer.
class Peer {
 public:
  explicit Peer(base::net::ConnPtr c) : c_(std::move(c)) {}
  // Closing here is what lets a test disconnect simply by dropping its Peer.
  ~Peer() {
    if (c_) c_->Close();
  }
  void Send(std::string_view s) { ASSERT_FALSE(c_->Write(s).err) << "write failed"; }
  // Reads until the received text contains `want`; returns everything read
  // up to and including it and keeps the rest.
  std::string ReadUntil(std::string_view want, base::Duration timeout = 5s) {
    auto dl = base::DeadlineIn(timeout);
    for (;;) {
      // With "PONG\r\nMSG" buffered and "PONG\r\n" wanted, the first six bytes are returned and
      // "MSG" stays for the next call.
      if (auto p = buf_.find(want); p != std::string::npos) {
        std::string out = buf_.substr(0, p + want.size());
        buf_.erase(0, p + want.size());
        return out;
      }
      // A closed connection ends up here as well as a passed deadline. The text read so far is
      // shown in the result and also stays in buf_.
      if (!fill(dl)) return "<timeout:" + buf_ + ">";
    }
  }
  // True when `want` arrives within the time.
  bool Expect(std::string_view want, base::Duration timeout = 5s) {
    auto s = ReadUntil(want, timeout);
    // The prefix check keeps a failure text from passing as a match, for example when `want` is
    // ">".
    return s.find(want) != std::string::npos && s.rfind("<timeout:", 0) != 0;
  }
  // Everything that arrives within `d`.
  std::string Drain(base::Duration d) {
    auto dl = base::DeadlineIn(d);
    while (fill(dl)) {
    }
    std::string out;
    out.swap(buf_);
    return out;
  }
  // True when the server closed the connection within the time.
  bool WaitClosed(base::Duration timeout = 5s) {
    auto dl = base::DeadlineIn(timeout);
    while (base::Now() < dl) {
      // Data still arriving is kept in buf_ and reading goes on; only a read without bytes on a
      // closed connection ends the loop early.
      if (!fill(dl) && closed_) return true;
    }
    return closed_;
  }
  // Reads the INFO line and connects.
  void Connect(std::string_view json = R"({"verbose":false})") {
    ASSERT_TRUE(Expect("\r\n"));
    // The PING makes the login observable: its PONG comes after the server has handled the
    // CONNECT, even with verbose off.
    Send(std::string("CONNECT ") + std::string(json) + "\r\nPING\r\n");
    ASSERT_TRUE(Expect("PONG\r\n"));
  }
  base::net::Conn& conn() { return *c_; }

 private:
  // One read into buf_, true only if bytes came. It returns false without reading once the
  // connection is closed or the deadline has passed.
  bool fill(base::Deadline dl) {
    if (closed_ || base::Now() >= dl) return false;
    c_->SetReadDeadline(dl);
    char tmp[16384];
    auto r = c_->Read(std::span<char>(tmp, sizeof tmp));
    // Appended before the error is examined, so bytes that arrive together with an error are not
    // lost.
    buf_.append(tmp, r.n);
    // A time-out leaves the peer usable, while end of stream or another error marks it closed for
    // good.
    if (r.err && !r.err.Timeout()) closed_ = true;
    return r.n > 0;
  }
  base::net::ConnPtr c_;
  std::string buf_;
  bool closed_ = false;
};

enum class Transport { kTCP, kPipe };
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& i) {
  return i.param == Transport::kTCP ? "TCP" : "Pipe";
}

// Only opens the transport: the INFO line is still unread, so the caller has to consume it or call
// Connect. Returns null after recording a test failure if dialing fails.
inline std::unique_ptr<Peer> Dial(FakeServer& s, Transport t) {
  base::Result<base::net::ConnPtr> c =
      t == Transport::kTCP ? base::net::DialTCP(s.TCPAddress(), base::DeadlineIn(5s)) : s.DialPipe();
  EXPECT_TRUE(c.has_value());
  if (!c) return nullptr;
  return std::make_unique<Peer>(*c);
}

}  // namespace torvan::broker::server::vuzivo::server::testing
