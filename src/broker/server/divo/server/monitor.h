// The streaming server's monitoring pages under "/streaming", served on the
// message server's monitoring listener:
//
//   /streaming              a small HTML index
//   /streaming/serverz      identity, state, counts, traffic, descriptors
//   /streaming/storez       store type, limits and totals
//   /streaming/clientsz     clients (?client=ID, ?subs=1, ?offset=, ?limit=)
//   /streaming/channelsz    channels (?channel=NAME, ?subs=1, ?offset=, ?limit=)
//   /streaming/isFTActive   200 on the active server of a fault-tolerance group, else 204
//
// Answers are JSON with two-space indentation and a fixed key order (a
// "callback" query parameter turns them into a script call); errors are
// plain text. Handlers take read locks only and build lists from copies of
// the registries, so sorting and paging run without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/vuzivo/server/monitor.h"

namespace torvan::broker::server::divo::server {

inline constexpr std::string_view kRootPath = "/streaming";
inline constexpr std::string_view kServerPath = "/streaming/serverz";
inline constexpr std::string_view kStorePath = "/streaming/storez";
inline constexpr std::string_view kClientsPath = "/streaming/clientsz";
inline constexpr std::string_view kChannelsPath = "/streaming/channelsz";
inline constexpr std::string_view kIsFTActivePath = "/streaming/isFTActive";

inline constexpr int64_t kDefaultMonitorListLimit = 1024;

// The uptime text is the message server's pages' own: "1h2m5s", "59s",
// "1y35d0h0m0s" (whole seconds).
using torvan::broker::server::vuzivo::server::myUptime;

// The "offset" and "limit" of a list page: text that is not an integer
// counts as 0, a negative offset becomes 0, a limit of 0 or less becomes
// 1024; there is no upper bound.
struct OffsetLimit {
  int64_t offset = 0;
  int64_t limit = kDefaultMonitorListLimit;
};
OffsetLimit getOffsetAndLimit(std::string_view query);

// The [begin, end) range of a page over `total` elements; offset + limit may
// exceed the integer range.
std::pair<size_t, size_t> pageBounds(size_t total, const OffsetLimit& ol);

// Open descriptors of this process and its soft open-files limit; both 0
// when the process information is not available.
struct FDInfo {
  int64_t open = 0;
  int64_t max = 0;
};
base::Result<FDInfo> processFDs();

}  // namespace torvan::broker::server::divo::server
