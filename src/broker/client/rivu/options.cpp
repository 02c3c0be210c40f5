#include "broker/client/rivu/options.h"

namespace torvan::broker::client::rivu {

std::string_view StatusString(int s) {
  switch (s) {
    case 0: return "DISCONNECTED";
    case 1: return "CONNECTED";
    case 2: return "CLOSED";
    case 3: return "RECONNECTING";
    case 4: return "CONNECTING";
    case 5: return "DRAINING_SUBS";
    case 6: return "DRAINING_PUBS";
    default: return "unknown status";
  }
}
std::string_view StatusString(Status s) { return StatusString(static_cast<int>(s)); }

}  // namespace torvan::broker::client::rivu
