// Reading a configuration file into Options: the top-level keys and the
// readers of every block. Problems are collected, never thrown: each reader
// adds its errors and warnings to the file's lists and goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/server/vuzivo/conf/parse.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/opts_errors.h"

namespace torvan::broker::server::vuzivo::server {

// Like Options::ProcessConfigFile, but hands back every error and warning in
// `problems`; the returned error is only a read or syntax error of the file.
base::Error processConfigFile(Options& o, const std::string& configFile, processConfigErr& problems);

// When true, unknown top-level keys are accepted without a word (blocks keep
// their own rules). False at start.
void NoErrOnUnknownFields(bool noError);

// What one authorization block yields.
struct authorization {
  std::string user;
  std::string pass;
  std::string token;
  std::string acc;
  std::vector<std::shared_ptr<NkeyUser>> nkeys;
  std::optional<std::vector<std::shared_ptr<User>>> users;  // present when a "users" key was read
  double timeout = 0;
  std::shared_ptr<Permissions> defaultPermissions;
};

// A tls block into its input record; the first problem is returned.
configErrPtr parseTLS(const conf::Value& v, TLSConfigOpts& out);
// parseTLS then GenTLSConfig, requiring and verifying peer certificates in
// both directions (links between servers).
struct tlsForLinks {
  std::shared_ptr<TLSConfig> config;
  TLSConfigOpts opts;
};
configErrPtr getTLSConfig(const conf::Value& v, tlsForLinks& out);

// One URL text, trimmed; "error parsing %s url [%q]" on failure.
base::Result<URL> parseURL(std::string_view u, std::string_view kind);

}  // namespace torvan::broker::server::vuzivo::server
