// The configuration as the management API shows it. Text is shown only for
// keys known to hold no secret; any other text key, one added later
// included, is written as "". URLs have their user part and query secrets
// masked.
#include <string_view>

#include "base/url.h"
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

// Every URL of a comma-separated list, its user part and query secrets
// masked.
std::string MaskURLs(std::string_view v) {
  std::string out;
  for (size_t at = 0;;) {
    size_t comma = v.find(',', at);
    out += base::RedactURL(v.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return out;
    out += ',';
    at = comma + 1;
  }
}

}  // namespace

std::string SafeConfigJson(const config::Config& c) {
  return config::ToJson(
      c,
      [](std::string_view path, const std::string& v) -> std::string {
        if (!In(kShown, path)) return "";
        return In(kUrls, path) ? MaskURLs(v) : v;
      },
      true, true);
}

}  // namespace torvan::services::api
