// File-based credentials: the user JWT and seed of a credentials file, the
// seed of a seed file, and the helpers around them. Key material is read at
// each use and the buffers that held it are overwritten with "x".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "broker/pkg/nkeys/nkeys.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;

// The JWT of a credentials file; the path is expanded first.
base::Result<std::string> userFromFile(const std::string& path);
// The nonce signed with the seed of the file (plain path, not expanded).
base::Result<std::string> sigHandler(std::string_view nonce, const std::string& path);
base::Result<pkg::nkeys::KeyPair> nkeyPairFromSeedFile(const std::string& path);
// "$VAR" and "${VAR}" replaced; a leading "~" is the home directory.
base::Result<std::string> expandPath(std::string_view path);
base::Result<std::string> homeDir();
// Overwrites every byte with "x".
void wipeSlice(std::string& b);

namespace detail {
// Tests: sees every file buffer right after it was wiped.
inline std::function<void(const std::string&)> wipeObserver;
}  // namespace detail

}  // namespace torvan::broker::client::rivu
