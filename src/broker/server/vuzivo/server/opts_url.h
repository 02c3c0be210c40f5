// URLs as the option record holds them (routes, gateway and leaf-node URLs).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace torvan::broker::server::vuzivo::server {

// A parsed URL: scheme://[user[:password]@]host[:port][/path][?query][#fragment].
// `Host` keeps the port ("host:port", "[::1]:4222"); `Hostname` and `PortStr`
// split it.
struct URL {
  std::string Scheme;
  std::string Username;
  std::string Password;
  bool HasUser = false;      // a user part was present (even empty)
  bool HasPassword = false;  // a ":" password part was present
  std::string Host;
  std::string Path;
  std::string RawQuery;
  std::string Fragment;
  std::string Opaque;  // "scheme:opaque" form without "//"

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port text, empty when none.
  std::string PortStr() const;
  // The URL back as text; the password is shown as given.
  std::string String() const;
  // The same, with the password replaced by "xxxxx" (for logs).
  std::string Redacted() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses a URL text. Relative references (no scheme) are accepted as path-only
// URLs, like "localhost" which parses as a path; callers that need a host check
// `Host`.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace torvan::broker::server::vuzivo::server
