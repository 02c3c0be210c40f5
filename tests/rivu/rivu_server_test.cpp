// The messaging client against the real message server: logins, NKey
// (with a seed minted by an independent script), TLS, reconnection to a
// standalone server killed with SIGKILL, and an engine-style close at
// server shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/client/rivu/subscription.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"

namespace rivu = torvan::broker::client::rivu;
namespace srv = torvan::broker::server::vuzivo::server;
namespace base = torvan::base;
namespace net = torvan::base::net;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

template <class P>
bool Eventually(P pred, base::Duration t = 10s) {
  auto dl = base::DeadlineIn(t);
  while (!pred()) {
    if (base::Now() > dl) return false;
    base::SleepFor(5ms);
  }
  return true;
}

// An in-process server on a free loopback port and a pipe.
struct Running {
  std::shared_ptr<srv::Server> s;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe = torvan::broker::pkg::pipe::NewPipe("rivu-test");
  base::WaitGroup wg;
  std::string addr;
  explicit Running(std::shared_ptr<srv::Options> o) {
    o->Host = "127.0.0.1";
    o->Port = srv::kRandomPort;
    o->NoSigs = true;
    auto r = srv::NewServer(o);
    EXPECT_TRUE(r) << r.error().Text();
    s = *r;
    wg.Add();
    base::Go([this] {
      s->StartWithPipe(pipe);
      wg.Done();
    });
    EXPECT_TRUE(s->ReadyForConnections(10s));
    addr = s->Addr()->String();
  }
  ~Running() {
    s->Shutdown();
    EXPECT_TRUE(wg.WaitUntil(base::DeadlineIn(20s)));
  }
};

std::string run(const std::string& cmd, int* status = nullptr) {
  return base::Blocking([&] {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  });
}

std::string sourceDir() {
  const char* s = std::getenv("TORVAN_SOURCE_DIR");
  return s ? s : ".";
}

struct TempDir {
  fs::path p = fs::temp_directory_path() / ("rivu-srv-" + std::to_string(getpid()) + "-" +
                                            std::to_string(base::Now().time_since_epoch().count()));
  TempDir() { fs::create_directories(p); }
  ~TempDir() { fs::remove_all(p); }
  std::string operator/(const std::string& n) const { return (p / n).string(); }
};

TEST(RivuServer, PasswordAndTokenLogins) {
  auto o = std::make_shared<srv::Options>();
  auto alice = std::make_shared<srv::User>();
  alice->Username = "alice";
  alice->Password = "s3cret";
  o->Users = {alice};
  Running r(o);
  rivu::Options c;
  c.CustomDialer = rivu::PipeDialer(r.pipe);
  c.Url = "rivu://alice:s3cret@127.0.0.1:4222";
  auto ok = rivu::Connect(c);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE((*ok)->AuthRequired());
  EXPECT_EQ((*ok)->ConnectedUrlRedacted(), "rivu://alice:xxxxx@127.0.0.1:4222");
  (*ok)->Close();
  c.Url = "rivu://alice:wrong@127.0.0.1:4222";
  auto bad = rivu::Connect(c);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(rivu::ErrAuthorization)) << bad.error().Text();

  auto t = std::make_shared<srv::Options>();
  t->Authorization = "tok-plain";
  Running rt(t);
  rivu::Options tc;
  tc.CustomDialer = rivu::PipeDialer(rt.pipe);
  tc.Token = "tok-plain";
  auto tok = rivu::Connect(tc);
  ASSERT_TRUE(tok) << tok.error().Text();
  (*tok)->Close();
  // A URL list reaches TCP; a refusing entry is skipped.
  auto ln = net::ListenTCP("127.0.0.1:0");
  std::string refused = (*ln)->Address().String();
  (*ln)->Close();
  auto tcp = rivu::Connect("rivu://" + refused + ", rivu://tok-plain@" + rt.addr, {});
  ASSERT_TRUE(tcp) << tcp.error().Text();
  EXPECT_EQ((*tcp)->ConnectedAddr(), rt.addr);
  ASSERT_FALSE((*tcp)->Flush());
  (*tcp)->Close();
}

TEST(RivuServer, NkeyUserWithAnIndependentlyMintedSeed) {
  TempDir d;
  int st = -1;
  std::string pub = run("python3 " + sourceDir() + "/tests/rivu/nkey_tool.py mint " + d / "user.nk", &st);
  ASSERT_EQ(st, 0) << pub;
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  auto o = std::make_shared<srv::Options>();
  auto nu = std::make_shared<srv::NkeyUser>();
  nu->Nkey = pub;
  o->Nkeys = {nu};
  Running r(o);

  auto opt = rivu::NkeyOptionFromSeed(d / "user.nk");
  ASSERT_TRUE(opt) << opt.error().Text();
  rivu::Options c;
  ASSERT_FALSE((*opt)(c));
  EXPECT_EQ(c.Nkey, pub);
  // Record what the client signs, for the script to check.
  base::Mutex mu;
  std::string nonce, sig;
  auto inner = c.SignatureCB;
  c.SignatureCB = [&, inner](std::string_view n) -> base::Result<std::string> {
    auto s = inner(n);
    if (s) {
      std::lock_guard l(mu);
      nonce = std::string(n);
      sig = torvan::broker::pkg::nkeys::Base64URLEncode(*s);
    }
    return s;
  };
  c.CustomDialer = rivu::PipeDialer(r.pipe);
  auto nc = rivu::Connect(c);
  ASSERT_TRUE(nc) << nc.error().Text();
  ASSERT_FALSE((*nc)->Flush());
  (*nc)->Close();
  std::lock_guard l(mu);
  ASSERT_FALSE(nonce.empty());
  run("python3 " + sourceDir() + "/tests/rivu/nkey_tool.py verify " + pub + " '" + nonce + "' " + sig, &st);
  EXPECT_EQ(st, 0) << "the script refused the signature the client sent";
  run("python3 " + sourceDir() + "/tests/rivu/nkey_tool.py verify " + pub + " 'other' " + sig, &st);
  EXPECT_EQ(st, 1);

  // A user the server does not know is refused.
  auto other = *torvan::broker::pkg::nkeys::KeyPair::Create(torvan::broker::pkg::nkeys::PrefixByte::User);
  std::ofstream(d / "other.nk") << *other.Seed() << "\n";
  auto o2 = rivu::NkeyOptionFromSeed(d / "other.nk");
  ASSERT_TRUE(o2);
  rivu::Options c2;
  ASSERT_FALSE((*o2)(c2));
  c2.CustomDialer = rivu::PipeDialer(r.pipe);
  auto refused = rivu::Connect(c2);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(rivu::ErrAuthorization)) << refused.error().Text();
}

// A login from a credentials file against a server that trusts an operator:
// the file is read at each CONNECT, so one set of options follows the file's
// changes, and a file whose seed is not the JWT's user, an account the
// operator did not sign, or a missing file never gets in.
TEST(RivuServer, LoginFromACredentialsFile) {
  namespace nkeys = torvan::broker::pkg::nkeys;
  using nlohmann::json;
  auto op = *nkeys::KeyPair::Create(nkeys::PrefixByte::Operator);
  auto acc = *nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto stray = *nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto usr = *nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  auto other = *nkeys::KeyPair::Create(nkeys::PrefixByte::User);
  auto accJWT = srv::SignJWT(json{{"iss", op.PublicKey()}, {"sub", acc.PublicKey()}, {"iat", 1}}.dump(), op);
  auto userJWT = [](const nkeys::KeyPair& issuer, const nkeys::KeyPair& user) {
    return *srv::SignJWT(json{{"iss", issuer.PublicKey()}, {"sub", user.PublicKey()}, {"iat", 1}}.dump(), issuer);
  };
  ASSERT_TRUE(accJWT);
  auto o = std::make_shared<srv::Options>();
  o->TrustedKeys = {op.PublicKey()};
  auto mem = std::make_shared<srv::MemAccResolver>();
  ASSERT_FALSE(mem->Store(acc.PublicKey(), *accJWT));
  o->AccountResolver = mem;
  Running r(o);

  TempDir d;
  const std::string path = d / "user.creds";
  auto write = [&](const std::string& jwt, const nkeys::KeyPair& seedOf) {
    std::ofstream(path, std::ios::trunc) << "-----BEGIN RIVU USER JWT-----\n"
                                         << jwt << "\n------END RIVU USER JWT------\n\n"
                                         << "-----BEGIN USER NKEY SEED-----\n"
                                         << *seedOf.Seed() << "\n------END USER NKEY SEED------\n";
  };
  rivu::Options c;
  c.Url = "rivu://" + r.addr;
  c.MaxReconnect = 0;
  ASSERT_FALSE(rivu::UserCredentials(path)(c));

  write(userJWT(acc, usr), usr);
  auto nc = rivu::Connect(c);
  ASSERT_TRUE(nc) << nc.error().Text();
  auto sub = (*nc)->SubscribeSync("creds.>");
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*nc)->Publish("creds.in", "hello"));
  auto m = (*sub)->NextMsg(5s);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Data, "hello");
  (*nc)->Close();

  struct Case {
    const char* name;
    std::function<void()> prepare;
  } refused[] = {
      {"seed of another user", [&] { write(userJWT(acc, usr), other); }},
      {"account the operator did not sign", [&] { write(userJWT(stray, usr), usr); }},
  };
  for (const auto& k : refused) {
    k.prepare();
    auto bad = rivu::Connect(c);
    ASSERT_FALSE(bad) << k.name;
    EXPECT_TRUE(bad.error().Is(rivu::ErrAuthorization)) << k.name << ": " << bad.error().Text();
  }
  fs::remove(path);
  auto gone = rivu::Connect(c);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Text().starts_with("rivu: ")) << gone.error().Text();
}

TEST(RivuServer, TLSRootsAndClientCertificates) {
  TempDir d;
  int st = -1;
  {
    std::ofstream sh(d / "certs.sh");
    sh << "set -e\ncd " << d.p.string() << "\n"
       << "K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
       << "openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=rivu-ca\n"
       << "openssl req -x509 $K -keyout ca2.key -out ca2.pem -days 2 -subj /CN=other-ca\n"
       << "openssl req $K -keyout srv.key -out srv.csr -subj /CN=localhost\n"
       << "printf 'subjectAltName=DNS:localhost' > srv.ext\n"
       << "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext\n"
       << "openssl req $K -keyout cli.key -out cli.csr -subj /CN=client\n"
       << "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2\n";
  }
  std::string out = run("sh " + (d / "certs.sh") + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  srv::TLSConfigOpts t;
  t.CertFile = d / "srv.pem";
  t.KeyFile = d / "srv.key";
  t.CaFile = d / "ca.pem";
  t.Verify = true;
  auto cfg = srv::GenTLSConfig(t);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto o = std::make_shared<srv::Options>();
  o->TLS = true;
  o->TLSVerify = true;
  o->TLSConfig = *cfg;
  o->TLSTimeout = 2;
  Running r(o);
  std::string port = r.addr.substr(r.addr.rfind(':') + 1);

  auto nc = rivu::Connect("tls://localhost:" + port,
                          {rivu::RootCAs({d / "ca.pem"}), rivu::ClientCert(d / "cli.pem", d / "cli.key")});
  ASSERT_TRUE(nc) << nc.error().Text();
  auto state = (*nc)->TLSConnectionState();
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_TRUE(state->HandshakeComplete);
  EXPECT_GE(state->Version, 0x0303);
  ASSERT_FALSE((*nc)->Flush());
  (*nc)->Close();

  // A foreign root, a name the certificate does not carry, no client
  // certificate: all refused.
  auto foreign = rivu::Connect("tls://localhost:" + port,
                               {rivu::RootCAs({d / "ca2.pem"}), rivu::ClientCert(d / "cli.pem", d / "cli.key")});
  EXPECT_FALSE(foreign);
  auto wrongName = rivu::Connect("tls://127.0.0.1:" + port,
                                 {rivu::RootCAs({d / "ca.pem"}), rivu::ClientCert(d / "cli.pem", d / "cli.key")});
  EXPECT_FALSE(wrongName);
  auto noCert = rivu::Connect("tls://localhost:" + port, {rivu::RootCAs({d / "ca.pem"})});
  if (noCert) {
    // The server may refuse only after the handshake: then the first round trip fails.
    EXPECT_TRUE((*noCert)->Flush() || !(*noCert)->IsConnected());
    (*noCert)->Close();
  }
  // A plain connection to a TLS-only server is upgraded on demand (and
  // fails verification against the system roots).
  auto plain = rivu::Connect("rivu://localhost:" + port, {});
  EXPECT_FALSE(plain);
}

// The standalone server binary, killed with SIGKILL and started again on
// the same port.
class Standalone {
 public:
  explicit Standalone(int port) : port_(port) {}
  ~Standalone() { Kill(); }
  static std::string Binary() {
    const char* b = std::getenv("TORVAN_BINARY_DIR");
    return std::string(b ? b : ".") + "/bench/vuzivo/vuzivo_server";
  }
  bool Start() {
    std::string bin = Binary(), p = std::to_string(port_);
    const char* argv[] = {bin.c_str(), "--port", p.c_str(), "--host", "127.0.0.1", nullptr};
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    return Eventually([&] {
      auto c = net::DialTCP("127.0.0.1:" + p, base::DeadlineIn(200ms));
      if (c) (*c)->Close();
      return c.has_value();
    });
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    base::Blocking([&] { return waitpid(pid_, nullptr, 0); });
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(RivuServer, ReconnectsToARestartedServer) {
  if (!fs::exists(Standalone::Binary())) GTEST_SKIP() << "vuzivo_server not built";
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::string a = (*ln)->Address().String();
  (*ln)->Close();
  int port = std::stoi(a.substr(a.rfind(':') + 1));
  Standalone server(port);
  ASSERT_TRUE(server.Start());

  std::atomic<int> reconnected{0}, got{0};
  rivu::Options o = rivu::GetDefaultOptions();
  o.Servers = {"rivu://127.0.0.1:" + std::to_string(port)};
  o.ReconnectWait = 50ms;
  o.ReconnectJitter = 0ns;
  o.MaxReconnect = -1;
  o.ReconnectedCB = [&reconnected](rivu::Conn*) { reconnected++; };
  auto nc = rivu::Connect(o);
  ASSERT_TRUE(nc) << nc.error().Text();
  auto& c = **nc;
  auto sub = c.Subscribe("outage.*", [&got](const rivu::MsgPtr&) { got++; });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(c.Flush());

  server.Kill();
  ASSERT_TRUE(Eventually([&] { return c.IsReconnecting(); }));
  for (int i = 0; i < 20; i++) ASSERT_FALSE(c.Publish("outage." + std::to_string(i), "kept"));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(Eventually([&] { return c.IsConnected(); }));
  ASSERT_TRUE(Eventually([&] { return got.load() == 20; })) << got.load();
  base::SleepFor(100ms);
  EXPECT_EQ(reconnected.load(), 1);
  EXPECT_EQ(got.load(), 20);
  EXPECT_EQ(c.Stats().Reconnects, 1u);
  c.Close();
}

TEST(RivuServer, EngineStyleConnectionEndsClosedAtShutdown) {
  auto o = std::make_shared<srv::Options>();
  auto r = std::make_unique<Running>(o);
  std::atomic<int> closed{0};
  rivu::Options c;
  c.Url = "rivu://10.0.0.1:4222";
  c.CustomDialer = rivu::PipeDialer(r->pipe);
  c.AllowReconnect = true;
  c.MaxReconnect = -1;
  c.ReconnectWait = 100ms;
  c.ReconnectBufSize = 1000;
  c.DisconnectedErrCB = [](rivu::Conn* nc, base::Error) { nc->Close(); };
  c.ClosedCB = [&closed](rivu::Conn*) { closed++; };
  auto nc = rivu::Connect(c);
  ASSERT_TRUE(nc) << nc.error().Text();
  auto sub = (*nc)->QueueSubscribe("_EVENTS_.x", "g", [](const rivu::MsgPtr&) {});
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*nc)->Publish("_EVENTS_.x", "e"));
  ASSERT_FALSE((*nc)->Flush());
  r.reset();  // server shutdown
  ASSERT_TRUE(Eventually([&] { return (*nc)->IsClosed(); }));
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
  EXPECT_EQ((*nc)->Publish("_EVENTS_.x", "late"), rivu::ErrConnectionClosed);
}

}  // namespace
