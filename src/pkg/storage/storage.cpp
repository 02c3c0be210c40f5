/*
 * Reports the size and free space of the file system holding the store, and reads the container's
 * memory limit from a one-number control file.
 */
#include "pkg/storage/storage.h"

#include <sys/statfs.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "config/config.h"

namespace torvan::pkg::storage {

base::Result<DiskUsage> GetDiskUsageOf(const std::string& configured) {
  std::string path = configured.empty() ? "./store" : configured;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Unexpected(base::Error::New(ec.message()));
  struct statfs st{};
  if (::statfs(abs.c_str(), &st) != 0) {
    // errno is turned into text at once, before another call can change it.
    base::Error sys = base::Error::New(std::strerror(errno));
    return base::Unexpected(base::Error::Wrap("error getting disk space information", sys));
  }
  // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
  // reported as available. The casts make the products 64-bit.
  return DiskUsage{static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize),
                   static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize)};
}

base::Result<DiskUsage> GetDiskUsage() { return GetDiskUsageOf(config::GetConfig()->Store.StorePath); }

base::Result<int64_t> readCgroupFile(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return base::Unexpected(content.error());
  std::string text = std::move(*content);
  if (text.empty()) return base::Unexpected(base::Errorf("{}: empty file", path));
  text.pop_back();  // the newline
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" is caught by p falling
  // short of the end; ec catches overflow.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return base::Unexpected(base::Errorf("strconv.ParseInt: parsing {}: invalid syntax", '"' + text + '"'));
  return v;
}

int64_t GetMemoryLimit(const std::string& path) {
  auto v = readCgroupFile(path);
  return v ? *v : -1;
}

}  // namespace torvan::pkg::storage
