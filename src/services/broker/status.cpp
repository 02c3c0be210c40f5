/*
 * Turns the last start's error text into a small JSON file and back, and answers questions about
 * the store directory. joinStoreLocationFile gives the path that NewFromFile and Save can work on.
 * No state is shared between calls: errors come back as values, and Save goes through a temporary
 * file, so the target name changes only in its last step.
 */
#include "services/broker/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/broker/options.h"

namespace torvan::services::broker {

namespace fs = std::filesystem;

base::Result<LoadStatus> LoadStatus::NewFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Unexpected(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Unexpected(base::Errorf("{}: not a JSON object", path));
  LoadStatus s;
  // A missing or null "LastError" loads as the empty string, the same as a good start.
  if (auto it = j.find("LastError"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Unexpected(base::Errorf("{}: \"LastError\" is not a text", path));
    s.LastError = it->get<std::string>();
  }
  return s;
}

base::Error LoadStatus::Save(const std::string& path) const {
  nlohmann::json j = {{"LastError", LastError}};
  // Error text may hold bytes that are not UTF-8; dump would throw on them, so they are replaced.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  if (ec) return base::Errorf("mkdir {}: {}", p.parent_path().string(), ec.message());
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  auto fail = [&](const char* what) {
    // The error is built first because close and unlink may overwrite errno.
    base::Error e = base::Errorf("{} {}: {}", what, tmp, std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode given to open counts only for a new file; a leftover ".tmp" would keep its old one.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  // A write may be partial: if 10 of 16 bytes go out, the next round sends the last 6.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it visible under the real name.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Errorf("close {}: {}", tmp, std::strerror(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error e = base::Errorf("rename {}: {}", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

bool LoadStatus::HasRecoveryErrors() const {
  return LastError.find("EoF") != std::string::npos ||
         LastError.find("streaming state was recovered but cluster log path") != std::string::npos;
}

std::string joinStoreLocationFile(const config::Config& cfg) {
  if (cfg.Cluster.Enable) return JoinPath({cfg.Store.StorePath, cfg.Host, cfg.Cluster.Name, "last_status.json"});
  return JoinPath({"./", cfg.Store.StorePath, cfg.Host, "last_status.json"});
}

bool checkStorePathIsValid(const std::string& cluster_name, const std::string& store_path, const std::string& host) {
  std::error_code ec;
  fs::directory_iterator it(JoinPath({store_path, host}), ec);
  // A directory that cannot be opened, for whatever reason, passes just as an empty one does.
  if (ec || it == fs::directory_iterator()) return true;
  struct stat st;
  std::string raft = JoinPath({store_path, host, cluster_name, "raft.log"});
  return ::stat(raft.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace torvan::services::broker
