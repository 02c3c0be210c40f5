/*
 * Checks option handling through its public functions: filling defaults, cloning, merging file and
 * flag values, parsing routes and URLs, expanding paths, and the exact wording of configuration
 * errors. Most tests build an Options value by hand, call one function and compare the fields. The
 * route and path tests also touch process-wide state, the warning logger and the environment, so
 * they put the logger and HOME back at their end.
 */
#include "broker/server/vuzivo/server/opts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "broker/server/vuzivo/server/opts_errors.h"
#include "broker/server/vuzivo/server/opts_fields.h"

namespace torvan::broker::server::vuzivo::server {
namespace {

using namespace std::chrono_literals;

// EXPECT is used because gtest's ASSERT macros need a function returning void. A bad string
// therefore fails the test but still yields an empty URL, and the test runs on.
URL mustURL(std::string_view s) {
  auto u = ParseURL(s);
  EXPECT_TRUE(u.has_value()) << s;
  return u ? *u : URL{};
}

TEST(Options, BaselineDefaults) {
  Options o;
  setBaselineOptions(o);
  EXPECT_EQ(o.Host, "0.0.0.0");
  EXPECT_EQ(o.HTTPHost, "0.0.0.0");
  EXPECT_EQ(o.Port, 4222);
  EXPECT_EQ(o.MaxConn, 65536);
  EXPECT_EQ(o.PingInterval, 2min);
  EXPECT_EQ(o.MaxPingsOut, 2);
  EXPECT_EQ(o.TLSTimeout, 0.5);
  EXPECT_EQ(o.AuthTimeout, 1.0);
  EXPECT_EQ(o.MaxControlLine, 4096);
  EXPECT_EQ(o.MaxPayload, 1048576);
  EXPECT_EQ(o.MaxPending, 67108864);
  EXPECT_EQ(o.WriteDeadline, 2s);
  EXPECT_EQ(o.MaxClosedClients, 10000);
  EXPECT_EQ(o.LameDuckDuration, 2min);
  EXPECT_EQ(o.LeafNode.ReconnectInterval, 1s);
  EXPECT_EQ(o.ConnectErrorReports, 3600);
  EXPECT_EQ(o.ReconnectErrorReports, 1);
  // Zero is left as it is for these two; the baseline does not replace it with a limit or a port.
  EXPECT_EQ(o.MaxSubs, 0);
  EXPECT_EQ(o.HTTPPort, 0);
  // Listener defaults only apply to listeners that are configured.
  EXPECT_EQ(o.Cluster.Host, "");
  EXPECT_EQ(o.Cluster.AuthTimeout, 0);
  EXPECT_EQ(o.Gateway.Host, "");
  EXPECT_EQ(o.LeafNode.Host, "");
}

TEST(Options, BaselineKeepsSetValues) {
  struct Case {
    int port;
    int want;
  };
  // Port 0 counts as unset and becomes 4222, -1 is turned into 0, and any other number such as
  // 5000 is kept.
  for (auto [port, want] : {Case{0, 4222}, Case{-1, 0}, Case{5000, 5000}}) {
    Options o;
    o.Port = port;
    setBaselineOptions(o);
    EXPECT_EQ(o.Port, want) << port;
  }
  Options o;
  o.Host = "127.0.0.1";
  // For these fields only zero means unset, so negative values must survive the call unchanged.
  o.TLSTimeout = -1;
  o.MaxPayload = -5;
  o.Cluster.Port = 6222;
  // A port of -1 still marks the listener as configured, so the gateway gets its default host just
  // as the cluster does with 6222.
  o.Gateway.Port = -1;
  o.LeafNode.Port = 7422;
  setBaselineOptions(o);
  EXPECT_EQ(o.HTTPHost, "127.0.0.1");
  EXPECT_EQ(o.TLSTimeout, -1);
  EXPECT_EQ(o.MaxPayload, -5);
  EXPECT_EQ(o.Cluster.Host, "0.0.0.0");
  EXPECT_EQ(o.Cluster.TLSTimeout, 0.5);
  EXPECT_EQ(o.Cluster.AuthTimeout, 1.0);
  EXPECT_EQ(o.Gateway.Host, "0.0.0.0");
  EXPECT_EQ(o.LeafNode.AuthTimeout, 1.0);
}

TEST(Options, BaselineAddsLeafPort) {
  Options o;
  auto r = std::make_shared<RemoteLeafOpts>();
  // The bracketed address shows that colons inside an IPv6 host are not taken for a port
  // separator, and the last URL that user info survives when the port is added.
  for (auto s : {"rivu://host", "rivu://host:7000", "rivu://[::1]", "rivu://u:p@h"}) r->URLs.push_back(mustURL(s));
  // The null entry must be skipped without a crash. The URLs are changed in place through the
  // shared pointer, which is why the checks below read r.
  o.LeafNode.Remotes = {nullptr, r};
  setBaselineOptions(o);
  EXPECT_EQ(r->URLs[0].Host, "host:7422");
  EXPECT_EQ(r->URLs[1].Host, "host:7000");
  EXPECT_EQ(r->URLs[2].Host, "[::1]:7422");
  EXPECT_EQ(r->URLs[3].String(), "rivu://u:p@h:7422");
}

TEST(Options, CloneOwnsUsersRoutesAndGateways) {
  Options o;
  auto perms = std::make_shared<Permissions>();
  perms->Publish = std::make_shared<SubjectPermission>();
  perms->Publish->Allow = std::vector<std::string>{"foo"};
  auto u = std::make_shared<User>();
  u->Username = "alice";
  u->Permissions = perms;
  o.Users = {u};
  o.Routes = {mustURL("rivu://a:6222")};
  auto gw = std::make_shared<RemoteGatewayOpts>();
  gw->Name = "B";
  gw->TLSTimeout = 2;
  gw->URLs = {mustURL("rivu://b:7222")};
  // The pair of gateways separates two cases: the first has a timeout of 2 but no TLSConfig, the
  // second has both.
  auto gwTLS = std::make_shared<RemoteGatewayOpts>();
  gwTLS->TLSConfig = std::make_shared<TLSConfig>();
  gwTLS->TLSTimeout = 3;
  o.Gateway.Gateways = {gw, gwTLS};
  o.TLSConfig = std::make_shared<TLSConfig>();
  o.TrustedKeys = {"k"};

  auto c = o.Clone();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Users.size(), 1u);
  // Differing pointers prove a deep copy at each level: user, permissions, then subject
  // permission. Equality of the contents is checked through the dereferenced values.
  EXPECT_NE(c->Users[0], u);
  EXPECT_NE(c->Users[0]->Permissions, perms);
  EXPECT_NE(c->Users[0]->Permissions->Publish, perms->Publish);
  EXPECT_EQ(*c->Users[0]->Permissions->Publish, *perms->Publish);
  // Changing the clone must leave the source list with its single entry "foo".
  c->Users[0]->Permissions->Publish->Allow->push_back("bar");
  EXPECT_EQ(perms->Publish->Allow->size(), 1u);
  EXPECT_EQ(c->Routes, o.Routes);
  EXPECT_NE(c->TLSConfig, o.TLSConfig);
  ASSERT_EQ(c->Gateway.Gateways.size(), 2u);
  EXPECT_NE(c->Gateway.Gateways[0], gw);
  EXPECT_EQ(c->Gateway.Gateways[0]->Name, "B");
  EXPECT_EQ(c->Gateway.Gateways[0]->URLs, gw->URLs);
  EXPECT_EQ(c->Gateway.Gateways[0]->TLSTimeout, 0);  // no TLS settings: no timeout either
  EXPECT_EQ(c->Gateway.Gateways[1]->TLSTimeout, 3);
  EXPECT_NE(c->Gateway.Gateways[1]->TLSConfig, gwTLS->TLSConfig);
  EXPECT_EQ(c->TrustedKeys, o.TrustedKeys);
  // The free function accepts null and hands null back.
  EXPECT_EQ(Clone(nullptr), nullptr);
}

TEST(Options, Merge) {
  auto file = std::make_shared<Options>();
  file->Port = 4000;
  file->Debug = true;
  file->Host = "filehost";
  // This route must be replaced, not extended: the merged result holds only the two routes parsed
  // from RoutesStr.
  file->Routes = {mustURL("rivu://old:6222")};
  auto flags = std::make_shared<Options>();
  flags->Debug = false;
  flags->Trace = true;
  flags->HTTPPort = 8222;
  flags->Cluster.NoAdvertise = true;
  flags->RoutesStr = "rivu://a:1, rivu://b:2";

  auto m = MergeOptions(file, flags);
  EXPECT_NE(m, file);
  EXPECT_EQ(m->Port, 4000);
  // A false flag cannot switch off a true value from the file, since false is treated as not
  // given.
  EXPECT_TRUE(m->Debug);
  EXPECT_TRUE(m->Trace);
  EXPECT_EQ(m->Host, "filehost");
  EXPECT_EQ(m->HTTPPort, 8222);
  EXPECT_TRUE(m->Cluster.NoAdvertise);
  ASSERT_EQ(m->Routes.size(), 2u);
  EXPECT_EQ(m->Routes[1].Host, "b:2");
  EXPECT_EQ(m->RoutesStr, flags->RoutesStr);
  // The merge works on a copy, so the file options keep their one old route.
  EXPECT_EQ(file->Routes.size(), 1u);

  // With one side null the other pointer itself is returned, without a copy.
  EXPECT_EQ(MergeOptions(nullptr, flags), flags);
  EXPECT_EQ(MergeOptions(file, nullptr), file);
}

TEST(Options, RoutesFromStr) {
  std::vector<std::string> warnings;
  // The logger holds a reference to the local vector, so it has to be reset before this test
  // returns.
  SetOptionsWarningLogger([&](const std::string& w) { warnings.push_back(w); });
  auto r = RoutesFromStr(" rivu://a:1 , rivu://b:2");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].String(), "rivu://a:1");
  EXPECT_EQ((*r)[1].String(), "rivu://b:2");
  EXPECT_TRUE(warnings.empty());

  // Pieces that do not parse, or name no host, are dropped with a warning.
  r = RoutesFromStr("rivu://a:1,rivu://b:x,://nohost,,justpath");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Host, "a:1");
  // One of five pieces is kept and four are dropped, yet only three warnings are expected: the
  // empty piece between the two commas is dropped silently.
  EXPECT_EQ(warnings.size(), 3u);

  r = RoutesFromStr("");
  // Empty input gives a present but empty list, not a missing result.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  SetOptionsWarningLogger(nullptr);
}

TEST(Options, ExpandPath) {
  const char* oldHome = getenv("HOME");
  // The text is copied because setenv may invalidate the pointer from getenv. Later oldHome only
  // tells whether HOME was set at all, which an empty copy could not show.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", "/home/me", 1);
  setenv("TORVAN_OPTS_DIR", "creds", 1);
  unsetenv("TORVAN_OPTS_UNSET");
  EXPECT_EQ(expandPath("~/x/y.creds").value(), "/home/me/x/y.creds");
  EXPECT_EQ(expandPath("~/$TORVAN_OPTS_DIR/${TORVAN_OPTS_DIR}.creds").value(), "/home/me/creds/creds.creds");
  // An unset variable expands to nothing, and the two slashes around it are not collapsed.
  EXPECT_EQ(expandPath("/a/$TORVAN_OPTS_UNSET/b").value(), "/a//b");
  EXPECT_EQ(expandPath("rel/file").value(), "rel/file");
  // An empty HOME is treated as an error, like a missing one.
  setenv("HOME", "", 1);
  auto e = expandPath("~/x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "failed to get home dir, require $HOME");
  EXPECT_EQ(homeDir().error().Text(), "failed to get home dir, require $HOME");
  if (oldHome) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(URL, ParseAndRender) {
  struct Case {
    std::string in;
    std::string host;
    std::string user;
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"rivu://h:4222", "h:4222", "", "", true},
      {"rivu://u:p@h:4222/x", "h:4222", "u", "/x", true},
      {"rivu://[::1]:4222", "[::1]:4222", "", "", true},
      {"rivu://h:abc", "", "", "", false},
      {"rivu://[::1", "", "", "", false},
      {"://h", "", "", "", false},
      {"rivu://h\x01", "", "", "", false},
      {"rivu://h:4222/a%zz", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    EXPECT_EQ(u.has_value(), c.ok) << c.in;
    // Fields are compared only when parsing succeeded and was meant to. The accepted cases must
    // also render back to exactly their input.
    if (!u || !c.ok) continue;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Username, c.user) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->String(), c.in) << c.in;
  }
  URL u = mustURL("rivu://u:secret@h:1");
  // The password becomes a fixed run of five x, so its length (six here) does not show.
  EXPECT_EQ(u.Redacted(), "rivu://u:xxxxx@h:1");
  EXPECT_EQ(u.Hostname(), "h");
  EXPECT_EQ(u.PortStr(), "1");
}

TEST(ConfigErrors, Texts) {
  auto tk = std::make_shared<conf::Token>();
  tk->sourceFile = "a.conf";
  tk->item.line = 3;
  tk->item.pos = 5;
  EXPECT_EQ(configErr(tk, "bad value").Error(), "a.conf:3:5: bad value");
  // Without a token there is no position, so the "file:line:pos: " prefix is left out.
  EXPECT_EQ(configErr(nullptr, "bad value").Error(), "bad value");
  EXPECT_EQ(unknownConfigFieldErr(tk, "foo").Error(), "a.conf:3:5: unknown field \"foo\"");
  EXPECT_EQ(configWarningErr(tk, "ping_interval", "why").Error(),
            "a.conf:3:5: invalid use of field \"ping_interval\": why");
  processConfigErr pe;
  pe.warnings.push_back(std::make_shared<configErr>(nullptr, "W"));
  pe.errors.push_back(std::make_shared<configErr>(nullptr, "E"));
  // Warnings come before errors, and each text ends with a newline.
  EXPECT_EQ(pe.Error(), "W\nE\n");
  EXPECT_EQ(processConfigErr{}.Error(), "");
}

TEST(ConfigErrors, ErrorContextChain) {
  const base::Error x = base::Error::New("x");
  base::Error inner = NewErrorCtx(x, "c1");
  // Two wrappers around x: Text sees through to the innermost message, while UnpackIfErrorCtx
  // appends the contexts from the inside out, giving "x: c1: c2".
  base::Error outer = NewErrorCtx(inner, "c2");
  EXPECT_EQ(outer.Text(), "x");
  EXPECT_EQ(UnpackIfErrorCtx(outer), "x: c1: c2");
  EXPECT_EQ(UnpackIfErrorCtx(x), "x");
  EXPECT_TRUE(outer.Is(x));
  EXPECT_TRUE(IsErrorCtx(outer));
  EXPECT_FALSE(IsErrorCtx(x));
  EXPECT_EQ(ErrorCtxContext(outer), "c2");
  EXPECT_EQ(ErrorCtxUnwrap(outer), inner);
  // A plain error answers the context queries with an empty string and an empty error, so callers
  // need not test its kind first.
  EXPECT_EQ(ErrorCtxContext(x), "");
  EXPECT_FALSE(ErrorCtxUnwrap(x));
}

TEST(Options, FieldTableIsInDeclaredOrder) {
  const auto& f = OptionsFields();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.front().name, "ConfigFile");
  EXPECT_EQ(f.back().name, "routeProto");
  // An unknown name returns a default-constructed field instead of failing here.
  auto find = [&](std::string_view n) {
    for (const auto& x : f)
      if (x.name == n) return x;
    return OptionField{};
  };
  EXPECT_EQ(find("Host").jsonName, "addr");
  EXPECT_TRUE(find("MaxSubs").omitEmpty);
  EXPECT_FALSE(find("inConfig").exported);
  EXPECT_EQ(find("LeafNode").jsonName, "leaf");
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
