/*
 * Loads a whole file into a string, returning failures as Error values.
 */
#include "base/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace torvan::base {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on ss, not badbit on in, so it yields an empty string.
  if (in.bad()) return Unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
  return ss.str();
}

}  // namespace torvan::base
