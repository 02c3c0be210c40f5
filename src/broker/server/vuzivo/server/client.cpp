#include "broker/server/vuzivo/server/client.h"

#include <cstring>

namespace torvan::broker::server::vuzivo::server {

const char* ClosedStateString(int reason) {
  static const char* const names[] = {
      "Client Closed", "Authentication Timeout", "Authentication Failure", "TLS Handshake Failure",
      "Slow Consumer (Pending Bytes)", "Slow Consumer (Write Deadline)", "Write Error", "Read Error",
      "Parse Error", "Stale Connection", "Protocol Violation", "Bad Client Protocol Version",
      "Incorrect Port", "Maximum Account Connections Exceeded", "Maximum Connections Exceeded",
      "Maximum Message Payload Exceeded", "Maximum Control Line Exceeded",
      "Maximum Subscriptions Exceeded", "Duplicate Route", "Route Removed", "Server Shutdown",
      "Authentication Expired", "Wrong Gateway", "Missing Account", "Credentials Revoked"};
  if (reason < 1 || reason > 25) return "Unknown State";
  return names[reason - 1];
}

Client::Client(ServerHooks* s, base::net::ConnPtr c, int k, base::TimePoint now)
    : kind(k), start(now), startWall(base::WallClock::now()), nc(std::move(c)), srv(s), last(now) {
  std::memset(msgb, 0, sizeof msgb);
  std::memcpy(msgb, "RMSG ", 5);
  if (srv) {
    sopts = srv->GetClientOptions();
    mpay = sopts.MaxPayload;
    msubs = sopts.MaxSubs == 0 ? -1 : sopts.MaxSubs;
  }
}

Client::~Client() = default;

}  // namespace torvan::broker::server::vuzivo::server
