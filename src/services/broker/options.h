// The option records of the embedded brokers, built from the configuration.
#pragma once

#include <string>

#include "base/error.h"
#include "broker/server/divo/server/options.h"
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

// The streaming server's options: a file store under StorePath/Host with the
// configured buffers, slices and limits, every internal connection dialled
// through the in-memory pipe presenting `authorization`, client heartbeats
// relaxed, no signal handling; the clustering table only in cluster mode.
// The file store cuts a record that a crash left short instead of refusing
// to start. `log` becomes the server's logger (null: none).
torvan::broker::server::divo::server::Options DivoOptions(
    const config::Config& cfg, const std::string& authorization,
    std::shared_ptr<torvan::broker::server::vuzivo::logger::Interface> log);

// Both option records of one start.
struct BrokerOptions {
  torvan::broker::server::vuzivo::server::OptionsPtr Rivu;
  torvan::broker::server::divo::server::Options Divo;
};
BrokerOptions getBrokerOptions(const config::Config& cfg,
                               std::shared_ptr<torvan::broker::server::vuzivo::logger::Interface> log);

// Path elements joined with "/" and cleaned lexically ("." and empty
// elements dropped, ".." resolved, no trailing "/"); "." when nothing is left.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// config::NewClientToken with a failed generator as an error (the token
// itself is made with the pipe and kept in cfg.Broker.ClientToken).
base::Result<std::string> NewClientToken();

// In cluster mode the cluster name and the host name become parts of
// subjects: each must be non-empty and free of blanks, tabs, line breaks,
// empty dot-separated parts and wildcard parts. The error names the key.
base::Error CheckClusterNames(const config::Config& cfg);

}  // namespace torvan::services::broker
