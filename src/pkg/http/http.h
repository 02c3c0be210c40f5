// HTTP GET readers for the routing table, access rules and metrics text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace torvan::pkg::http {

struct GetOptions {
  base::Duration timeout = std::chrono::seconds(60);  // whole request
  size_t max_body = 64u << 20;                        // bytes
};

// GETs the URL and decodes the body as one JSON value into `target`. A
// non-2xx status, an over-long body and the end of `ctx` are errors. Error
// texts never carry the URL's user information.
base::Error Get(const base::Context& ctx, std::string_view url, nlohmann::json& target, const GetOptions& o = {});
// The same request; the whole body as text.
base::Result<std::string> GetString(const base::Context& ctx, std::string_view url, const GetOptions& o = {});

// The same request for a plain "http://host:port/path?query" URL on the
// runtime's own sockets: the calling task parks while it waits and no thread
// is held (GetString runs libcurl on a blocking thread for the whole
// exchange). HTTP/1.1 without TLS, proxies, redirects or user information;
// bodies by length, chunked or up to the close. For the process's own
// loopback pages.
base::Result<std::string> GetPlain(const base::Context& ctx, std::string_view url, const GetOptions& o = {});

}  // namespace torvan::pkg::http
