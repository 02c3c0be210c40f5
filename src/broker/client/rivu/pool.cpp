// The server pool: URL normalisation, random order, merge of announced
// servers and the rotation after a failed attempt. Every member here runs
// with `mu` held by the caller.
#include <arpa/inet.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "base/text.h"
#include "broker/client/rivu/conn.h"

namespace torvan::broker::client::rivu {

namespace {

int fromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s, std::string_view whole) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the "%": "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65, an
    // "A". The length test comes first, so the digit tests stay in range.
    if (i + 2 >= s.size() || fromHex(s[i + 1]) < 0 || fromHex(s[i + 2]) < 0)
      return base::Unexpected(base::Errorf("parse {}: invalid URL escape {}", base::Quote(whole),
                                           base::Quote(s.substr(i, std::min<size_t>(3, s.size() - i)))));
    out += static_cast<char>(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
    i += 2;
  }
  return out;
}

// Expects an IPv6 literal without brackets, as URL::hostname holds it. The copy supplies the
// terminating NUL that inet_pton needs.
bool isIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The key by which pool entries, `urls` and announced servers are matched: port included, and
// brackets kept around IPv6.
std::string hostPortOf(const URL& u) { return u.host; }

int defaultPort(std::string_view scheme) {
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return kDefaultPort;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return base::Unexpected(base::Errorf("parse {}: missing protocol scheme", base::Quote(text)));
  std::string_view scheme = text.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return base::Unexpected(base::Errorf("parse {}: first path segment in URL cannot contain colon", base::Quote(text)));
  }
  u.scheme = base::ToLower(scheme);
  std::string_view rest = text.substr(sep + 3);
  size_t pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  if (pathAt != std::string_view::npos) u.path = std::string(rest.substr(pathAt));
  // The last "@" ends the user info and the first ":" splits it, so "u:p@ss@h:1" gives user "u",
  // password "p@ss" and host "h:1". Unescaping comes after the split, so an encoded "%40" or "%3A"
  // never acts as a separator.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    size_t colon = ui.find(':');
    auto user = unescape(ui.substr(0, colon), text);
    if (!user) return base::Unexpected(user.error());
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pw = unescape(ui.substr(colon + 1), text);
      if (!pw) return base::Unexpected(pw.error());
      u.password = std::move(*pw);
      u.hasPassword = true;
    }
  }
  // Host and optional port; IPv6 literals in brackets.
  std::string_view hostname = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return base::Unexpected(base::Errorf("parse {}: missing ']' in host", base::Quote(text)));
    // For "[::1]:80" close is 4, which gives hostname "::1" and port "80"; u.host keeps the
    // brackets.
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return base::Unexpected(base::Errorf("parse {}: invalid port {} after host", base::Quote(text), base::Quote(after)));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hostname = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  // An empty port passes, so "h:" is accepted here and addURLToPool() can fill in the default.
  for (char c : port)
    if (c < '0' || c > '9')
      return base::Unexpected(base::Errorf("parse {}: invalid port {} after host", base::Quote(text),
                                           base::Quote(std::string(":") + std::string(port))));
  u.hostname = std::string(hostname);
  u.port = std::string(port);
  u.host = std::string(authority);
  return u;
}

std::string URL::String() const {
  std::string s = scheme + "://";
  if (hasUser) {
    s += user;
    if (hasPassword) s += ":" + password;
    s += "@";
  }
  return s + host + path;
}

std::string URL::Redacted() const {
  std::string s = scheme + "://";
  if (hasUser) {
    // A user name without a password is sent as the token: mask it too.
    s += hasPassword ? user + ":xxxxx" : std::string("xxxxx");
    s += "@";
  }
  return s + host + path;
}

std::string Conn::connScheme() const {
  if (Opts->Secure) return ws ? "wss" : "tls";
  return ws ? "ws" : "rivu";
}

base::Error Conn::addURLToPool(std::string_view text, bool implicit, bool saveTLSName) {
  std::string s(text);
  if (s.find("://") == std::string::npos) s = connScheme() + "://" + s;
  auto u = ParseURL(s);
  if (!u) return u.error();
  if (u->port.empty()) {
    if (s.empty() || s.back() != ':') s += ':';
    s += std::to_string(defaultPort(u->scheme));
    u = ParseURL(s);
    if (!u) return u.error();
  }
  bool isWS = u->scheme == "ws" || u->scheme == "wss";
  // The first entry decides whether the pool is websocket or not; each later one has to match.
  if (srvPool.empty()) {
    ws = isWS;
  } else if (isWS != ws) {
    return ErrMixingWebsocket;
  }
  auto srv = std::make_shared<Srv>();
  srv->url = std::move(*u);
  srv->isImplicit = implicit;
  // An announced server without a user takes over the current server's credentials; one that names
  // its own user keeps it.
  if (implicit && current) {
    if (!srv->url.hasUser && current->url.hasUser) {
      srv->url.hasUser = true;
      srv->url.user = current->url.user;
      srv->url.password = current->url.password;
      srv->url.hasPassword = current->url.hasPassword;
    }
    // A bare IP says nothing about the server's name, so the current server's hostname is
    // remembered with it.
    if (saveTLSName && isIP(srv->url.hostname)) srv->tlsName = current->url.hostname;
  }
  // Sized for one entry at first (the library's first table has 13 slots):
  // most connections know one server.
  if (urls.bucket_count() == 1) urls.reserve(1);
  urls[hostPortOf(srv->url)] = true;
  srvPool.push_back(std::move(srv));
  return {};
}

void Conn::shufflePool(size_t start) {
  if (srvPool.size() <= start + 1) return;
  std::mt19937_64 r(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  for (size_t i = start; i < srvPool.size(); i++) {
    // Both bounds are inclusive, so an entry may keep its place. Drawing from start up to i, not
    // from the whole range, makes all orders equally likely.
    std::uniform_int_distribution<size_t> d(0, i - start);
    size_t j = start + d(r);
    std::swap(srvPool[i], srvPool[j]);
  }
}

base::Error Conn::setupServerPool() {
  srvPool.clear();
  srvPool.reserve(4);
  urls.clear();
  for (const auto& s : Opts->Servers)
    if (auto e = addURLToPool(s, false, false)) return e;
  if (!Opts->NoRandomize) shufflePool(0);
  if (!Opts->Url.empty()) {
    if (auto e = addURLToPool(Opts->Url, false, false)) return e;
    // Done after the shuffle so that Url is tried first: [a, b, c] plus u becomes [u, b, c, a].
    // With Url alone, the swap changes nothing.
    std::swap(srvPool.front(), srvPool.back());
  } else if (srvPool.empty()) {
    if (auto e = addURLToPool(kDefaultURL, false, false)) return e;
  }
  for (const auto& s : srvPool) {
    // One tls or wss entry turns Secure on for the whole connection; a TLSConfig that is already
    // set is kept.
    if (s->url.scheme == "tls" || s->url.scheme == "wss") {
      if (Opts->Secure && Opts->TLSConfig) continue;
      Options& o = ownOpts();
      o.Secure = true;
      if (!o.TLSConfig) o.TLSConfig = std::make_shared<TLSConfig>();
    }
  }
  if (srvPool.empty()) return ErrNoServers;
  current = srvPool.front();
  return {};
}

std::pair<int, SrvPtr> Conn::currentServer() {
  if (!current) return {-1, nullptr};
  for (size_t i = 0; i < srvPool.size(); i++)
    if (srvPool[i] == current) return {static_cast<int>(i), current};
  return {-1, nullptr};
}

base::Result<SrvPtr> Conn::selectNextServer() {
  auto [i, cur] = currentServer();
  if (i < 0) return base::Unexpected(ErrNoServers);
  srvPool.erase(srvPool.begin() + i);
  // The failed server goes to the back of the queue, or is dropped once its attempts are used up:
  // with MaxReconnect 2 it stays at 0 or 1 reconnects and goes at 2. A negative limit keeps it
  // forever, and a lone server is then selected again.
  if (Opts->MaxReconnect < 0 || cur->reconnects < Opts->MaxReconnect) srvPool.push_back(cur);
  if (srvPool.empty()) {
    // With current cleared, later calls also end in ErrNoServers.
    current.reset();
    return base::Unexpected(ErrNoServers);
  }
  current = srvPool.front();
  return current;
}

bool Conn::addURLsFromInfo(const std::vector<std::string>& announced) {
  std::unordered_set<std::string> tmp(announced.begin(), announced.end());
  std::vector<SrvPtr> kept;
  kept.reserve(srvPool.size());
  for (auto& s : srvPool) {
    // Erased for every server before the test below, not inside it, where short-circuiting could
    // skip it. What is left in tmp is then exactly the announced servers the pool lacks, and none
    // is added twice.
    bool listed = tmp.erase(hostPortOf(s->url)) > 0;
    if (!s->isImplicit || s == current || listed) kept.push_back(s);
  }
  srvPool = std::move(kept);
  bool saveTLS = current && !isIP(current->url.hostname);
  bool added = false;
  for (const auto& hp : tmp) {
    // Looked up before addURLToPool() records the key. Servers dropped from the pool keep their
    // key in `urls`, so one that returns is added again without counting as new.
    bool isNew = urls.find(hp) == urls.end();
    if (!addURLToPool(connScheme() + "://" + hp, true, saveTLS) && isNew) added = true;
  }
  return added;
}

std::vector<std::string> Conn::getServers(bool implicitOnly) {
  std::vector<std::string> out;
  for (const auto& s : srvPool) {
    if (implicitOnly && !s->isImplicit) continue;
    // Built from scheme and host only, so credentials stay out of the list.
    out.push_back(s->url.scheme + "://" + s->url.host);
  }
  return out;
}

}  // namespace torvan::broker::client::rivu
