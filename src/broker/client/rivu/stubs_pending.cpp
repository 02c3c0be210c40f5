// Temporary definitions of the publish, subscription, request, drain,
// WebSocket and query members of Conn, until their own files land. Each one
// leaves this file when its real definition arrives.
#include "broker/client/rivu/conn.h"

#include <shared_mutex>

namespace torvan::broker::client::rivu {

}  // namespace torvan::broker::client::rivu
