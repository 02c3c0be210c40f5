// The configuration as the management API shows it. Text is shown only for
// keys known to hold no secret; any other text key, one added later
// included, is written as "". Passwords in URLs are masked.
#include <string_view>

#include "services/api/server.h"

namespace torvan::services::api {

namespace {

// Host, names, ports, paths, file names, the signature type, the CORS lists
// and prefixes.
constexpr std::string_view kShown[] = {
    "Host",
    "Log.FilePath",
    "Cluster.Name",
    "Cluster.Routes",
    "Store.StorePath",
    "Connectors.Grpc.Port",
    "Connectors.Rest.Port",
    "Connectors.Rest.Cors.AllowOrigins",
    "Connectors.Rest.Cors.AllowMethods",
    "Connectors.Rest.Cors.AllowHeaders",
    "Connectors.Rest.Cors.ExposeHeaders",
    "Notification.ReportChannelPrefix",
    "Authorization.FilePath",
    "Authentication.JwtConfig.FilePath",
    "Authentication.JwtConfig.SignatureType",
    "Routing.FilePath",
    "Security.Cert.Filename",
    "Security.Key.Filename",
    "Security.Ca.Filename",
    "Authorization.Url",
    "Routing.Url",
};
// Keys whose values are URLs (or comma-separated lists of them).
constexpr std::string_view kUrls[] = {"Cluster.Routes", "Authorization.Url", "Routing.Url"};

template <size_t N>
bool In(const std::string_view (&a)[N], std::string_view k) {
  for (auto x : a)
    if (x == k) return true;
  return false;
}

// "scheme://user:secret@host/..." -> "scheme://user:xxxxx@host/...", for
// every URL of a comma-separated list.
std::string MaskPasswords(std::string_view v) {
  std::string out;
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    std::string_view one = v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    size_t s = one.find("://");
    if (s != std::string_view::npos) {
      size_t host = s + 3;
      size_t end = one.find_first_of("/?#", host);
      std::string_view auth = one.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
      size_t atsign = auth.rfind('@');
      size_t colon = atsign == std::string_view::npos ? std::string_view::npos : auth.substr(0, atsign).find(':');
      if (colon != std::string_view::npos) {
        out += one.substr(0, host + colon + 1);
        out += "xxxxx";
        out += one.substr(host + atsign);
      } else {
        out += one;
      }
    } else {
      out += one;
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    at = comma + 1;
  }
  return out;
}

}  // namespace

std::string SafeConfigJson(const config::Config& c) {
  return config::ToJson(
      c,
      [](std::string_view path, const std::string& v) -> std::string {
        if (!In(kShown, path)) return "";
        return In(kUrls, path) ? MaskPasswords(v) : v;
      },
      true, true);
}

}  // namespace torvan::services::api
