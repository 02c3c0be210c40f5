// The option records of the embedded brokers, built from the configuration.
#pragma once

#include <string>

#include "base/error.h"
#include "broker/server/vuzivo/server/opts.h"
#include "config/config.h"

namespace torvan::services::broker {

inline constexpr int64_t kMessageServerMaxPending = 200 * 1024 * 1024;

// The message server's options: the client listener on the loopback
// interface only, refusing every client that does not present
// `authorization` (the token made with the in-memory pipe); in cluster mode
// routes on all interfaces. Every field not set here is left at zero and
// takes the server's own default.
torvan::broker::server::vuzivo::server::OptionsPtr RivuOptions(const config::Config& cfg, const std::string& authorization);

// A fresh client token for the loopback port: 32 bytes from OpenSSL's
// generator in URL-safe base64 without padding (43 characters). Kept beside
// the in-memory pipe; never logged, shown or stored.
base::Result<std::string> NewClientToken();

// In cluster mode the cluster name and the host name become parts of
// subjects: each must be non-empty and free of blanks, tabs, line breaks,
// empty dot-separated parts and wildcard parts. The error names the key.
base::Error CheckClusterNames(const config::Config& cfg);

}  // namespace torvan::services::broker
