// The start status file "last_status.json": how the previous start of the
// supervisor ended ({"LastError":""} after a good start). It outlives the
// process and is the only memory of a failed start.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace torvan::services::broker {

struct LoadStatus {
  std::string LastError;

  // Reads and parses the file; an unreadable file or one that is not a JSON
  // object with a text "LastError" is an error.
  static base::Result<LoadStatus> NewFromFile(const std::string& path);
  // Replaces the file (permissions 0600), creating its directory; written
  // beside it and renamed, so a crash leaves the old or the new file.
  base::Error Save(const std::string& path) const;
  LoadStatus& UpdateLastError(std::string text) {
    LastError = std::move(text);
    return *this;
  }
  // A previous start ended while recovering the store: the text holds "EoF"
  // (this case only) or names an empty cluster log path.
  bool HasRecoveryErrors() const;
};

// Where the status file lives: beside the raft log in cluster mode
// (StorePath/Host/ClusterName), else "./" + StorePath/Host (an absolute
// StorePath becomes relative to the working directory here).
std::string joinStoreLocationFile(const config::Config& cfg);

// In cluster mode: whether the node's store directory is usable. An empty or
// missing directory is; one with files is only when the raft log of the
// configured cluster exists (any answer but "does not exist" counts).
bool checkStorePathIsValid(const std::string& cluster_name, const std::string& store_path, const std::string& host);

}  // namespace torvan::services::broker
