/*
 * Checks channel names, holds a lock on a file, spaces out repeated events, formats sizes and
 * decodes channel lists; these parts share no state. CreateLockFile opens and locks the file, then
 * hands the descriptor to a lockFile object, whose Close or destructor gives it up. Both sides
 * describe the range through wholeFile, so the unlock covers what was locked.
 */
#include "broker/server/divo/util/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/divo/util/sublist.h"

namespace torvan::broker::server::divo::util {

bool IsChannelNameValid(std::string_view name, bool wildcardsAllowed) {
  if (name.empty() || name[0] == '.') return false;
  const size_t n = name.size();
  for (size_t i = 0; i < n; i++) {
    const char c = name[i];
    if (c == '/') return false;
    if (c == '.') {
      // The first character was checked above, so looking one ahead is enough to find a doubled or
      // trailing dot.
      if (i == n - 1 || name[i + 1] == '.') return false;
      continue;
    }
    if (c != '*' && c != '>') continue;
    if (!wildcardsAllowed) return false;
    if (i > 0 && name[i - 1] != '.') return false;
    if (c == '>' && i != n - 1) return false;
    if (c == '*' && i != n - 1 && name[i + 1] != '.') return false;
  }
  return true;
}

namespace {

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// A length of 0 means up to the end of the file however far it grows, so even the empty, just
// truncated file is covered.
struct flock wholeFile(short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

class lockFile final : public LockFile {
 public:
  lockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~lockFile() override { (void)Close(); }

  base::Error Close() override {
    std::lock_guard g(mu_);
    if (fd_ < 0) return {};
    base::Error err;
    struct flock fl = wholeFile(F_UNLCK);
    if (::fcntl(fd_, F_SETLK, &fl) != 0) err = sysError("unlock", path_, errno);
    if (::close(fd_) != 0 && !err) err = sysError("close", path_, errno);
    // Set even if unlock or close failed, so a second Close cannot touch a descriptor number the
    // system may have given out again.
    fd_ = -1;
    return err;
  }
  bool IsClosed() override {
    std::lock_guard g(mu_);
    return fd_ < 0;
  }

 private:
  base::Mutex mu_;
  int fd_;
  std::string path_;
};

}  // namespace

base::Result<std::unique_ptr<LockFile>> CreateLockFile(const std::string& path) {
  // The lock file lives in the store's root, whose files are all owner-only.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == EACCES) return base::Unexpected(sysError("open", path, e));
    return base::Unexpected(LockBusyError);
  }
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES || e == EINTR || e == ENOLCK) return base::Unexpected(LockBusyError);
    return base::Unexpected(sysError("lock", path, e));
  }
  return std::unique_ptr<LockFile>(std::make_unique<lockFile>(fd, path));
}

base::Result<BackoffTimeCheck> BackoffTimeCheck::New(base::Duration minFrequency, int factor,
                                                     base::Duration maxFrequency) {
  // OkAt divides by factor, so zero must not get through.
  if (minFrequency <= base::Duration::zero() || factor <= 0 || maxFrequency < minFrequency) {
    return base::Unexpected(base::Errorf(
        "minFrequency must be positive, factor at least 1 and maxFrequency at least equal to "
        "minFrequency, got {} - {} - {}",
        base::DurationString(minFrequency), factor, base::DurationString(maxFrequency)));
  }
  BackoffTimeCheck b;
  b.frequency = minFrequency;
  b.minFrequency = minFrequency;
  b.maxFrequency = maxFrequency;
  b.factor = factor;
  return b;
}

// With a minimum of 1 s, factor 2 and a maximum of 4 s, calls at the earliest allowed moments pass
// at 0, 1, 3, 7 and 11 s; calls in between get false and change nothing.
bool BackoffTimeCheck::OkAt(base::TimePoint now) {
  if (nextTime == base::TimePoint{}) {
    nextTime = now + minFrequency;
    return true;
  }
  if (now < nextTime) return false;
  // The silence counts from nextTime, not from the last call let through: with a maximum of 4 s
  // and nextTime at 11 s, a call at 19 s or later starts over.
  if (frequency == maxFrequency && now - nextTime >= 2 * maxFrequency) {
    nextTime = base::TimePoint{};
    frequency = minFrequency;
    return true;
  }
  if (frequency < maxFrequency) {
    // Saturate instead of overflowing on a large factor.
    if (frequency.count() > maxFrequency.count() / factor)
      frequency = maxFrequency;
    else
      frequency = std::min(frequency * factor, maxFrequency);
  }
  nextTime = now + frequency;
  return true;
}

std::string FriendlyBytes(int64_t bytes) {
  const double fb = static_cast<double>(bytes);
  // Zero and negative values also end here and never reach the logarithm.
  if (fb < 1024) return fmt::format("{} B", fb);
  // 1536 gives e = 1 and 1.50 KB; the largest int64_t gives e = 6, the last of the six letters.
  const int e = static_cast<int>(std::floor(std::log(fb) / std::log(1024.0)));
  static constexpr const char* kPre = "KMGTPE";
  return fmt::format("{:.2f} {}B", fb / std::pow(1024.0, e), kPre[e - 1]);
}

base::Result<std::vector<std::string>> DecodeChannels(std::string_view data) {
  std::vector<std::string> out;
  size_t pos = 0;
  const size_t len = data.size();
  while (pos < len) {
    if (len - pos < 2) return base::Unexpected(base::Errorf("unable to decode size, pos={} len={}", pos, len));
    const size_t sz = ByteOrder.Uint16(data.data() + pos);
    // At least 2 bytes are left here, so the subtraction cannot wrap. For the bytes 03 00 f o o,
    // sz is 3 and 5 - 0 - 2 is 3, so the name just fits.
    if (sz > len - pos - 2) {
      return base::Unexpected(base::Errorf("unable to decode channel, pos={} len={} max={} (string={})",
                                           pos + 2, sz, len, data.substr(pos + 2)));
    }
    out.emplace_back(data.substr(pos + 2, sz));
    pos += 2 + sz;
  }
  return out;
}

}  // namespace torvan::broker::server::divo::util
