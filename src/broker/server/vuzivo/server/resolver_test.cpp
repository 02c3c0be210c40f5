#include "broker/server/vuzivo/server/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/opts_tls.h"
#include "link_test_util.h"
#include "pkg/http/testing.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace nkeys = torvan::broker::pkg::nkeys;
namespace fs = std::filesystem;

namespace {

TEST(MemResolver, FetchAndStore) {
  srv::MemAccResolver r;
  auto miss = r.Fetch("A1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "account missing");
  EXPECT_FALSE(r.Store("A1", "jwt"));
  EXPECT_EQ(r.Fetch("A1").value_or(""), "jwt");
}

class URLResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vuzivo-resolver-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "jwt");
    web_ = std::make_unique<torvan::pkg::http::testing::PythonServer>(dir_.string());
    if (!web_->ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";
  }
  void TearDown() override {
    web_.reset();
    fs::remove_all(dir_);
  }
  std::string base() { return web_->Url("jwt"); }  // no trailing "/"
  fs::path dir_;
  std::unique_ptr<torvan::pkg::http::testing::PythonServer> web_;
};

TEST_F(URLResolver, FetchesBaseSlashKeyAndRefusesTheRest) {
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto missing = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto big = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "the-jwt";
  std::ofstream(dir_ / "jwt" / big->PublicKey()) << std::string(srv::kMaxResolverBody + 1, 'x');
  srv::URLAccResolver r(base());
  EXPECT_EQ(r.URL(), base() + "/");
  auto got = r.Fetch(kp->PublicKey());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the-jwt");
  // The probe: the base URL answers (a directory listing).
  EXPECT_TRUE(r.Fetch(""));

  auto nf = r.Fetch(missing->PublicKey());
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "could not fetch <\"" + base() + "/" + missing->PublicKey() + "\">: 404 File not found");
  auto tooBig = r.Fetch(big->PublicKey());
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().Text().find("body exceeds 1048576 bytes"), std::string::npos) << tooBig.error().Text();
  // A name that is no account key makes no request.
  for (const std::string& bad : {std::string("../etc/passwd"), std::string("?x=1"), kp->PublicKey() + "/x"}) {
    auto e = r.Fetch(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "account missing");
  }
  EXPECT_EQ(r.Store("A", "x").Text(), "Store operation not supported for URL Resolver");

  // User information never shows in errors.
  std::string withUser = base();
  withUser.insert(withUser.find("://") + 3, "me:secret@");
  srv::URLAccResolver ru(withUser);
  auto e = ru.Fetch(missing->PublicKey());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("secret"), std::string::npos) << e.error().Text();
}

using Listener = torvan::pkg::http::testing::ListeningProgram;

// Options of a server in operator mode (a fresh operator key) whose accounts
// come from the account server at `url`.
std::shared_ptr<srv::Options> operatorOptions(const std::string& url) {
  auto o = std::make_shared<srv::Options>();
  o->Host = "127.0.0.1";
  o->Port = -1;
  o->NoSigs = true;
  o->TrustedKeys = {nkeys::KeyPair::Create(nkeys::PrefixByte::Operator)->PublicKey()};
  o->AccountResolver = std::make_shared<srv::URLAccResolver>(url);
  return o;
}

// An account server over HTTPS with a throw-away certificate: refused until
// the resolver's TLS settings trust it, then served; the server applies
// resolver_tls to its resolver before the probe at creation.
TEST_F(URLResolver, HTTPSWithTheResolverTLSSettings) {
  fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  if (!srvtest::MakeCert(key.string(), cert.string(), "/CN=localhost", "IP:127.0.0.1"))
    GTEST_SKIP() << "openssl is needed for the HTTPS fixture";
  Listener tls(dir_.string(), {"openssl", "s_server", "-WWW", "-accept", "0", "-cert", cert.string(), "-key", key.string()});
  if (!tls.ok()) GTEST_SKIP() << "openssl s_server did not start";
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "the-jwt";
  std::string base = "https://127.0.0.1:" + std::to_string(tls.port()) + "/jwt";

  auto r = std::make_shared<srv::URLAccResolver>(base);
  auto untrusted = r->Fetch(kp->PublicKey());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos) << untrusted.error().Text();

  srv::TLSConfigOpts tc;
  tc.CaFile = cert.string();
  auto cfg = srv::GenTLSConfig(tc);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  r->SetTLSConfig(*cfg);
  auto got = r->Fetch(kp->PublicKey());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the-jwt");
  r->SetTLSConfig(nullptr);
  EXPECT_FALSE(r->Fetch(kp->PublicKey()));

  // A server made with the setting probes the base URL over HTTPS at creation.
  auto o = operatorOptions(base);
  EXPECT_FALSE(srv::NewServer(o));
  o->AccountResolver = std::make_shared<srv::URLAccResolver>(base);
  o->AccountResolverTLSConfig = *cfg;
  auto s = srv::NewServer(o);
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->Shutdown();
}

// An account server that answers slowly: past a second the fetch is logged
// as a warning, past two it times out and the lookup fails.
TEST_F(URLResolver, SlowAnswersWarnThenTimeOut) {
  const char* slow = R"(
import http.server, os, sys, time
d = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=d, **k)
    def do_GET(self):
        p = os.path.join(d, "jwt", os.path.basename(self.path) + ".delay")
        if os.path.exists(p):
            time.sleep(float(open(p).read()))
        try:
            super().do_GET()
        except OSError:
            pass
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print("port", s.server_address[1], flush=True)
s.serve_forever()
)";
  Listener web(dir_.string(), {"python3", "-c", slow, dir_.string()});
  if (!web.ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";
  auto late = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto lost = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  for (auto* kp : {late.operator->(), lost.operator->()}) std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "not-a-jwt";
  std::ofstream(dir_ / "jwt" / (late->PublicKey() + ".delay")) << "1.3";
  std::ofstream(dir_ / "jwt" / (lost->PublicKey() + ".delay")) << "3";

  auto n = linktest::startNode(operatorOptions("http://127.0.0.1:" + std::to_string(web.port()) + "/jwt"));
  ASSERT_TRUE(n);
  // Fetched in time (the body then fails to decode), but slowly.
  EXPECT_FALSE(n->s->lookupAccount(late->PublicKey()));
  EXPECT_TRUE(n->logs->has("[WRN] Account [" + late->PublicKey() + "] fetch took 1.")) << n->logs->lines().back();
  auto r = n->s->lookupAccount(lost->PublicKey());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Timeout was reached"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(n->logs->has("[WRN] Account fetch failed: could not fetch <"));
}

}  // namespace
