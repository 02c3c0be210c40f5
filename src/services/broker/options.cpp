#include "services/broker/options.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace torvan::services::broker {

namespace vs = torvan::broker::server::vuzivo::server;

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

vs::OptionsPtr RivuOptions(const config::Config& cfg, const std::string& authorization) {
  auto o = std::make_shared<vs::Options>();
  o->Host = "127.0.0.1";
  o->Port = static_cast<int>(cfg.Broker.Port);
  o->WriteDeadline = std::chrono::milliseconds(cfg.Broker.WriteDeadline);
  o->MaxConn = static_cast<int>(cfg.Broker.MaxConn);
  o->MaxPayload = static_cast<int32_t>(cfg.Broker.MaxPayload);
  o->MaxPending = kMessageServerMaxPending;
  o->NoSigs = true;
  o->Authorization = authorization;
  if (cfg.Cluster.Enable) {
    o->Cluster.Host = "0.0.0.0";
    o->Cluster.Port = static_cast<int>(cfg.Cluster.Port);
    std::string routes;
    if (!cfg.Cluster.Name.empty()) routes = fmt::format("rivu://{}:{}", cfg.Cluster.Name, cfg.Cluster.Port);
    if (!cfg.Cluster.Routes.empty()) {
      routes.clear();
      std::string_view list = cfg.Cluster.Routes;
      for (size_t start = 0;;) {
        size_t end = list.find(',', start);
        if (start > 0) routes += ',';
        // Each item is trimmed first: "rivu:// b:5228" would not parse.
        routes += fmt::format("rivu://{}", Trim(list.substr(start, end == list.npos ? list.npos : end - start)));
        if (end == list.npos) break;
        start = end + 1;
      }
    }
    if (!routes.empty()) {
      if (auto r = vs::RoutesFromStr(routes)) o->Routes = std::move(*r);
    }
  }
  return o;
}

base::Result<std::string> NewClientToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Unexpected(base::Error::New("cannot make a client token"));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

namespace {

// Why `s` cannot be a part of a subject; empty when it can.
std::string SubjectFault(std::string_view s) {
  if (s.empty()) return "is empty";
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return "contains a blank, tab or line break";
  for (size_t start = 0;;) {
    size_t end = s.find('.', start);
    std::string_view part = s.substr(start, end == s.npos ? s.npos : end - start);
    if (part.empty()) return "has an empty dot-separated part";
    if (part == "*" || part == ">") return "has a wildcard part";
    if (end == s.npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace

base::Error CheckClusterNames(const config::Config& cfg) {
  if (!cfg.Cluster.Enable) return {};
  if (auto f = SubjectFault(cfg.Cluster.Name); !f.empty())
    return base::Errorf("Cluster.Name {}: it must fit inside a subject", f);
  if (auto f = SubjectFault(cfg.Host); !f.empty()) return base::Errorf("Host {}: it must fit inside a subject", f);
  return {};
}

}  // namespace torvan::services::broker
