// Advertised addresses: INFO host and port, client connect URLs, listener
// URLs and the ports file.
#include "base/sync.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "base/text.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// The family tells which of v4 and v6 is filled; the other stays zero and must not be judged.
struct IfAddr {
  int family;
  std::string text;
  in_addr v4{};
  in6_addr v6{};
};

// Every IP address of every interface, in the system's order.
std::vector<std::vector<IfAddr>> interfaceAddrs() {
  std::vector<std::vector<IfAddr>> out;
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  // A failed query gives an empty list, which callers treat like a machine without addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may be listed without an address, and reading its family would then follow a
    // null pointer.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IfAddr ia{fam, {}};
    // The IPv6 length is large enough for the text of either family.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (fam == AF_INET) {
      ia.v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      inet_ntop(AF_INET, &ia.v4, buf, sizeof(buf));
    } else {
      ia.v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      inet_ntop(AF_INET6, &ia.v6, buf, sizeof(buf));
    }
    ia.text = buf;
    std::string name = a->ifa_name ? a->ifa_name : "";
    // The system lists one entry per address, so an interface can appear several times. The
    // position of its name in names is its position in out: entries lo, eth0, lo give two groups,
    // the first with two addresses.
    size_t idx = 0;
    while (idx < names.size() && names[idx] != name) idx++;
    if (idx == names.size()) {
      names.push_back(name);
      out.emplace_back();
    }
    out[idx].push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

bool isGlobalUnicast(const IfAddr& a) {
  if (a.family == AF_INET) {
    uint32_t v = ntohl(a.v4.s_addr);
    if (v == 0 || v == 0xffffffffu) return false;
    if ((v >> 24) == 127) return false;          // loopback
    if ((v >> 16) == 0xa9fe) return false;       // 169.254/16 link-local
    if ((v >> 28) == 0xe) return false;          // multicast
    return true;
  }
  const auto& b = a.v6.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&a.v6) || IN6_IS_ADDR_LOOPBACK(&a.v6)) return false;
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf, the whole /10
  // range.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xff) return false;                            // multicast
  return true;
}

bool isUnspecifiedIP(const std::string& host, bool* isIP) {
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    *isIP = true;
    return v4.s_addr == 0;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *isIP = true;
    return IN6_IS_ADDR_UNSPECIFIED(&v6);
  }
  *isIP = false;
  return false;
}

// The listener's addresses joined to its port (all interfaces for an
// unspecified address, loopback and link-local included).
std::vector<std::string> resolveHostPorts(const net::ListenerPtr& l) {
  std::vector<std::string> out;
  auto hp = net::SplitHostPort(l->Address().String());
  if (!hp) return out;
  bool isIP = false;
  // A listener address without a host also means all interfaces, though it does not parse as an
  // IP.
  if (isUnspecifiedIP(hp->host, &isIP) || hp->host.empty()) {
    for (auto& iface : interfaceAddrs())
      for (auto& a : iface) out.push_back(net::JoinHostPort(a.text, hp->port));
  } else {
    out.push_back(net::JoinHostPort(hp->host, hp->port));
  }
  return out;
}

std::vector<std::string> formatURL(const std::string& scheme, const net::ListenerPtr& l) {
  std::vector<std::string> out;
  for (auto& hp : resolveHostPorts(l)) out.push_back(scheme + "://" + hp);
  return out;
}

std::string programName() {
  std::string n = program_invocation_name ? program_invocation_name : "";
  auto p = n.rfind('/');
  return p == std::string::npos ? n : n.substr(p + 1);
}

}  // namespace

Result<HostAndPort> parseHostPort(std::string_view text, int defaultPort) {
  if (text.empty()) return base::Unexpected(Error::New("no hostport specified"));
  auto hp = net::SplitHostPort(text);
  // The text is first taken as it stands and only then with the default port added: "myhost"
  // becomes "myhost:4222". A bare "::1" fails both times, because its colons cannot be told from a
  // port separator without brackets.
  if (!hp) hp = net::SplitHostPort(std::string(text) + ":" + std::to_string(defaultPort));
  if (!hp) return base::Unexpected(hp.error());
  auto ps = base::TrimSpace(hp->port);
  int port = 0;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The number must use up the whole text, so "12x" is refused although from_chars reads 12 from
  // it. Values too large for an int end here too.
  if (ec != std::errc() || p != ps.data() + ps.size() || ps.empty())
    return base::Unexpected(Error::New("strconv.Atoi: parsing " + base::Quote(ps) + ": invalid syntax"));
  if (port == 0 || port == -1) port = defaultPort;
  return HostAndPort{std::string(base::TrimSpace(hp->host)), port};
}

// Picks one address of the host at random, so that repeated connects spread over all of them. The
// port is kept as given, and a null logTo just means no warning.
Result<std::string> getRandomIP(
    const std::function<Result<std::vector<std::string>>(const std::string& host)>& resolver,
    std::string_view hostport, Server* logTo) {
  auto hp = net::SplitHostPort(hostport);
  if (!hp) return base::Unexpected(hp.error());
  bool isIP = false;
  (void)isUnspecifiedIP(hp->host, &isIP);
  // An IP is returned exactly as written, brackets included, without any lookup.
  if (isIP) return std::string(hostport);
  std::vector<std::string> ips;
  if (resolver) {
    auto r = resolver(hp->host);
    if (!r) return base::Unexpected(Error::New("lookup for host " + base::Quote(hp->host) + ": " + r.error().Text()));
    ips = *r;
  } else {
    addrinfo hints{};
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // The lookup can wait on the network for long, so it runs inside base::Blocking.
    int rc = base::Blocking([&] { return ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res); });
    if (rc != 0)
      return base::Unexpected(Error::New("lookup for host " + base::Quote(hp->host) + ": " + gai_strerror(rc)));
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (a->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof(buf));
      else if (a->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof(buf));
      else
        continue;
      // A repeated address would be picked more often than the others.
      if (std::find(ips.begin(), ips.end(), buf) == ips.end()) ips.push_back(buf);
    }
    ::freeaddrinfo(res);
  }
  if (ips.empty()) {
    if (logTo) logTo->Warnf("Unable to get IP for %s, will try with %s: %s", hp->host, std::string(hostport), "<nil>");
    return std::string(hostport);
  }
  if (ips.size() == 1) return net::JoinHostPort(ips[0], hp->port);
  // One generator per thread needs no lock and is seeded once, on the first use in that thread.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  // Both bounds are included, hence the size minus one; the empty list has already returned above,
  // so this cannot wrap around.
  std::uniform_int_distribution<size_t> pick(0, ips.size() - 1);
  return net::JoinHostPort(ips[pick(rng)], hp->port);
}

Error Server::setInfoHostPortAndGenerateJSON() {
  auto o = getOpts();
  if (!o->ClientAdvertise.empty()) {
    // Parsing comes before any write, so a bad advertised address leaves info as it was. An empty
    // Error at the end means success.
    auto hp = parseHostPort(o->ClientAdvertise, o->Port);
    if (!hp) return hp.error();
    info.Host = hp->host;
    info.Port = hp->port;
  } else {
    info.Host = o->Host;
    info.Port = o->Port;
  }
  return {};
}

Info Server::copyInfo() {
  Info ci = info;  // the list of connect URLs is copied with it
  // The nonce goes into the copy alone, so each copy gets its own and the shared info never holds
  // one from here.
  if (nonceRequired()) ci.Nonce = generateNonce();
  return ci;
}

// The flag tells whether host is a wildcard, apart from what was found: {true, empty} means a
// wildcard on a machine with no usable address, {false, empty} a definite host or a name.
std::pair<bool, std::vector<std::string>> Server::getNonLocalIPsIfHostIsIPAny(const std::string& host, bool all) {
  bool isIP = false;
  if (!isUnspecifiedIP(host, &isIP) || !isIP) return {false, {}};
  Debugf("Get non local IPs for %s", base::Quote(host));
  std::vector<std::string> out;
  for (auto& iface : interfaceAddrs()) {
    for (auto& a : iface) {
      if (!isGlobalUnicast(a)) continue;
      Debugf(" ip=%s", a.text);
      out.push_back(a.text);
      // Leaves only the inner loop, so without all each interface gives its first usable address.
      if (!all) break;
    }
  }
  return {true, out};
}

std::vector<std::string> Server::getClientConnectURLs() {
  auto o = getOpts();
  std::vector<std::string> urls;
  if (!o->ClientAdvertise.empty()) {
    // Reads info rather than the options, so setInfoHostPortAndGenerateJSON must have filled it
    // first.
    urls.push_back(net::JoinHostPort(info.Host, info.Port));
    return urls;
  }
  auto [any, ips] = getNonLocalIPsIfHostIsIPAny(o->Host, true);
  for (auto& ip : ips) urls.push_back(net::JoinHostPort(ip, o->Port));
  // The list is empty for two reasons. A definite host was never searched for and is used as
  // written; a wildcard without usable addresses is logged and gives no URL, since clients could
  // not connect to 0.0.0.0.
  if (urls.empty()) {
    if (o->Host == "0.0.0.0" || o->Host == "::")
      Errorf("Address %s can not be resolved properly", base::Quote(o->Host));
    else
      urls.push_back(net::JoinHostPort(o->Host, o->Port));
  }
  return urls;
}

std::optional<Ports> Server::PortsInfo(Duration maxWait) {
  // Waits up to maxWait for the listeners; without them there is no result at all, rather than a
  // partial one.
  if (!readyForListeners(maxWait)) return std::nullopt;
  auto o = getOpts();
  bool tlsReq;
  net::ListenerPtr l, h, r, p;
  {
    // The pointers are copied under the lock so that the slower walk over the interfaces below
    // runs without it.
    std::lock_guard<base::Mutex> g(mu);
    tlsReq = info.TLSRequired;
    l = listener;
    h = http;
    r = routeListener;
    p = profiler;
  }
  Ports ports;
  // A listener that is not configured is null here and leaves its list empty.
  if (l) ports.Rivu = formatURL(tlsReq ? "tls" : "rivu", l);
  if (h) ports.Monitoring = formatURL(o->HTTPSPort != 0 ? "https" : "http", h);
  if (r) ports.Cluster = formatURL(o->Cluster.TLSConfig ? "tls" : "rivu", r);
  if (p) ports.Profile = formatURL("http", p);
  return ports;
}

// The hint wins over the configured directory, and an empty result means that no file is wanted.
// For /usr/bin/srv with process id 42 and "/tmp" this gives /tmp/srv_42.ports, so several servers
// can share a directory.
std::string Server::portFile(const std::string& dirHint) {
  std::string dir = dirHint.empty() ? getOpts()->PortsFileDir : dirHint;
  if (dir.empty()) return {};
  if (dir.back() != '/') dir += '/';
  return dir + programName() + "_" + std::to_string(::getpid()) + ".ports";
}

void Server::logPorts() {
  std::string path = portFile(getOpts()->PortsFileDir);
  if (path.empty()) return;
  // The task can outlast the caller's reference while it waits, so it holds its own.
  auto self = shared_from_this();
  // Waiting for the listeners may take five seconds, so it happens in a task and logPorts returns
  // at once.
  base::Go([self, path] {
    auto ports = self->PortsInfo(std::chrono::seconds(5));
    if (!ports) {
      self->Errorf("Unable to resolve the ports in the specified time");
      return;
    }
    std::string data = ports->ToJSON();
    // Truncation removes what an earlier process with the same id may have left behind. The mode
    // is set again after opening because the umask can narrow the one given here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      self->Errorf("Error writing ports file (%s): %s", path, std::string(std::strerror(errno)));
      return;
    }
    ::fchmod(fd, 0644);
    ssize_t n = ::write(fd, data.data(), data.size());
    // Saved at once, because closing the file may change errno before the message is built.
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(data.size()))
      self->Errorf("Error writing ports file (%s): %s", path, std::string(std::strerror(e)));
  });
}

void Server::deletePortsFile(const std::string& dirHint) {
  std::string path = portFile(dirHint);
  if (path.empty()) return;
  // A file that does not exist is no error, since it may not have been written yet or may already
  // be gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    Errorf("Error cleaning up ports file %s: %s", path, std::string(std::strerror(errno)));
}

}  // namespace torvan::broker::server::vuzivo::server
