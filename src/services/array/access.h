// What the pattern service checks about who is calling: the in-process
// marker of the management API's own client, the channels reserved for the
// server's internal traffic, and the reply subjects of delivered requests.
#pragma once

#include <string_view>

#include "base/context.h"

namespace torvan::services::array {

// The context of a call made by the management API's in-process client.
// Only services/api/actions calls this; the marker lives under a key private
// to this package, so nothing a client sends (no identifier, header or
// token) can set it. Calls carrying it skip every access check.
base::Context WithInProcessMarker(const base::Context& ctx);
bool HasInProcessMarker(const base::Context& ctx);

// The internal channels: the live-monitor registrations "torvan_monitor",
// the report channels "torvan_reports.<kind>.<channel>" and the cluster
// channels "torvan.cluster.internal.<...>". Only in-process calls may send
// to them or subscribe to them by name.
bool IsReservedChannel(std::string_view channel);

// Whether a subscription pattern ("*" one token, ">" the rest) can match a
// reserved channel: such subscriptions from outside get their reserved
// messages filtered out.
bool PatternMayMatchReserved(std::string_view pattern);

// A reply subject of the messaging client's requests: "_INBOX.", a
// 22-character identifier, ".", an 8-character token (letters and digits).
bool IsReplySubject(std::string_view subject);

// A channel that is a route string: it holds ";" or ":".
bool IsRoutable(std::string_view channel);

}  // namespace torvan::services::array
