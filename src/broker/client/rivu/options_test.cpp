// Options, the server pool, URL handling, versions and credential files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/creds.h"
#include "broker/pkg/nkeys/nkeys.h"

namespace torvan::broker::client::rivu {

// Opens the connection's server pool to the tests without going through Connect. A connection from
// make has only its options, so setup must run before the pool can be inspected, rotated or
// merged.
class ConnTestPeer {
 public:
  static std::shared_ptr<Conn> make(Options o) {
    auto c = std::make_shared<Conn>(Conn::Tag{});
    c->Opts = std::make_shared<const Options>(std::move(o));
    return c;
  }
  static base::Error setup(Conn& c) { return c.setupServerPool(); }
  // Lists the pool's URLs as text in pool order, so one comparison checks both content and
  // rotation.
  static std::vector<std::string> pool(Conn& c) {
    std::vector<std::string> out;
    for (auto& s : c.srvPool) out.push_back(s->url.String());
    return out;
  }
  // A reference to the live pool, through which tests set a server's reconnect count directly.
  static std::vector<SrvPtr>& srvs(Conn& c) { return c.srvPool; }
  static SrvPtr& current(Conn& c) { return c.current; }
  static base::Result<SrvPtr> next(Conn& c) { return c.selectNextServer(); }
  static bool merge(Conn& c, std::vector<std::string> u) { return c.addURLsFromInfo(u); }
  // The connection's own settings, for a test to read or change.
  static Options& opts(Conn& c) { return c.ownOpts(); }
};

namespace {

namespace fs = std::filesystem;
namespace nkeys = pkg::nkeys;
using P = ConnTestPeer;

TEST(Options, StatusTexts) {
  // The index is the status number. The eighth text, at 7, belongs to the first number past the
  // enum, and -1 below tests the other side.
  const char* want[] = {"DISCONNECTED", "CONNECTED", "CLOSED", "RECONNECTING", "CONNECTING", "DRAINING_SUBS",
                        "DRAINING_PUBS", "unknown status"};
  for (int i = 0; i < 8; i++) EXPECT_EQ(StatusString(i), want[i]);
  EXPECT_EQ(StatusString(-1), "unknown status");
}

// Compares the defaults with literal values, so that a changed constant shows up here. The option
// functions then all work on one Options value, and later checks see what earlier calls left in
// it.
TEST(Options, DefaultsAndOptionFunctions) {
  Options d = GetDefaultOptions();
  EXPECT_TRUE(d.AllowReconnect);
  EXPECT_EQ(d.MaxReconnect, 60);
  EXPECT_EQ(d.ReconnectWait, std::chrono::seconds(2));
  EXPECT_EQ(d.ReconnectJitter, std::chrono::milliseconds(100));
  EXPECT_EQ(d.ReconnectJitterTLS, std::chrono::seconds(1));
  EXPECT_EQ(d.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(d.DrainTimeout, std::chrono::seconds(30));
  EXPECT_EQ(d.PingInterval, std::chrono::minutes(2));
  EXPECT_EQ(d.MaxPingsOut, 2);
  EXPECT_EQ(d.SubChanLen, 65536);
  EXPECT_EQ(d.ReconnectBufSize, 8388608);

  Options o;
  EXPECT_EQ(UserJWT(nullptr, nullptr)(o), ErrNoUserCB);
  EXPECT_EQ(UserJWT([] { return base::Result<std::string>("j"); }, nullptr)(o), ErrUserButNoSigCB);
  EXPECT_EQ(Nkey("UABC", nullptr)(o), ErrNkeyButNoSigCB);
  // Without a key no signature handler is needed. The call also clears the key that the failed
  // call before it had stored.
  EXPECT_FALSE(Nkey("", nullptr)(o));
  EXPECT_FALSE(MaxReconnects(-1)(o));
  EXPECT_FALSE(ReconnectBufSize(-1)(o));
  // Negative numbers must arrive unchanged, neither rejected nor replaced by a default.
  EXPECT_EQ(o.MaxReconnect, -1);
  EXPECT_EQ(o.ReconnectBufSize, -1);

  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = fs::temp_directory_path() / ("rivu-opts-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which closes the file before an
  // option reads it.
  std::ofstream(dir / "empty.pem") << "";
  std::ofstream(dir / "junk.pem") << "not a certificate\n";
  auto e = RootCAs({(dir / "missing.pem").string()})(o);
  // Only the start is compared, because the rest is the file system's own error text.
  EXPECT_TRUE(e.Text().starts_with("rivu: error loading or parsing rootCA file: ")) << e.Text();
  EXPECT_TRUE(RootCAs({(dir / "empty.pem").string()})(o).Text().starts_with("rivu: error loading or parsing rootCA file: "));
  // This file has content but no certificate, so it passes the empty-file check and fails at the
  // count, with a message that names the file.
  EXPECT_EQ(RootCAs({(dir / "junk.pem").string()})(o).Text(),
            "rivu: failed to parse root certificate from \"" + (dir / "junk.pem").string() + "\"");
  EXPECT_TRUE(ClientCert((dir / "missing.pem").string(), (dir / "junk.pem").string())(o).Text().starts_with(
      "rivu: error loading client certificate: "));
  // Both files are unusable here; the certificate is judged before the key, so its message is the
  // one expected.
  EXPECT_TRUE(ClientCert((dir / "junk.pem").string(), (dir / "junk.pem").string())(o).Text().starts_with(
      "rivu: error parsing client certificate: "));
  // None of the failed TLS options may have turned TLS on.
  EXPECT_FALSE(o.Secure);
  fs::remove_all(dir);
}

TEST(Options, ConnectSplitsTheListAndStopsAtTheFirstFailingOption) {
  std::vector<std::string> seen;
  bool laterRan = false;
  const base::Error stop = base::Error::New("stop");
  // The list has blank pieces in the middle and at the end, and the null option must be skipped.
  // The second option fails on purpose, which ends Connect before it dials and shows that the
  // third is not run.
  auto r = Connect("  rivu://a:1 , ,rivu://b:2,, ", {nullptr,
                                                     [&](Options& o) {
                                                       // Copied out here because Connect's Options value is
                                                       // local to it and gone once it returns.
                                                       seen = o.Servers;
                                                       EXPECT_TRUE(o.Url.empty());
                                                       return stop;
                                                     },
                                                     [&](Options&) {
                                                       laterRan = true;
                                                       return base::Error();
                                                     }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), stop);
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(seen, (std::vector<std::string>{"rivu://a:1", "rivu://b:2"}));
  // A list of blanks must give no servers. The assignment in the option overwrites the two entries
  // left from the first call, so the empty result shows that it ran.
  auto r2 = Connect(" , ", {[&](Options& o) {
    seen = o.Servers;
    return stop;
  }});
  EXPECT_TRUE(seen.empty());

  // Checks of Connect of Options before anything is dialled.
  Options o;
  // With both a JWT handler and a key set, the conflict is reported, although the signature
  // handler is missing too. Once the JWT handler is removed, the missing signature handler becomes
  // the error.
  o.UserJWT = [] { return base::Result<std::string>("j"); };
  o.Nkey = "UKEY";
  EXPECT_EQ(Connect(o).error(), ErrNkeyAndUser);
  o.UserJWT = nullptr;
  EXPECT_EQ(Connect(o).error(), ErrNkeyButNoSigCB);
  Options m;
  m.Servers = {"ws://a", "rivu://b"};
  EXPECT_EQ(Connect(m).error(), ErrMixingWebsocket);
}

// Checks how setup completes server texts: a missing scheme becomes "rivu", and a missing port
// depends on the scheme, 80 for "ws", 443 for "wss" and 4222 for "rivu" and "tls". In the row with
// a separate Url, that one takes the first place and the server that stood there goes last, so a,
// b, c with u gives u, b, c, a.
TEST(Pool, URLNormalisation) {
  struct Case {
    std::vector<std::string> servers;
    std::string url;
    std::vector<std::string> want;  // empty: error
    std::string err;
  } cases[] = {
      {{"localhost:5000"}, "", {"rivu://localhost:5000"}, ""},
      {{"rivu://host"}, "", {"rivu://host:4222"}, ""},
      {{"host:"}, "", {"rivu://host:4222"}, ""},
      {{"ws://host"}, "", {"ws://host:80"}, ""},
      {{"wss://host"}, "", {"wss://host:443"}, ""},
      {{"tls://u:p@host"}, "", {"tls://u:p@host:4222"}, ""},
      {{"[::1]:7"}, "", {"rivu://[::1]:7"}, ""},
      {{}, "", {"rivu://127.0.0.1:4222"}, ""},
      {{"a:1", "b:1", "c:1"}, "rivu://u:2", {"rivu://u:2", "rivu://b:1", "rivu://c:1", "rivu://a:1"}, ""},
      {{"ws://a", "rivu://b"}, "", {}, "mixing of websocket and non websocket URLs is not allowed"},
      {{"rivu://host:abc"}, "", {}, "parse \"rivu://host:abc\": invalid port \":abc\" after host"},
  };
  for (const auto& c : cases) {
    Options o;
    // Keeps the order fixed, without which the pools could not be compared entry by entry.
    o.NoRandomize = true;
    o.Servers = c.servers;
    o.Url = c.url;
    auto nc = P::make(o);
    auto e = P::setup(*nc);
    if (c.want.empty()) {
      EXPECT_EQ(e.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(P::pool(*nc), c.want);
    // Setup must also select the first server of the pool as the current one.
    EXPECT_EQ(P::current(*nc), P::srvs(*nc).front());
  }
  // "tls" and "wss" URLs ask for TLS.
  Options o;
  o.Servers = {"tls://h"};
  auto nc = P::make(o);
  ASSERT_FALSE(P::setup(*nc));
  EXPECT_TRUE(P::opts(*nc).Secure);
  // No TLS settings were given, so setup has to create them for a "tls" URL.
  ASSERT_TRUE(P::opts(*nc).TLSConfig);
  EXPECT_EQ(P::opts(*nc).TLSConfig->MinVersion, 0x0303);

  // Without NoRandomize the order changes at some point, Url still first.
  bool moved = false;
  // A shuffle may by chance give the unshuffled order, so there are up to 50 tries and one
  // different order is enough. Url must stay first in each of them.
  for (int i = 0; i < 50 && !moved; i++) {
    Options r;
    r.Servers = {"a:1", "b:1", "c:1", "d:1", "e:1"};
    r.Url = "u:1";
    auto n = P::make(r);
    ASSERT_FALSE(P::setup(*n));
    auto p = P::pool(*n);
    EXPECT_EQ(p.front(), "rivu://u:1");
    moved = p != std::vector<std::string>{"rivu://u:1", "rivu://b:1", "rivu://c:1", "rivu://d:1", "rivu://e:1",
                                          "rivu://a:1"};
  }
  EXPECT_TRUE(moved);
}

TEST(Pool, RotationAndAnnouncements) {
  Options o;
  o.NoRandomize = true;
  o.Servers = {"rivu://a:1", "rivu://b:1"};
  o.MaxReconnect = 2;
  auto nc = P::make(o);
  ASSERT_FALSE(P::setup(*nc));
  // The count has reached MaxReconnect, so moving on drops this server instead of putting it at
  // the back, and only b is left.
  P::srvs(*nc)[0]->reconnects = 2;  // a is exhausted
  auto s = P::next(*nc);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->url.host, "b:1");
  EXPECT_EQ(P::pool(*nc), (std::vector<std::string>{"rivu://b:1"}));
  // Now b is used up as well. The pool runs empty, which gives ErrNoServers and leaves no current
  // server.
  P::srvs(*nc)[0]->reconnects = 2;
  EXPECT_EQ(P::next(*nc).error(), ErrNoServers);
  EXPECT_FALSE(P::current(*nc));
  // -1: rotates for ever.
  P::opts(*nc).MaxReconnect = -1;
  // The pool was emptied above, so it is built again from the same options.
  ASSERT_FALSE(P::setup(*nc));
  // Far above any limit, yet with -1 the server is kept: b comes next and the pool still holds
  // two.
  P::srvs(*nc)[0]->reconnects = 1000;
  EXPECT_EQ((*P::next(*nc))->url.host, "b:1");
  EXPECT_EQ(P::pool(*nc).size(), 2u);

  // Announcements: new ones are added (with the current user info), old
  // announced ones leave when no longer listed, explicit ones never do.
  Options t;
  t.NoRandomize = true;
  t.Servers = {"rivu://u:p@example.org:4222"};
  auto n2 = P::make(t);
  ASSERT_FALSE(P::setup(*n2));
  // The result tells whether the list held a server not known before, so the same list gives false
  // the second time.
  EXPECT_TRUE(P::merge(*n2, {"10.0.0.1:4222", "10.0.0.2:4222"}));
  EXPECT_FALSE(P::merge(*n2, {"10.0.0.1:4222", "10.0.0.2:4222"}));
  auto p = P::pool(*n2);
  ASSERT_EQ(p.size(), 3u);
  // Only the explicit server's place at the front is checked; the announced ones may follow in
  // either order.
  std::sort(p.begin() + 1, p.end());
  EXPECT_EQ(p, (std::vector<std::string>{"rivu://u:p@example.org:4222", "rivu://u:p@10.0.0.1:4222",
                                         "rivu://u:p@10.0.0.2:4222"}));
  for (auto& srv : P::srvs(*n2))
    if (srv->isImplicit) EXPECT_EQ(srv->tlsName, "example.org");
  EXPECT_FALSE(P::merge(*n2, {"10.0.0.2:4222"}));
  EXPECT_EQ(P::pool(*n2), (std::vector<std::string>{"rivu://u:p@example.org:4222", "rivu://u:p@10.0.0.2:4222"}));
  // An announced server seen before is not new again.
  EXPECT_FALSE(P::merge(*n2, {"10.0.0.1:4222", "10.0.0.2:4222"}));
  // The server that had left is back in the pool, even though the merge did not report it as new.
  EXPECT_EQ(P::pool(*n2).size(), 3u);
}

// With a user and a password only the password is hidden. A lone user part may be a token, so it
// is hidden whole.
TEST(Pool, RedactedURL) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rivu://u:secret@h:1", "rivu://u:xxxxx@h:1"},
      {"rivu://token@h:1", "rivu://xxxxx@h:1"},
      {"rivu://h:1", "rivu://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseURL(c.in)->Redacted(), c.want);
}

// A leading "v" and a suffix such as "-beta" are accepted and left out of the numbers. "1.2" has
// no patch part, so the error quotes an empty text, while a wrong first letter fails as a whole.
TEST(Version, Components) {
  struct Case {
    std::string in;
    int ma, mi, pa;
    std::string err;
  } cases[] = {
      {"2.10.4", 2, 10, 4, ""},
      {"v1.2.3-beta", 1, 2, 3, ""},
      {"1.2", 0, 0, 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"x1.2.3", 0, 0, 0, "invalid semver"},
  };
  for (const auto& c : cases) {
    auto r = versionComponents(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->major, c.ma);
      EXPECT_EQ(r->minor, c.mi);
      EXPECT_EQ(r->patch, c.pa);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Gives each test its own user key pair and a temporary directory that also serves as HOME, and
// checks every buffer the code reports as wiped.
class Creds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rivu-creds-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    oldHome_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Makes "~" and "$HOME" in paths lead to the files written by the test. The variable belongs
    // to the whole process, so TearDown puts the saved value back.
    setenv("HOME", dir_.c_str(), 1);
    user_ = *nkeys::KeyPair::Create(nkeys::PrefixByte::User);
    seed_ = *user_->Seed();
    // Each reported buffer must be non-empty and hold nothing but "x", so a wipe that clears too
    // little fails here. The observer captures the fixture and must be removed before the fixture
    // is destroyed.
    detail::wipeObserver = [this](const std::string& b) {
      wiped_++;
      EXPECT_FALSE(b.empty());
      EXPECT_EQ(b.find_first_not_of('x'), std::string::npos) << "a buffer kept key material";
    };
  }
  void TearDown() override {
    detail::wipeObserver = nullptr;
    setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Replaces an existing file of that name, which lets the seed cases reuse one path.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
  std::string oldHome_;
  std::optional<nkeys::KeyPair> user_;
  std::string seed_;
  int wiped_ = 0;
};

TEST_F(Creds, FilesPathsAndWipes) {
  const std::string jwt = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJVIn0.c2ln";
  const std::string creds = "-----BEGIN RIVU USER JWT-----\n" + jwt + "\n------END RIVU USER JWT------\n\n" +
                            "************************* IMPORTANT *************************\n\n" +
                            "-----BEGIN USER NKEY SEED-----\n" + seed_ + "\n------END USER NKEY SEED------\n";
  write("user.creds", creds);
  setenv("RIVU_SUB", "user", 1);
  // "~" and variables are expanded for the JWT...
  EXPECT_EQ(*userFromFile("~/${RIVU_SUB}.creds"), jwt);
  EXPECT_EQ(*userFromFile("$HOME/user.creds"), jwt);
  // ...but not for the seed, which wants a plain path.
  EXPECT_FALSE(sigHandler("nonce", "~/user.creds"));
  auto sig = sigHandler("nonce", (dir_ / "user.creds").string());
  ASSERT_TRUE(sig) << sig.error().Text();
  // Verify returns an error value, so false means that the signature matches the key.
  EXPECT_FALSE(nkeys::Verify(user_->PublicKey(), "nonce", *sig));
  // A text without marker lines is the JWT, whole.
  write("raw.creds", "  raw-jwt-text\n");
  // Nothing is trimmed here: the leading spaces and the line end are part of the result.
  EXPECT_EQ(*userFromFile((dir_ / "raw.creds").string()), "  raw-jwt-text\n");

  // The failing seeds differ in kind: one is indented, one text has no seed at all, and the last
  // is a well-formed seed of an account instead of a user.
  struct Case {
    std::string text;
    std::string err;  // empty: a valid user seed
  } seeds[] = {
      {seed_ + "\n", ""},
      {"   " + seed_ + "\n", "nkeys: doesn't contain a seed nkey"},
      {"nothing\n", "nkeys: no nkey seed found"},
      {*nkeys::KeyPair::Create(nkeys::PrefixByte::Account)->Seed() + "\n", "rivu: Not a valid nkey user seed"},
  };
  for (const auto& c : seeds) {
    auto path = write("seed.nk", c.text);
    auto opt = NkeyOptionFromSeed(path);
    if (c.err.empty()) {
      ASSERT_TRUE(opt) << opt.error().Text();
      Options o;
      // Applying the option stores the public key and a signature handler, and the signature made
      // by that handler must verify against that key.
      ASSERT_FALSE((*opt)(o));
      EXPECT_EQ(o.Nkey, user_->PublicKey());
      auto s = o.SignatureCB("abc");
      ASSERT_TRUE(s);
      EXPECT_FALSE(nkeys::Verify(o.Nkey, "abc", *s));
    } else {
      ASSERT_FALSE(opt);
      EXPECT_EQ(opt.error().Text(), c.err);
    }
  }
  // Just the prefix is compared, as the rest depends on the system's message for a file that
  // cannot be opened.
  EXPECT_EQ(NkeyOptionFromSeed((dir_ / "none").string()).error().Text().substr(0, 6), "rivu: ");
  // A lower bound, not an exact count: it makes sure that the checks in the observer really ran
  // during the calls above.
  EXPECT_GT(wiped_, 6);

  // An empty HOME counts as none, so "~" cannot be expanded. This comes last because the earlier
  // paths need HOME; the doubled prefix is part of the expected text.
  setenv("HOME", "", 1);
  EXPECT_EQ(userFromFile("~/user.creds").error().Text(), "rivu: rivu: failed to get home dir, require $HOME");
}

}  // namespace
}  // namespace torvan::broker::client::rivu
