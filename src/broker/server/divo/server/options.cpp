/*
 * Copies an options record for the server's own use, supplies the default record and gives
 * lifecycle states their display names.
 */
#include "broker/server/divo/server/options.h"

namespace torvan::broker::server::divo::server {

Options Options::Clone() const {
  Options c = *this;
  // The copy gets its own per-channel entries; an empty map stays empty.
  c.StoreLimits.PerChannel = StoreLimits.ClonePerChannelMap();
  if (!Clustering.Peers.empty()) c.Clustering.Peers = std::vector<std::string>(Clustering.Peers);
  return c;
}

Options DefaultOptions() { return Options{}; }

std::string_view String(State s) {
  // With no default label, a compiler can warn when a new State lacks a case; values outside the
  // enum fall through to the end.
  switch (s) {
    case State::STANDALONE: return "STANDALONE";
    case State::FT_ACTIVE: return "FT_ACTIVE";
    case State::FT_STANDBY: return "FT_STANDBY";
    case State::FAILED: return "FAILED";
    case State::SHUTDOWN: return "SHUTDOWN";
    case State::CLUSTERED: return "CLUSTERED";
  }
  return "UNKNOW STATE";
}

}  // namespace torvan::broker::server::divo::server
