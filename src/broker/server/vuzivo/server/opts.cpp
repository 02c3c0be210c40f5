/*
 * Copies, merges and completes the message server's option record, and expands paths taken from
 * configuration. MergeOptions and setBaselineOptions both read a zero field as "not set", so merge
 * first and apply defaults last; defaults put into the command-line record beforehand would
 * override the file's values. Route texts are split by RoutesFromStr, which reports unusable
 * pieces through a process-wide warning callback guarded by a mutex. Path expansion replaces
 * environment references first and only then looks for a leading "~".
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/opts.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/path.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// Guards `warnFn`, which is replaced by SetOptionsWarningLogger and read by warn.
base::Mutex warnMu;
std::function<void(const std::string&)> warnFn;

// Copies the callback under the lock and calls it after release, so a callback may install another
// one without deadlock. With none installed the text goes to stderr.
void warn(const std::string& text) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(warnMu);
    fn = warnFn;
  }
  if (fn) fn(text);
  else std::fprintf(stderr, "[WRN] %s\n", text.c_str());
}

// Returns a view into the caller's text, which must outlive it; text of white space only gives an
// empty view.
std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// True when the host text carries a port ("h:1", "[::1]:1").
bool hostHasPort(std::string_view h) {
  // In the bracketed form the colons inside the address do not count: "[::1]" has no port,
  // "[::1]:1" has one.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':';
  }
  // Exactly one colon means a port. "h:1" has one, while "::1" has several and is taken as a bare
  // IPv6 address.
  size_t colon = h.find(':');
  return colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos;
}

}  // namespace

std::shared_ptr<RemoteGatewayOpts> RemoteGatewayOpts::clone() const {
  auto c = std::make_shared<RemoteGatewayOpts>();
  c->Name = Name;
  c->URLs = URLs;
  // The timeout travels only with a TLS configuration: a remote with TLSTimeout 2 and no TLSConfig
  // gives a copy with 0.
  if (TLSConfig) {
    c->TLSConfig = TLSConfig->Clone();
    c->TLSTimeout = TLSTimeout;
  }
  return c;
}

std::shared_ptr<Options> Options::Clone() const {
  // The member-wise copy shares every pointer with the original; the steps below replace those the
  // copy must own. Null entries stay null, so list positions match. Leaf-node remotes remain
  // shared, so a change to their URLs shows in both records.
  auto c = std::make_shared<Options>(*this);
  c->Users.clear();
  for (const auto& u : Users) c->Users.push_back(u ? u->Clone() : nullptr);
  c->Nkeys.clear();
  for (const auto& n : Nkeys) c->Nkeys.push_back(n ? n->Clone() : nullptr);
  // Routes are held by value and already copied.
  if (TLSConfig) c->TLSConfig = TLSConfig->Clone();
  if (Cluster.TLSConfig) c->Cluster.TLSConfig = Cluster.TLSConfig->Clone();
  if (Gateway.TLSConfig) c->Gateway.TLSConfig = Gateway.TLSConfig->Clone();
  if (!Gateway.Gateways.empty()) {
    // The copied list still holds the original's pointers, so it is emptied before the clones go
    // in.
    c->Gateway.Gateways.clear();
    for (const auto& g : Gateway.Gateways) c->Gateway.Gateways.push_back(g ? g->clone() : nullptr);
  }
  return c;
}

OptionsPtr Clone(const Options* o) { return o ? o->Clone() : nullptr; }

// Starts from a shallow copy of the file record and takes over only the flag fields named here;
// other flag fields are ignored. Since zero means "not set", a flag can turn Debug on but cannot
// turn it off, and Port 0 leaves the file's port.
OptionsPtr MergeOptions(const OptionsPtr& fileOpts, const OptionsPtr& flagOpts) {
  if (!fileOpts) return flagOpts;
  if (!flagOpts) return fileOpts;
  auto o = std::make_shared<Options>(*fileOpts);
  const Options& f = *flagOpts;
  if (f.Port != 0) o->Port = f.Port;
  if (!f.Host.empty()) o->Host = f.Host;
  if (!f.ClientAdvertise.empty()) o->ClientAdvertise = f.ClientAdvertise;
  if (!f.Username.empty()) o->Username = f.Username;
  if (!f.Password.empty()) o->Password = f.Password;
  if (!f.Authorization.empty()) o->Authorization = f.Authorization;
  if (f.HTTPPort != 0) o->HTTPPort = f.HTTPPort;
  if (!f.HTTPBasePath.empty()) o->HTTPBasePath = f.HTTPBasePath;
  if (f.Debug) o->Debug = true;
  if (f.Trace) o->Trace = true;
  if (f.Logtime) o->Logtime = true;
  if (!f.LogFile.empty()) o->LogFile = f.LogFile;
  if (!f.PidFile.empty()) o->PidFile = f.PidFile;
  if (!f.PortsFileDir.empty()) o->PortsFileDir = f.PortsFileDir;
  if (f.ProfPort != 0) o->ProfPort = f.ProfPort;
  if (!f.Cluster.ListenStr.empty()) o->Cluster.ListenStr = f.Cluster.ListenStr;
  if (f.Cluster.NoAdvertise) o->Cluster.NoAdvertise = true;
  if (f.Cluster.ConnectRetries != 0) o->Cluster.ConnectRetries = f.Cluster.ConnectRetries;
  if (!f.Cluster.Advertise.empty()) o->Cluster.Advertise = f.Cluster.Advertise;
  // Command-line routes replace the file's list as a whole instead of adding to it. The result
  // holds a list even when every piece was dropped, so such a text empties the routes.
  if (!f.RoutesStr.empty()) {
    if (auto routes = RoutesFromStr(f.RoutesStr)) {
      o->Routes = std::move(*routes);
      o->RoutesStr = f.RoutesStr;
    }
  }
  return o;
}

std::optional<std::vector<URL>> RoutesFromStr(std::string_view routesStr) {
  std::vector<URL> routes;
  if (trimSpace(routesStr).empty()) return routes;
  size_t i = 0;
  for (;;) {
    size_t j = routesStr.find(',', i);
    // Without a further comma the piece runs to the end of the text. "x:1, ,y:2" is cut into
    // "x:1", an empty piece and "y:2"; the empty one is skipped without a warning.
    std::string_view piece = trimSpace(routesStr.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (!piece.empty()) {
      auto u = ParseURL(piece);
      if (!u) {
        warn(fmt::format("Ignoring route {:?}: {}", std::string(piece), u.error().Text()));
      } else if (u->Host.empty()) {
        warn(fmt::format("Ignoring route {:?}: no host", std::string(piece)));
      } else {
        routes.push_back(std::move(*u));
      }
    }
    // Tested after the piece is handled, so the text behind the last comma is not lost.
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return routes;
}

// An empty function brings back the stderr output. A warning already under way may still call the
// old callback after this returns.
void SetOptionsWarningLogger(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(warnMu);
  warnFn = std::move(fn);
}

// Changes only fields that are still zero, apart from the random port and the leaf-node remote
// URLs. Call it once per record, because the port step does not repeat cleanly.
void setBaselineOptions(Options& opts) {
  if (opts.Host.empty()) opts.Host = kDefaultHost;
  // Must follow the Host default, so that the monitoring host falls back to a filled-in address.
  if (opts.HTTPHost.empty()) opts.HTTPHost = opts.Host;
  // 0 becomes 4222 and -1 becomes 0, which asks the system for a free port. The `else` keeps that
  // new 0 from being replaced here, but a second call would turn it into 4222.
  if (opts.Port == 0) opts.Port = kDefaultPort;
  else if (opts.Port == kRandomPort) opts.Port = 0;
  if (opts.MaxConn == 0) opts.MaxConn = kDefaultMaxConnections;
  if (opts.PingInterval == base::Duration::zero()) opts.PingInterval = kDefaultPingInterval;
  if (opts.MaxPingsOut == 0) opts.MaxPingsOut = kDefaultPingMaxOut;
  if (opts.TLSTimeout == 0) opts.TLSTimeout = kDefaultTLSTimeout;
  if (opts.AuthTimeout == 0) opts.AuthTimeout = kDefaultAuthTimeout;
  // A zero port means no route listener, and its other fields are then left alone; the leaf-node
  // and gateway blocks follow the same rule.
  if (opts.Cluster.Port != 0) {
    if (opts.Cluster.Host.empty()) opts.Cluster.Host = kDefaultHost;
    if (opts.Cluster.TLSTimeout == 0) opts.Cluster.TLSTimeout = kDefaultTLSTimeout;
    if (opts.Cluster.AuthTimeout == 0) opts.Cluster.AuthTimeout = kDefaultAuthTimeout;
  }
  if (opts.LeafNode.Port != 0) {
    if (opts.LeafNode.Host.empty()) opts.LeafNode.Host = kDefaultHost;
    if (opts.LeafNode.TLSTimeout == 0) opts.LeafNode.TLSTimeout = kDefaultTLSTimeout;
    if (opts.LeafNode.AuthTimeout == 0) opts.LeafNode.AuthTimeout = kDefaultAuthTimeout;
  }
  for (const auto& r : opts.LeafNode.Remotes) {
    if (!r) continue;
    // Edits the URLs in place, giving each host without a port the leaf-node default: "h" becomes
    // "h:7422".
    for (auto& u : r->URLs) {
      if (hostHasPort(u.Host)) continue;
      std::string h = u.Host;
      // A bare IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]:7422".
      if (!h.empty() && h[0] != '[' && h.find(':') != std::string::npos) h = "[" + h + "]";
      u.Host = h + ":" + std::to_string(kDefaultLeafNodePort);
    }
  }
  // Stands outside the port check above, so a server that only connects to remotes gets it too.
  if (opts.LeafNode.ReconnectInterval == base::Duration::zero())
    opts.LeafNode.ReconnectInterval = kDefaultLeafNodeReconnect;
  if (opts.MaxControlLine == 0) opts.MaxControlLine = kDefaultMaxControlLine;
  if (opts.MaxPayload == 0) opts.MaxPayload = kDefaultMaxPayload;
  if (opts.MaxPending == 0) opts.MaxPending = kDefaultMaxPending;
  if (opts.WriteDeadline == base::Duration::zero()) opts.WriteDeadline = kDefaultWriteDeadline;
  if (opts.MaxClosedClients == 0) opts.MaxClosedClients = kDefaultMaxClosedClients;
  if (opts.LameDuckDuration == base::Duration::zero()) opts.LameDuckDuration = kDefaultLameDuckDuration;
  if (opts.Gateway.Port != 0) {
    if (opts.Gateway.Host.empty()) opts.Gateway.Host = kDefaultHost;
    if (opts.Gateway.TLSTimeout == 0) opts.Gateway.TLSTimeout = kDefaultTLSTimeout;
    if (opts.Gateway.AuthTimeout == 0) opts.Gateway.AuthTimeout = kDefaultAuthTimeout;
  }
  if (opts.ConnectErrorReports == 0) opts.ConnectErrorReports = kDefaultConnectErrorReports;
  if (opts.ReconnectErrorReports == 0) opts.ReconnectErrorReports = kDefaultReconnectErrorReports;
}

OptionsPtr DefaultOptions() {
  auto o = std::make_shared<Options>();
  setBaselineOptions(*o);
  return o;
}

base::Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  // A HOME that is set but empty fails like a missing one.
  if (!h || !*h) return base::Unexpected(base::Error::New("failed to get home dir, require $HOME"));
  return std::string(h);
}

namespace {

// Characters that form a whole variable name by themselves: "$12" is the variable "1" followed by
// the text "2".
bool isShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Environment references "$NAME" and "${NAME}" replaced by their values.
std::string expandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A "$" at the very end has nothing to name and is kept.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    std::string name;
    // Counts the characters used up after the "$"; the loop finally moves on by 1 + w.
    size_t w = 0;
    if (rest[0] == '{') {
      if (rest.size() > 2 && isShellSpecial(rest[1]) && rest[2] == '}') {
        name = std::string(1, rest[1]);
        w = 3;
      } else {
        size_t close = rest.find('}');
        if (close == std::string_view::npos) {
          w = 1;  // bad syntax: drop the "{"
        } else {
          // For "${HOME}" `close` is 5, so the name is the 4 characters after the brace and w is
          // 6, 7 with the "$".
          name = std::string(rest.substr(1, close - 1));
          w = close + 1;
        }
      }
    } else if (isShellSpecial(rest[0])) {
      name = std::string(1, rest[0]);
      w = 1;
    } else {
      while (w < rest.size() && isAlnum(rest[w])) w++;
      name = std::string(rest.substr(0, w));
    }
    // No name can start here, as in "$/": the "$" is kept and the next character is read as
    // ordinary text.
    if (w == 0) {
      out.push_back('$');
      i++;
      continue;
    }
    if (!name.empty()) {
      // An unset variable leaves nothing behind. A value is appended as it is, so references
      // inside it are not expanded again.
      if (const char* v = std::getenv(name.c_str())) out += v;
    }
    i += 1 + w;
  }
  return out;
}

}  // namespace

base::Result<std::string> expandPath(std::string_view p) {
  // Variables go first, so a "~" that comes from a variable's value at the start is expanded as
  // well.
  std::string s = expandEnv(p);
  if (s.empty() || s[0] != '~') return s;
  auto home = homeDir();
  if (!home) return base::Unexpected(home.error());
  // Only the "~" is cut off: "~bob/x" passes on "bob/x" and does not look up another user's home.
  return base::JoinPath(*home, std::string_view(s).substr(1));
}

}  // namespace torvan::broker::server::vuzivo::server
