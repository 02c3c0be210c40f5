/*
 * Checks TLS settings from configuration text through to a real handshake. A tls block is parsed
 * into TLSConfigOpts, GenTLSConfig turns that into a TLSConfig, and the OpenSSL contexts made from
 * it are run against each other in memory, without sockets. The fixture creates its certificate
 * files once with the openssl command line and shares the directory through static members, so
 * tests must leave those files as they are. When the command fails, tests are skipped instead of
 * failing.
 */
#include "broker/server/vuzivo/server/opts_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "broker/server/vuzivo/conf/parse.h"
#include "broker/server/vuzivo/server/opts_parse.h"

namespace torvan::broker::server::vuzivo::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Certificates made with `openssl req` once for the whole suite: a CA, a
// client certificate signed by it, and a self-signed server certificate.
class TLSFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tlsXXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of tmpl. The pointer
    // it returns is that same buffer, and dir_ copies it before tmpl goes away.
    dir_ = mkdtemp(tmpl.data());
    // With -nodes the private keys are written unencrypted, so loading them never stops to ask for
    // a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    // The && chain stops at the first command that fails. Only cli.pem is signed by ca.pem;
    // srv.pem signs itself, which lets it serve below as the certificate the CA does not vouch
    // for.
    const std::string cmds =
        "cd " + dir_ + " && " +
        "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=ca && " +
        "openssl req -x509" + ec + " -keyout srv.key -out srv.pem -subj /CN=localhost && " +
        "openssl req" + ec + " -keyout cli.key -out cli.csr -subj /CN=client && " +
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 && " +
        "echo 'no certificates here' > empty.pem";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    ok_ = std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code e;
    // The error_code overload reports a failed removal through e instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, e);
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make test certificates";
  }
  static std::string f(const std::string& name) { return dir_ + "/" + name; }

  // Reads a tls block given as configuration text.
  static configErrPtr parse(const std::string& block, TLSConfigOpts& out) {
    // The "tls " prefix counts in the reported positions: the brace stands at column 4 and the
    // first key at column 6.
    auto m = conf::ParseWithChecks("tls " + block, "tls.conf");
    EXPECT_TRUE(m.has_value()) << block;
    // Null also means success to the callers, so it is the EXPECT above that makes the test fail
    // on unparsable text.
    if (!m) return nullptr;
    return parseTLS(*(*m)->find("tls"), out);
  }

  static inline std::string dir_;
  static inline bool ok_ = false;
};

// Runs a handshake between the two contexts in memory; true when both ends complete it.
bool handshake(SSL_CTX* server, SSL_CTX* client) {
  // Each SSL gets one end of a BIO pair, so what one side writes the other reads. SSL_set_bio
  // hands the BIOs over, and SSL_free releases them at the end.
  SSL* s = SSL_new(server);
  SSL* c = SSL_new(client);
  BIO *bs = nullptr, *bc = nullptr;
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  SSL_set_bio(s, bs, bs);
  SSL_set_bio(c, bc, bc);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool sDone = false, cDone = false, failed = false;
  // Both ends run on one thread, so they take turns, the client first because it opens the
  // handshake. The limit of 50 rounds ends the loop if neither side gets any further.
  for (int i = 0; i < 50 && !failed && !(sDone && cDone); i++) {
    for (SSL* x : {c, s}) {
      // A reference, so that setting done below updates sDone or cDone itself.
      bool& done = x == s ? sDone : cDone;
      if (done) continue;
      int rc = SSL_do_handshake(x);
      if (rc == 1) {
        done = true;
        continue;
      }
      int e = SSL_get_error(x, rc);
      // Wanting to read or write only means that the other end has to move next; any other error
      // ends the handshake for good.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
    }
  }
  // TLS 1.3 servers may ask for the client certificate after the client is done; one more read settles it.
  if (sDone && cDone) {
    char buf[1];
    SSL_write(s, "x", 1);
    // The read gives 1 only when the server's byte arrives, so an alert sent by the server instead
    // counts as a failure.
    if (SSL_read(c, buf, 1) != 1) failed = true;
  }
  // OpenSSL's error queue belongs to the thread and SSL_get_error looks at it, so entries left by
  // a refused handshake could spoil the result of the next one.
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  return sDone && cDone && !failed;
}

// Makes a permissive client, so that the outcome of a handshake depends on the server context
// under test.
SSLCtxPtr clientCtx(int maxVersion, const std::string& certFile = "", const std::string& keyFile = "") {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  // Recent OpenSSL releases bar TLS 1.0 and 1.1 at their default security level. Without level 0
  // the client itself would give up, and the test would say nothing about the server.
  SSL_CTX_set_security_level(c, 0);
  SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(c, maxVersion);
  // Without this setting made explicit, the self-signed srv.pem would be at the mercy of the
  // client's verification.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  if (!certFile.empty()) {
    SSL_CTX_use_certificate_file(c, certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  return SSLCtxPtr(c, SSLCtxDeleter{});
}

TEST_F(TLSFiles, BlockKeys) {
  TLSConfigOpts tc;
  ASSERT_EQ(parse("{ cipher_suites: [\"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\"], curve_preferences: [\"CurveP384\", "
                  "\"X25519\"], timeout: 2, verify_and_map: true, cert_file: a, key_file: b, ca_file: c, insecure: true }",
                  tc),
            nullptr);
  // Names become protocol numbers, and the curves keep the order of the block: CurveP384 gives 24,
  // X25519 gives 29.
  EXPECT_EQ(tc.Ciphers, std::vector<uint16_t>{0xc02f});
  EXPECT_EQ(tc.CurvePreferences, (std::vector<uint16_t>{24, 29}));
  EXPECT_EQ(tc.Timeout, 2.0);
  // The block has no verify key: verify_and_map sets both Verify and Map.
  EXPECT_TRUE(tc.Verify);
  EXPECT_TRUE(tc.Map);
  EXPECT_TRUE(tc.Insecure);
  EXPECT_EQ(tc.CertFile, "a");
  EXPECT_EQ(tc.CaFile, "c");

  // tc is reused on purpose: the suites and curves of the first block must give way to the
  // defaults when the new block names none.
  ASSERT_EQ(parse("{ timeout: 0.25 }", tc), nullptr);
  EXPECT_EQ(tc.Timeout, 0.25);
  EXPECT_EQ(tc.Ciphers, defaultCipherSuites());
  EXPECT_EQ(tc.CurvePreferences, defaultCurvePreferences());
  ASSERT_EQ(parse("{ timeout: \"2s\" }", tc), nullptr);
  // A timeout given as text is no error but yields 0, and the 0.25 of the block before does not
  // stay behind.
  EXPECT_EQ(tc.Timeout, 0);
}

// Messages are compared whole, position included. Errors about a key point at column 6, where the
// key starts, while a bad list element has its own column: in the first case the opening quote is
// at 22 and the name at 23.
TEST_F(TLSFiles, BlockErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{ cipher_suites: [\"tls_ecdhe_rsa_with_aes_128_gcm_sha256\"] }",
       "tls.conf:1:23: unrecognized cipher tls_ecdhe_rsa_with_aes_128_gcm_sha256"},
      {"{ cipher_suites: [] }", "tls.conf:1:6: error parsing tls config, 'cipher_suites' cannot be empty"},
      {"{ curve_preferences: [\"P999\"] }", "tls.conf:1:27: unrecognized curve preference P999"},
      {"{ curve_preferences: [] }", "tls.conf:1:6: error parsing tls config, 'curve_preferences' cannot be empty"},
      {"{ Odd: 1 }", "tls.conf:1:6: error parsing tls config, unknown field [\"Odd\"]"},
      {"{ cert_file: 5 }", "tls.conf:1:6: error parsing tls config, expected 'cert_file' to be filename"},
      {"{ verify: \"yes\" }", "tls.conf:1:6: error parsing tls config, expected 'verify' to be a boolean"},
      {"{ cipher_suites: \"x\" }", "tls.conf:1:6: expected a value of kind array, got string"},
      {"{ cipher_suites: [5] }", "tls.conf:1:22: expected a value of kind string, got int64"},
  };
  for (const auto& [block, want] : cases) {
    TLSConfigOpts tc;
    auto e = parse(block, tc);
    ASSERT_NE(e, nullptr) << block;
    EXPECT_EQ(e->Error(), want) << block;
  }
  TLSConfigOpts tc;
  // A plain value in place of the block is reported at column 0, where the word tls starts.
  auto e = parse("5", tc);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "tls.conf:1:0: expected a value of kind map, got int64");
}

// Covers half a pair, a key of another certificate, and files that exist but hold no certificate.
TEST_F(TLSFiles, GenTLSConfigErrors) {
  struct Case {
    TLSConfigOpts tc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.CertFile = f("srv.pem")}, "missing 'key_file' in TLS configuration"},
      {{.KeyFile = f("srv.key")}, "missing 'cert_file' in TLS configuration"},
      {{.CertFile = f("srv.pem"), .KeyFile = f("ca.key")},
       "error parsing X509 certificate/key pair: private key does not match public key"},
      {{.CertFile = f("empty.pem"), .KeyFile = f("srv.key")},
       "error parsing X509 certificate/key pair: failed to find any PEM data in certificate input"},
      {{.CaFile = f("empty.pem")}, "failed to parse root ca certificate"},
  };
  for (const auto& c : cases) {
    auto cfg = GenTLSConfig(c.tc);
    ASSERT_FALSE(cfg.has_value()) << c.want;
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
  auto missing = GenTLSConfig({.CertFile = f("nope.pem"), .KeyFile = f("srv.key")});
  ASSERT_FALSE(missing.has_value());
  // Only the beginning is compared, since what follows depends on the temporary directory and the
  // system's error text.
  EXPECT_THAT(missing.error().Text(), HasSubstr("error parsing X509 certificate/key pair: open "));

  // An empty block: no certificate, default suites and curves.
  TLSConfigOpts tc;
  // The options come from the parser and not from a bare TLSConfigOpts, because it is parseTLS
  // that puts the default suites and curves into tc.
  ASSERT_EQ(parse("{}", tc), nullptr);
  auto cfg = GenTLSConfig(tc);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE((*cfg)->Certificates.empty());
  EXPECT_EQ((*cfg)->CipherSuites, defaultCipherSuites());
  EXPECT_EQ((*cfg)->MinVersion, kVersionTLS12);
}

TEST_F(TLSFiles, ContextRefusesTLS11AndAcceptsTLS12) {
  TLSConfigOpts tc;
  ASSERT_EQ(parse("{ cert_file: \"" + f("srv.pem") + "\", key_file: \"" + f("srv.key") + "\" }", tc), nullptr);
  auto cfg = GenTLSConfig(tc);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  ASSERT_EQ((*cfg)->Certificates.size(), 1u);
  EXPECT_TRUE((*cfg)->Certificates[0].Leaf);
  auto srv = (*cfg)->NewServerContext();
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  // The temporary client context lives until the end of the full expression, so the raw pointer
  // stays valid throughout the handshake.
  EXPECT_FALSE(handshake(srv->get(), clientCtx(TLS1_1_VERSION).get()));
  EXPECT_FALSE(handshake(srv->get(), clientCtx(TLS1_VERSION).get()));
  EXPECT_TRUE(handshake(srv->get(), clientCtx(TLS1_2_VERSION).get()));
  EXPECT_TRUE(handshake(srv->get(), clientCtx(TLS1_3_VERSION).get()));
}

TEST_F(TLSFiles, ClientCertificatesAreDemanded) {
  tlsForLinks links;
  auto m = conf::ParseWithChecks("tls { cert_file: \"" + f("srv.pem") + "\", key_file: \"" + f("srv.key") +
                                     "\", ca_file: \"" + f("ca.pem") + "\", verify: false }",
                                 "tls.conf");
  ASSERT_TRUE(m.has_value());
  // The block says verify: false, yet the link configuration must still demand a client
  // certificate.
  ASSERT_EQ(getTLSConfig(*(*m)->find("tls"), links), nullptr);
  // Links between servers always require and verify the peer, and trust the CA both ways.
  EXPECT_EQ(links.config->ClientAuth, ClientAuthType::RequireAndVerifyClientCert);
  // This compares shared pointers, so both fields must hold the very same pool. Two null pointers
  // would pass as well, hence the check that follows.
  EXPECT_EQ(links.config->RootCAs, links.config->ClientCAs);
  ASSERT_TRUE(links.config->ClientCAs);

  auto srv = links.config->NewServerContext();
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();
  // Both versions are tried because TLS 1.3 handles the client certificate at a different point of
  // the handshake than TLS 1.2.
  for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    EXPECT_FALSE(handshake(srv->get(), clientCtx(v).get())) << v;
    EXPECT_TRUE(handshake(srv->get(), clientCtx(v, f("cli.pem"), f("cli.key")).get())) << v;
    // A certificate the CA did not sign is refused.
    EXPECT_FALSE(handshake(srv->get(), clientCtx(v, f("srv.pem"), f("srv.key")).get())) << v;
  }

  // The dialling side verifies the server against the same CA.
  auto cli = links.config->NewClientContext();
  ASSERT_TRUE(cli.has_value());
  TLSConfigOpts plain{.CertFile = f("srv.pem"), .KeyFile = f("srv.key")};
  auto plainSrv = (*GenTLSConfig(plain))->NewServerContext();
  EXPECT_FALSE(handshake(plainSrv->get(), cli->get()));  // srv.pem is not signed by ca.pem
}

TEST_F(TLSFiles, CipherSuitesReachTheContext) {
  TLSConfigOpts tc{.CertFile = f("srv.pem"), .KeyFile = f("srv.key"), .Ciphers = {0xc02b}};
  auto srv = (*GenTLSConfig(tc))->NewServerContext();
  ASSERT_TRUE(srv.has_value());
  SSL* s = SSL_new(srv->get());
  STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(s);
  std::vector<uint16_t> ids;
  for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
    uint16_t id = SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i));
    // OpenSSL sets TLS 1.3 suites separately but lists them here too. Their numbers start with
    // 0x13, so 0x1301 is dropped while 0xc02b, with high byte 0xc0, is kept.
    if ((id >> 8) != 0x13) ids.push_back(id);
  }
  // The list belongs to s, so the numbers are copied out before s is freed.
  SSL_free(s);
  EXPECT_EQ(ids, std::vector<uint16_t>{0xc02b});
  EXPECT_EQ(CipherSuiteName(0xc02b), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(CipherSuiteName(0x1234), "Unknown [0x1234]");
}

TEST_F(TLSFiles, ConfigurationKeys) {
  std::string cert = f("srv.pem"), key = f("srv.key");
  std::string conf = f("srv.conf");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // processConfigFile reads the file.
  std::ofstream(conf) << "tls { cert_file: \"" << cert << "\", key_file: \"" << key
                      << "\", timeout: 3, verify_and_map: true }\n"
                      << "leafnodes { remotes: [ {url: \"rivu://h\", tls: { ca_file: \"" << f("ca.pem") << "\" } } ] }\n"
                      << "resolver_tls { cert_file: \"" << cert << "\" }\n";
  Options o;
  processConfigErr pe;
  ASSERT_FALSE(processConfigFile(o, conf, pe));
  ASSERT_EQ(pe.errors.size(), 1u);
  EXPECT_EQ(pe.errors[0]->Error(), conf + ":3:1: missing 'key_file' in TLS configuration");
  ASSERT_TRUE(o.TLSConfig);
  EXPECT_EQ(o.TLSTimeout, 3);
  EXPECT_TRUE(o.TLSMap);
  EXPECT_EQ(o.TLSConfig->ClientAuth, ClientAuthType::RequireAndVerifyClientCert);
  EXPECT_FALSE(o.AccountResolverTLSConfig);
  ASSERT_EQ(o.LeafNode.Remotes.size(), 1u);
  // The remote's block gives no timeout, so it gets 2 seconds and not the 3 of the top-level tls
  // block.
  EXPECT_EQ(o.LeafNode.Remotes[0]->TLSTimeout, 2.0);
  EXPECT_EQ(o.LeafNode.Remotes[0]->TLSConfig->RootCAs, o.LeafNode.Remotes[0]->TLSConfig->ClientCAs);
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
