// A network namespace made by a test, joined to the test's own by veth
// pairs. Link i is a /30 whose far address exists only inside the namespace;
// bringing a link down cuts what goes over it and nothing else. Needs root.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace torvan::testing {

// Runs a shell command quietly; true when it exits 0.
inline bool ShellOK(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct NetNS {
  struct Link {
    std::string host, inner, hostIP, innerIP;
  };
  std::string name;
  std::vector<Link> links;
  bool ok = false;

  explicit NetNS(int n = 1) {
    std::string pid = std::to_string(::getpid());
    std::string net = "10.213." + std::to_string(::getpid() % 250) + ".";
    name = "h37t" + pid;
    ok = ShellOK("ip netns add " + name) && ShellOK("ip netns exec " + name + " ip link set lo up");
    for (int i = 0; ok && i < n; ++i) {
      std::string tag = i == 0 ? "" : std::string(1, static_cast<char>('a' + i));
      Link l{"vh" + pid + tag, "vn" + pid + tag, net + std::to_string(4 * i + 1), net + std::to_string(4 * i + 2)};
      links.push_back(l);
      ok = ShellOK("ip link add " + l.host + " type veth peer name " + l.inner) &&
           ShellOK("ip link set " + l.inner + " netns " + name) &&
           ShellOK("ip addr add " + l.hostIP + "/30 dev " + l.host) && ShellOK("ip link set " + l.host + " up") &&
           ShellOK("ip netns exec " + name + " ip addr add " + l.innerIP + "/30 dev " + l.inner) &&
           ShellOK("ip netns exec " + name + " ip link set " + l.inner + " up");
    }
  }
  ~NetNS() {
    for (auto& l : links) ShellOK("ip link del " + l.host);
    ShellOK("ip netns del " + name);
  }
  NetNS(const NetNS&) = delete;
  NetNS& operator=(const NetNS&) = delete;

  bool link(bool up, size_t i = 0) { return ShellOK("ip link set " + links[i].host + (up ? " up" : " down")); }
  // The command run inside the namespace.
  std::string exec(const std::string& cmd) const { return "ip netns exec " + name + " " + cmd; }
  const std::string& hostIP(size_t i = 0) const { return links[i].hostIP; }
  const std::string& innerIP(size_t i = 0) const { return links[i].innerIP; }
};

}  // namespace torvan::testing
