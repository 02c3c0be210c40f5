/*
 * Makes a subscriber's id unique per call by putting a UUID before it.
 */
#include "pkg/client_id.h"

#include "pkg/uuid/uuid.h"

namespace torvan::pkg {

std::string AddClientIdPrefix(std::string_view client_id) {
  std::string out = "---";
  out += uuid::New();
  out += "---";
  out += client_id;
  return out;
}

}  // namespace torvan::pkg
