// Service latency reports. An export tracked for latency gets, for a sample
// of the requests made through service imports, one JSON report on its
// results subject. When requester and responder sit on one server it measures
// everything itself; otherwise the responder's server measures its half (M2)
// and sends it to the requester's server on "$SYS.LATENCY.M2.<hash>", which
// merges the two halves into one report, whichever arrives first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::broker::server::vuzivo::server {

struct serviceLatency;

// Network and server time of one measurement, in nanoseconds.
struct RIVULatency {
  base::Duration Requestor{0};
  base::Duration Responder{0};
  base::Duration System{0};
  base::Duration TotalTime() const { return Requestor + Responder + System; }
};

// One report.
struct ServiceLatency {
  std::string AppName;             // "app", left out when empty
  base::WallTime RequestStart{};   // "start"
  // "svc" and "rivu" (named apart from their types, which C++ needs).
  base::Duration SvcLatency{0};
  RIVULatency RIVU;
  base::Duration TotalLatency{0};  // "total"

  // Keys in declared order; durations as integer nanoseconds; "start" in
  // RFC 3339 with the trailing zeros of the nanoseconds trimmed and the local
  // zone offset.
  std::string ToJSON() const;
  static base::Result<ServiceLatency> FromJSON(const std::string& j);
  // Clamps a negative service or system time to 0.
  void clamp();
  // Merges the remote half into this local half.
  void merge(const ServiceLatency& remote);
};

// The half measured at the responder's server.
struct RemoteLatency {
  std::string Account;  // "account"
  std::string ReqId;    // "req_id"
  ServiceLatency M2;    // "m2"
  base::TimePoint start{};  // RequestStart on the monotonic clock

  std::string ToJSON() const;
  static base::Result<RemoteLatency> FromJSON(const std::string& j);
};

// Whether to measure this request: none without a setting or below 1 %,
// always at 100 %, else a draw from 0 to 99 below the sampling (N % measures
// N requests in 100).
bool shouldSample(const serviceLatency* l);
// The draw of shouldSample, from the process-wide generator.
int sampleDraw();
bool sampleDrawMeasures(int draw, int sampling);

// "$SYS.LATENCY.M2." + the second-to-last token of a tracked reply (one of
// more than 4 bytes ending with ".T"); empty for any other reply.
std::string remoteLatencySubjectForResponse(std::string_view reply);
bool isTrackedReply(std::string_view reply);

// RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset,
// or in UTC with "Z".
std::string formatRFC3339Nano(base::WallTime t, bool utc = false);

}  // namespace torvan::broker::server::vuzivo::server
