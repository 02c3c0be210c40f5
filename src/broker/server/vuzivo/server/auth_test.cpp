/*
 * Tests password comparison, option checks and logins, most of them against a real server on a
 * loopback port. Running starts the server and hands out connections; a test reads INFO, sends
 * CONNECT with PING, and takes PONG as admitted and the authorization error as refused. The TLS
 * tests write certificates to a temporary directory and drive OpenSSL clients, including peers
 * that stall in the handshake. The nkey test signs nonces with an external Python process and is
 * skipped when that cannot run.
 */
#include "broker/server/vuzivo/server/auth.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/tls/tls.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "server_test_util.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace net = torvan::base::net;
using namespace std::chrono_literals;
using srvtest::LineConn;

namespace {

// Made outside the project (Python's crypt module, bcrypt cost 4).
constexpr const char* kBobHash = "$2b$04$4yDho3AKzmwVKo4GMIh1qOE8fR.bD3FlXButxR1kjKY695Rixhsfm";  // "bobpass"
constexpr const char* kTokenHash = "$2b$04$LlpDqjtmWugjvFDCEQL75.QQh5DV1K6SyBBA5TIRzngbZvaOM2726";  // "tok-123"
// Public key of the Ed25519 seed bytes 1..32 (made with Python's cryptography).
constexpr const char* kUserPub = "UB43KVROR7TFJ6KAPCYRF2FJROTZAH4FHLTJLPWX4DRZCC5NASLGJBFE";

// Signs the nonce with an independent Ed25519 implementation (Python's
// cryptography); empty when it is not installed.
std::string pythonSign(const std::string& nonce) {
  // The script's private key is the bytes 1 to 32, the seed behind kUserPub. It signs the nonce's
  // text as sent, not its decoded bytes. The nonce is pasted unquoted, which works because
  // letters, digits, '-' and '_' mean nothing special to the shell.
  std::string cmd =
      "python3 -c 'import sys,base64\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K\n"
      "k=K.from_private_bytes(bytes(range(1,33)))\n"
      "print(base64.urlsafe_b64encode(k.sign(sys.argv[1].encode())).decode().rstrip(\"=\"))' " +
      nonce + " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[256] = {0};
  // A 64-byte signature is 86 base64 characters without padding, so the single line fits the
  // buffer. When Python fails it prints nothing to stdout and out stays empty.
  std::string out = fgets(buf, sizeof(buf), f) ? buf : "";
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The server's reply to CONNECT + PING. A slow start (signing the nonce in
// another process) can let the server's first PING arrive before it; skip it.
std::string reply(LineConn& c) {
  for (;;) {
    std::string l = c.line();
    if (l != "PING\r\n") return l;
  }
}

// Owns a running server for the length of a test: the constructor returns once connections are
// accepted, the destructor shuts it down. It writes host, port and signal settings into the
// options it is given.
struct Running {
  std::shared_ptr<srv::Server> s;
  std::string addr;
  explicit Running(std::shared_ptr<srv::Options> o) {
    o->Host = "127.0.0.1";
    o->Port = -1;
    o->NoSigs = true;
    auto r = srv::NewServer(o);
    EXPECT_TRUE(r) << r.error().Text();
    s = *r;
    // Start runs on its own while the lambda's copy of the pointer keeps the server alive. The
    // address is read only after ReadyForConnections, since the port is not known before the
    // server listens.
    torvan::base::Go([srv = s] { srv->Start(); });
    EXPECT_TRUE(s->ReadyForConnections(5s));
    addr = s->Addr()->String();
  }
  ~Running() { s->Shutdown(); }
  // INFO as JSON and the connection, ready for CONNECT.
  std::pair<nlohmann::json, std::unique_ptr<LineConn>> dial() {
    auto c = std::make_unique<LineConn>(*net::DialTCP(addr, torvan::base::DeadlineIn(5s)));
    std::string info = c->line();
    // Cuts the 5 characters of "INFO " and the 3 that end the line. "INFO {} \r\n" has 10
    // characters, so substr(5, 2) gives "{}".
    auto j = nlohmann::json::parse(info.substr(5, info.size() - 8));
    return {j, std::move(c)};
  }
  // The reply to CONNECT + PING: "PONG\r\n" when admitted.
  std::string connect(const nlohmann::json& connectArgs) {
    // Opens a new connection for each attempt, so one refused login cannot affect the next. The
    // PING goes out with the CONNECT because, with verbose off, a successful CONNECT has no reply
    // of its own.
    auto [info, c] = dial();
    c->send("CONNECT " + connectArgs.dump() + "\r\nPING\r\n");
    return reply(*c);
  }
};

const std::string kPong = "PONG\r\n";
const std::string kViolation = "-ERR 'Authorization Violation'\r\n";

}  // namespace

TEST(Passwords, CompareTable) {
  std::string bob = kBobHash;
  // In the prefix rows bob.substr(4) drops "$2b$", so only the prefix changes while cost, salt and
  // digest stay the same.
  struct Case {
    std::string stored, given;
    bool want;
  } cases[] = {
      {"plain", "plain", true},
      {"plain", "plainx", false},
      {"plain", "", false},
      {"", "", true},
      {bob, "bobpass", true},
      {bob, "wrong", false},
      {bob, bob, false},  // a hash never matches itself
      // The other prefixes of the same hash are bcrypt too.
      {"$2a$" + bob.substr(4), "bobpass", true},
      {"$2y$" + bob.substr(4), "bobpass", true},
      {"$2a$" + bob.substr(4), "nope", false},
      {"$2z$" + bob.substr(4), "$2z$" + bob.substr(4), true},  // not bcrypt: plain comparison
  };
  for (auto& c : cases) EXPECT_EQ(srv::comparePasswords(c.stored, c.given), c.want) << c.stored << " / " << c.given;
  // Only the prefix is examined, so a string that is no complete hash still counts as bcrypt.
  for (const char* p : {"$2a$", "$2b$", "$2x$", "$2y$"}) EXPECT_TRUE(srv::isBcrypt(std::string(p) + "10$abc"));
  EXPECT_FALSE(srv::isBcrypt("$1$abc"));
}

TEST(Passwords, SerialisedUserOmitsPassword) {
  srv::User u;
  u.Username = "alice";
  u.Password = "s3cret";
  auto j = srv::ToJSON(u).dump();
  // Both the value and the key name are searched for, so a password written under another key, or
  // an empty password field, would also be caught.
  EXPECT_EQ(j.find("s3cret"), std::string::npos);
  EXPECT_EQ(j.find("password"), std::string::npos);
  EXPECT_NE(j.find("\"alice\""), std::string::npos);
}

TEST(AuthOptions, ValidateAndResponseDefaults) {
  srv::Options o;
  // An Error converts to true when it holds an error, so EXPECT_FALSE here means the options were
  // accepted.
  EXPECT_FALSE(srv::validateAuth(o));
  o.NoAuthUser = "ghost";
  // With no users at all the first message applies; once alice exists, the same missing name gives
  // the second.
  EXPECT_EQ(srv::validateAuth(o).Text(), "no_auth_user: \"ghost\" present, but users are not defined");
  auto u = std::make_shared<srv::User>();
  u->Username = "alice";
  o.Users.push_back(u);
  EXPECT_EQ(srv::validateAuth(o).Text(),
            "no_auth_user: \"ghost\" not present as user in authorization block or account configuration");
  o.NoAuthUser = "alice";
  EXPECT_FALSE(srv::validateAuth(o));

  srv::Permissions p;
  p.Response = std::make_shared<srv::ResponsePermission>();
  srv::validateResponsePermissions(&p);
  // The publish permission did not exist before the call; it is created with an allow list that is
  // present but empty.
  ASSERT_TRUE(p.Publish && p.Publish->Allow);
  EXPECT_TRUE(p.Publish->Allow->empty());
  EXPECT_EQ(p.Response->MaxMsgs, 1);
  EXPECT_EQ(p.Response->Expires, std::chrono::minutes(2));
  srv::Permissions none;
  srv::validateResponsePermissions(&none);
  // Without a response permission nothing is filled in, so Publish stays null.
  EXPECT_FALSE(none.Publish);
}

TEST(ClientAuth, NoAuthConfiguredAdmitsEverything) {
  Running r(std::make_shared<srv::Options>());
  auto [info, c] = r.dial();
  // Both keys are absent and not merely false or empty, as no method is configured and no nonce is
  // needed.
  EXPECT_FALSE(info.contains("auth_required"));
  EXPECT_FALSE(info.contains("nonce"));
  // Credentials nobody asked for do no harm: the server admits the client before looking at them.
  EXPECT_EQ(r.connect({{"verbose", false}, {"user", "x"}, {"pass", "y"}, {"auth_token", "z"}}), kPong);
}

TEST(ClientAuth, UsersTokensAndSingleUser) {
  // Builds new options on each call, so the NoAuthUser set on noAuth below does not reach the
  // other rows.
  auto users = [] {
    auto o = std::make_shared<srv::Options>();
    auto alice = std::make_shared<srv::User>();
    alice->Username = "alice";
    alice->Password = "s3cret";
    auto bob = std::make_shared<srv::User>();
    bob->Username = "bob";
    bob->Password = kBobHash;
    o->Users = {alice, bob};
    return o;
  };
  auto token = std::make_shared<srv::Options>();
  token->Authorization = "tok-plain";
  auto hashedToken = std::make_shared<srv::Options>();
  hashedToken->Authorization = kTokenHash;
  auto single = std::make_shared<srv::Options>();
  single->Username = "admin";
  single->Password = "pw";
  auto noAuth = users();
  noAuth->NoAuthUser = "bob";  // a hashed password: still admitted without one

  // Each row starts its own server. The rows cover a right and a wrong credential for the password
  // methods, and the pairs that could be confused, such as a hash sent as the password.
  struct Case {
    const char* name;
    std::shared_ptr<srv::Options> opts;
    nlohmann::json connect;
    std::string want;
  } cases[] = {
      {"plain user", users(), {{"user", "alice"}, {"pass", "s3cret"}}, kPong},
      {"plain user, bad password", users(), {{"user", "alice"}, {"pass", "nope"}}, kViolation},
      {"bcrypt user", users(), {{"user", "bob"}, {"pass", "bobpass"}}, kPong},
      {"bcrypt user, hash as password", users(), {{"user", "bob"}, {"pass", kBobHash}}, kViolation},
      {"unknown user", users(), {{"user", "carol"}, {"pass", "s3cret"}}, kViolation},
      {"no user name", users(), nlohmann::json::object(), kViolation},
      {"no-auth user", noAuth, nlohmann::json::object(), kPong},
      {"token", token, {{"auth_token", "tok-plain"}}, kPong},
      {"bad token", token, {{"auth_token", "tok-plain2"}}, kViolation},
      {"bcrypt token", hashedToken, {{"auth_token", "tok-123"}}, kPong},
      {"missing token", token, nlohmann::json::object(), kViolation},
      {"single user", single, {{"user", "admin"}, {"pass", "pw"}}, kPong},
      {"single user, wrong name", single, {{"user", "Admin"}, {"pass", "pw"}}, kViolation},
  };
  for (auto& c : cases) {
    Running r(c.opts);
    // This connection only reads INFO; the login itself goes over a second one opened by connect.
    auto [info, conn] = r.dial();
    EXPECT_EQ(info.value("auth_required", false), true) << c.name;
    auto args = c.connect;
    // With verbose on, the server would answer the CONNECT with +OK and the first line read would
    // not be the verdict.
    args["verbose"] = false;
    EXPECT_EQ(r.connect(args), c.want) << c.name;
  }
}

TEST(ClientAuth, NkeyUserSignsTheNonce) {
  // A trial signature shows whether Python and its package are there before a server is started.
  if (pythonSign("probe").empty()) GTEST_SKIP() << "python3 with cryptography is needed to sign nonces";
  auto o = std::make_shared<srv::Options>();
  auto nk = std::make_shared<srv::NkeyUser>();
  nk->Nkey = kUserPub;
  // An nkey user and a password user are configured together, so the test can also show which path
  // a CONNECT takes.
  o->Nkeys = {nk};
  auto pw = std::make_shared<srv::User>();
  pw->Username = "alice";
  pw->Password = "s3cret";
  o->Users = {pw};
  o->AuthTimeout = 20;  // room for the signing process to start
  Running r(o);

  auto [info, c] = r.dial();
  // The nonce is offered because an nkey user is configured; compare the server without
  // authentication, which sends none.
  ASSERT_TRUE(info.contains("nonce"));
  std::string nonce = info["nonce"];
  EXPECT_EQ(nonce.size(), 15u);
  EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The connection stays open while Python signs, because the signature holds for this
  // connection's nonce only.
  std::string sig = pythonSign(nonce);
  c->send("CONNECT " + nlohmann::json{{"verbose", false}, {"nkey", kUserPub}, {"sig", sig}}.dump() + "\r\nPING\r\n");
  EXPECT_EQ(reply(*c), kPong);

  // A fresh nonce per connection: the old signature is refused.
  auto [info2, c2] = r.dial();
  EXPECT_NE(info2["nonce"], nonce);
  // Key and signature are the pair admitted a moment ago; only the nonce differs, so the refusal
  // must come from the signature check.
  c2->send("CONNECT " + nlohmann::json{{"verbose", false}, {"nkey", kUserPub}, {"sig", sig}}.dump() + "\r\nPING\r\n");
  EXPECT_EQ(reply(*c2), kViolation);

  // An unknown key is refused even with a valid user and password beside it;
  // without "nkey" the user path applies.
  EXPECT_EQ(r.connect({{"verbose", false},
                       {"nkey", "UDNCT2K3ALQA76QVMRLXL6Y5FORCFIMUGOK65IDLSTRMAV5XXZU5B56Q"},
                       {"sig", sig},
                       {"user", "alice"},
                       {"pass", "s3cret"}}),
            kViolation);
  EXPECT_EQ(r.connect({{"verbose", false}, {"user", "alice"}, {"pass", "s3cret"}}), kPong);
  EXPECT_EQ(r.connect({{"verbose", false}, {"nkey", kUserPub}}), kViolation);                 // no signature
  EXPECT_EQ(r.connect({{"verbose", false}, {"nkey", kUserPub}, {"sig", "!!"}}), kViolation);  // not base64
}

namespace {

// A temporary directory of certificates and keys, removed with everything in it when the test
// ends, also after a failed assertion.
struct PemFiles {
  std::filesystem::path dir;
  PemFiles() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char t[] = "/tmp/authtlsXXXXXX";
    dir = mkdtemp(t);
  }
  ~PemFiles() { std::filesystem::remove_all(dir); }
  void gen(const std::string& name, const std::string& subj, const std::string& san) {
    // A fatal assertion leaves only the function it stands in, so a failure here ends gen but not
    // the calling test.
    ASSERT_TRUE(srvtest::MakeCert(key(name), pem(name), subj, san));
  }
  std::string pem(const std::string& n) const { return (dir / (n + ".pem")).string(); }
  std::string key(const std::string& n) const { return (dir / (n + ".key")).string(); }
};

// The returned pointer owns the certificate and frees it with X509_free; readKey does the same for
// a private key.
srv::X509Ptr readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return srv::X509Ptr(x, X509_free);
}

srv::PKeyPtr readKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return srv::PKeyPtr(k, EVP_PKEY_free);
}

}  // namespace

TEST(ClientAuth, TLSCertificatesMapToUsers) {
  PemFiles pf;
  pf.gen("server", "/CN=localhost", "DNS:localhost");
  pf.gen("alice", "/CN=alice", "email:alice@example.com");
  pf.gen("mallory", "/CN=mallory", "email:mallory@example.com");
  pf.gen("dn", "/O=Acme/CN=dave", "DNS:dave.example");

  auto o = std::make_shared<srv::Options>();
  auto tc = std::make_shared<srv::TLSConfig>();
  srv::Certificate cert;
  cert.Chain = {readCert(pf.pem("server"))};
  cert.PrivateKey = readKey(pf.key("server"));
  cert.Leaf = cert.Chain[0];
  tc->Certificates = {cert};
  tc->ClientCAs = std::make_shared<srv::CertPool>();
  // Each client certificate is itself placed among the trusted ones. That includes mallory's, so
  // her handshake succeeds and the refusal comes from the user lookup.
  for (const char* n : {"alice", "mallory", "dn"}) tc->ClientCAs->certs.push_back(readCert(pf.pem(n)));
  tc->ClientAuth = srv::ClientAuthType::RequireAndVerifyClientCert;
  o->TLSConfig = tc;
  o->TLSMap = true;
  o->TLSTimeout = 2;
  // One user is named by an e-mail address, the other by a distinguished name whose parts are in
  // the other order than in the subject passed to gen. Neither has a password, which matches a
  // CONNECT that sends none.
  for (const char* n : {"alice@example.com", "CN=dave, O=Acme"}) {
    auto u = std::make_shared<srv::User>();
    u->Username = n;
    o->Users.push_back(u);
  }
  Running r(o);
  auto logs = std::make_shared<srvtest::Logs>();
  r.s->SetLogger(logs, false, false);

  auto connectWith = [&](const std::string& who) {
    auto raw = net::DialTCP(r.addr, torvan::base::DeadlineIn(5s));
    EXPECT_TRUE(raw);
    LineConn plain(*raw);
    // INFO arrives in plain text before TLS begins, so it has to be read off the raw connection
    // before the handshake.
    std::string info = plain.line();
    EXPECT_NE(info.find("\"tls_required\":true"), std::string::npos) << info;
    EXPECT_NE(info.find("\"tls_verify\":true"), std::string::npos) << info;
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The server's own certificate serves as the client's trust root, and its localhost entry
    // matches the name given to Conn::Client.
    SSL_CTX_load_verify_locations(ctx.get(), pf.pem("server").c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_chain_file(ctx.get(), pf.pem(who).c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), pf.key(who).c_str(), SSL_FILETYPE_PEM);
    auto t = torvan::base::tls::Conn::Client(*raw, ctx.get(), "localhost");
    (*raw)->SetDeadline(torvan::base::DeadlineIn(5s));
    // Handshake returns an Error, so false means it succeeded.
    EXPECT_FALSE(t->Handshake());
    LineConn c(t);
    c.send("CONNECT {\"verbose\":false}\r\nPING\r\n");
    return reply(c);
  };
  EXPECT_EQ(connectWith("alice"), kPong);       // e-mail address of the certificate
  EXPECT_EQ(connectWith("dn"), kPong);          // distinguished name
  EXPECT_EQ(connectWith("mallory"), kViolation);  // verified, but no such user

  // A peer that never starts the handshake is closed after the TLS timeout.
  auto raw = net::DialTCP(r.addr, torvan::base::DeadlineIn(5s));
  LineConn idle(*raw);
  EXPECT_TRUE(idle.line().starts_with("INFO "));
  // The TLS timeout is 2 seconds; the wait of 10 leaves room for a slow machine.
  EXPECT_TRUE(idle.eof(10s));
  bool found = false;
  // The closed-client record may appear after the socket is seen closed, so it is polled for up to
  // 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !found; i++) {
    for (auto& cc : r.s->closedClients()) found |= cc->info.Reason == "TLS Handshake Failure";
    if (!found) torvan::base::SleepFor(10ms);
  }
  EXPECT_TRUE(found);
  // The handshake's own timeout is no slow consumer.
  EXPECT_EQ(r.s->Stats().slowConsumers.load(), 0);
  EXPECT_FALSE(logs->has("Slow Consumer"));
}

// A peer that sends its ClientHello and then stalls inside the handshake is
// closed as a handshake failure, never counted or logged as a slow consumer.
TEST(ClientAuth, StalledHandshakeIsNoSlowConsumer) {
  PemFiles pf;
  pf.gen("server", "/CN=localhost", "DNS:localhost");
  auto o = std::make_shared<srv::Options>();
  auto tc = std::make_shared<srv::TLSConfig>();
  srv::Certificate cert;
  cert.Chain = {readCert(pf.pem("server"))};
  cert.PrivateKey = readKey(pf.key("server"));
  cert.Leaf = cert.Chain[0];
  tc->Certificates = {cert};
  o->TLSConfig = tc;
  // A short timeout keeps the test quick, as the stalled peer is closed only when it runs out.
  o->TLSTimeout = 0.5;
  Running r(o);
  auto logs = std::make_shared<srvtest::Logs>();
  r.s->SetLogger(logs, false, false);

  // The ClientHello of a real client, taken from memory BIOs.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL* ssl = SSL_new(ctx.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl, so SSL_free below releases them and they must not be freed
  // separately.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The handshake cannot finish: it writes the ClientHello to out, then finds in empty and
  // returns. Its result is ignored for that reason.
  SSL_do_handshake(ssl);
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // The bytes are copied because p points into the BIO's own memory, which goes away with
  // SSL_free.
  std::string hello(p, static_cast<size_t>(n));
  SSL_free(ssl);
  // A TLS record header is 5 bytes, so anything longer carries handshake content.
  ASSERT_GT(hello.size(), 5u);

  auto raw = net::DialTCP(r.addr, torvan::base::DeadlineIn(5s));
  ASSERT_TRUE(raw);
  LineConn stalled(*raw);
  EXPECT_TRUE(stalled.line().starts_with("INFO "));
  stalled.send(hello);
  EXPECT_TRUE(stalled.eof(10s));
  bool found = false;
  for (int i = 0; i < 200 && !found; i++) {
    for (auto& cc : r.s->closedClients()) found |= cc->info.Reason == "TLS Handshake Failure";
    if (!found) torvan::base::SleepFor(10ms);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(r.s->Stats().slowConsumers.load(), 0);
  EXPECT_FALSE(logs->has("Slow Consumer"));
}

TEST(ClientAuth, PlaintextPasswordWarningAtStart) {
  // Starts and stops a server and tells whether the warning was logged. It does not use Running
  // because the logger must be in place before Start, which is when the warning is expected.
  auto run = [](std::function<void(srv::Options&)> f) {
    auto o = std::make_shared<srv::Options>();
    o->Host = "127.0.0.1";
    o->Port = -1;
    o->NoSigs = true;
    f(*o);
    auto s = *srv::NewServer(o);
    auto logs = std::make_shared<srvtest::Logs>();
    s->SetLogger(logs, false, false);
    torvan::base::Go([s] { s->Start(); });
    EXPECT_TRUE(s->ReadyForConnections(5s));
    s->Shutdown();
    return logs->has("[WRN] Plaintext passwords detected, use nkeys or bcrypt.");
  };
  auto user = [](const std::string& pw) {
    auto u = std::make_shared<srv::User>();
    u->Username = "u";
    u->Password = pw;
    return u;
  };
  EXPECT_TRUE(run([&](srv::Options& o) { o.Users = {user("plain")}; }));
  EXPECT_FALSE(run([&](srv::Options& o) { o.Users = {user(kBobHash)}; }));
  EXPECT_TRUE(run([&](srv::Options& o) { o.Username = "a"; o.Password = "plain"; }));
  // An empty password alone would count as plaintext; TLSMap exempts it because the certificate
  // identifies the user.
  EXPECT_FALSE(run([&](srv::Options& o) { o.Users = {user("")}; o.TLSMap = true; }));
}

namespace {
// Admits by user name alone and records what the view offered. The flags are atomic because Check
// runs on the server's side while the test thread reads them.
class NameCheck : public srv::Authentication {
 public:
  bool Check(srv::ClientAuthentication& c) override {
    sawTLS = c.GetTLSConnectionState().has_value();
    sawAddr = c.RemoteAddress().has_value();
    return c.GetOpts().Username == "ok";
  }
  std::atomic<bool> sawTLS{false}, sawAddr{false};
};
}  // namespace

TEST(ClientAuth, PluggableAuthenticatorDecides) {
  auto check = std::make_shared<NameCheck>();
  auto o = std::make_shared<srv::Options>();
  o->CustomClientAuthentication = check;
  o->Username = "ok";  // ignored: the authenticator's answer is final
  o->Password = "pw";
  Running r(o);
  auto [info, c] = r.dial();
  EXPECT_EQ(info.value("auth_required", false), true);
  // No password is sent although one is configured, so admission shows that the built-in check was
  // not consulted. The next line shows the reverse: the configured password does not help a name
  // the authenticator rejects.
  EXPECT_EQ(r.connect({{"verbose", false}, {"user", "ok"}}), kPong);
  EXPECT_EQ(r.connect({{"verbose", false}, {"user", "no"}, {"pass", "pw"}}), kViolation);
  // The connections are plain TCP, so the view gives no TLS state but does give a remote address.
  EXPECT_FALSE(check->sawTLS.load());
  EXPECT_TRUE(check->sawAddr.load());
}

// Checks that the monitoring port serves a client without a certificate even when the client
// port's TLS settings demand one.
TEST(SecureMonitoring, NeverAsksForAClientCertificate) {
  PemFiles pf;
  pf.gen("server", "/CN=localhost", "DNS:localhost");
  auto o = std::make_shared<srv::Options>();
  o->NoSigs = true;
  auto tc = std::make_shared<srv::TLSConfig>();
  srv::Certificate cert;
  cert.Chain = {readCert(pf.pem("server"))};
  cert.PrivateKey = readKey(pf.key("server"));
  cert.Leaf = cert.Chain[0];
  tc->Certificates = {cert};
  tc->ClientCAs = std::make_shared<srv::CertPool>();
  tc->ClientCAs->certs.push_back(readCert(pf.pem("server")));
  tc->ClientAuth = srv::ClientAuthType::RequireAndVerifyClientCert;  // for clients, not monitoring
  o->TLSConfig = tc;
  o->HTTPHost = "127.0.0.1";
  o->HTTPSPort = -1;
  auto s = *srv::NewServer(o);
  // Only monitoring is started; the test does not call Start, so no client logins are involved.
  ASSERT_FALSE(s->StartMonitoring());
  auto addr = s->MonitorAddr();
  ASSERT_TRUE(addr);
  auto raw = net::DialTCP(addr->String(), torvan::base::DeadlineIn(5s));
  ASSERT_TRUE(raw);
  (*raw)->SetDeadline(torvan::base::DeadlineIn(5s));
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), pf.pem("server").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The context is given no certificate of its own, unlike the one in the mapping test.
  auto t = torvan::base::tls::Conn::Client(*raw, ctx.get(), "localhost");
  ASSERT_FALSE(t->Handshake());
  t->Write("GET /varz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  LineConn c(t);
  // The handshake alone would not prove the point: in TLS 1.3 the client's side can finish before
  // the server rejects a missing certificate. A page received does prove it.
  EXPECT_TRUE(c.line().starts_with("HTTP/1.1 200"));  // the page answers over TLS
  s->Shutdown();
}
