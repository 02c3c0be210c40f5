// The client identifier of events-store subscribers.
#pragma once

#include <string>
#include <string_view>

namespace torvan::pkg {

// "---<fresh UUID>---<client id>", with a new UUID on every call.
std::string AddClientIdPrefix(std::string_view client_id);

}  // namespace torvan::pkg
