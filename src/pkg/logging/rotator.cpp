/*
 * Keeps one active log file and, before a write would push it past the size limit, renames it to a
 * time-stamped backup and starts an empty one. Write holds mu_, opens the file on first use and
 * rotates when needed; opening and rotating both wake a background task. That task runs MillPass,
 * which recognises backups by name alone, so backupName and TimeFromName must agree on the format.
 * It works on copied settings and shares only the wake-up channel and the context with the
 * rotator, so it runs without mu_.
 */
#include "base/sync.h"
#include "pkg/logging/rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "base/go.h"

namespace torvan::pkg::logging {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100;

// Reads errno at once, so call it before any cleanup such as close, which may overwrite the value.
std::string Errno() { return std::strerror(errno); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct NameParts {
  std::string dir, stem, ext;
};
// The extension starts at the last dot of the base name, even a leading one: "/var/log/.log" gives
// "/var/log", an empty stem and ".log". A name without a slash gets ".", and "/x.log" keeps "/".
NameParts Split(const std::string& filename) {
  NameParts p;
  size_t slash = filename.rfind('/');
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
  std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    p.stem = base;
  } else {
    p.stem = base.substr(0, dot);
    p.ext = base.substr(dot);
  }
  return p;
}

// The settings a clean-up pass needs; copied so the task owns what it reads.
struct MillSettings {
  std::string filename;
  int64_t max_backups = 0;
  int64_t max_age = 0;
  bool compress = false;
};

base::Result<int64_t> ParseStamp(std::string_view ts) {
  // 2006-01-02T15-04-05.000
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  auto bad = [] { return base::Unexpected(base::Error::New("invalid time stamp")); };
  if (ts.size() != kShape.size()) return bad();
  for (size_t i = 0; i < ts.size(); i++) {
    // Matching every character against kShape first lets num below assume digits at its fixed
    // offsets.
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != kShape[i]) return bad();
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (ts[i] - '0');
    return v;
  };
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm would quietly carry an hour of 24 into the next day, so such values are refused before
  // it runs.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return bad();
  time_t t = timegm(&tm);
  return static_cast<int64_t>(t) * 1000 + num(20, 3);
}

// With stem "app" and extension ".log", "app-2024-03-05T14-07-09.042.log.gz" loses "app-" and
// ".log.gz", and the rest goes to ParseStamp.
base::Result<int64_t> TimeFromName(const NameParts& p, const std::string& name) {
  static const base::Error kPrefix = base::Error::New("mismatched prefix");
  static const base::Error kExt = base::Error::New("mismatched extension");
  std::string prefix = p.stem + "-";
  if (!name.starts_with(prefix)) return base::Unexpected(kPrefix);
  std::string_view rest = std::string_view(name).substr(prefix.size());
  std::string gz_ext = p.ext + ".gz";
  // The gz form has to be tried first: when p.ext is empty every name ends with it, and ".gz"
  // would stay on the stamp.
  if (rest.ends_with(gz_ext)) rest.remove_suffix(gz_ext.size());
  else if (rest.ends_with(p.ext)) rest.remove_suffix(p.ext.size());
  else return base::Unexpected(kExt);
  return ParseStamp(rest);
}

// Removes src only once the gzip file is complete. From the moment dst is open, each failure goes
// through fail, which deletes dst, so a partial archive is not left looking like a backup.
base::Error CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("failed to open log file: {}", Errno());
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    std::string e = Errno();
    ::close(in);
    return base::Errorf("failed to stat log file: {}", e);
  }
  // This creates dst with the owner and mode of the source before any data is in it; the open
  // below then only truncates it, which changes neither.
  if (base::Error e = LogRotator::chown(dst, st)) {
    ::close(in);
    return base::Errorf("failed to chown compressed log file: {}", e.Text());
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    std::string e = Errno();
    ::close(in);
    return base::Errorf("failed to open compressed log file: {}", e);
  }
  auto fail = [&](std::string why) {
    ::unlink(dst.c_str());
    return base::Errorf("failed to compress log file: {}", why);
  };
  // On success gz takes over the descriptor and gzclose closes it, so only the failed start closes
  // out directly.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    return fail("cannot start the gzip stream");
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = Errno();
      gzclose(gz);
      ::close(in);
      return fail(e);
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      gzclose(gz);
      ::close(in);
      return fail("write error");
    }
  }
  // gzclose writes out buffered data and the gzip trailer, so a full disk may show up only here.
  // The source must still exist at this point.
  if (gzclose(gz) != Z_OK) {
    ::close(in);
    return fail("cannot finish the gzip stream");
  }
  if (::close(in) != 0) return fail(Errno());
  if (::unlink(src.c_str()) != 0) return fail(Errno());
  return {};
}

// Picks the files to remove first by count, then by age, and compresses only what survives both.
base::Error MillPass(const MillSettings& s) {
  if (s.max_backups == 0 && s.max_age == 0 && !s.compress) return {};
  NameParts p = Split(s.filename);
  DIR* d = ::opendir(p.dir.c_str());
  if (!d) return base::Errorf("can't read log file directory: {}", Errno());
  struct Backup {
    std::string name;
    int64_t ms;
  };
  std::vector<Backup> files;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st{};
    // Links are judged as links, not by their target, and an entry that vanished since readdir is
    // skipped.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    auto t = TimeFromName(p, name);
    if (t) files.push_back({name, *t});
  }
  ::closedir(d);
  // Newest first, so the count limit below keeps the front of the list.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.ms > b.ms; });

  std::vector<Backup> remove, keep;
  if (s.max_backups > 0 && s.max_backups < static_cast<int64_t>(files.size())) {
    std::set<std::string> preserved;
    for (auto& f : files) {
      std::string n = f.name;
      // A backup and its gz twin count as one. With a limit of 2, the list a, a.gz, b, c gives set
      // sizes 1, 1, 2, 3, so only c is removed.
      if (n.ends_with(".gz")) n.resize(n.size() - 3);
      preserved.insert(n);
      if (static_cast<int64_t>(preserved.size()) > s.max_backups) remove.push_back(f);
      else keep.push_back(f);
    }
    files = keep;
  }
  if (s.max_age > 0) {
    // For 28 days the cutoff lies 2,419,200,000 ms back; a backup stamped exactly at the cutoff
    // stays.
    int64_t cutoff = NowMs() - s.max_age * 24 * 3600 * 1000;
    // keep may still hold the survivors of the count limit, which files already has; without the
    // clear they would be listed twice.
    keep.clear();
    for (auto& f : files) (f.ms < cutoff ? remove : keep).push_back(f);
    files = keep;
  }
  std::vector<Backup> compress;
  if (s.compress)
    for (auto& f : files)
      if (!f.name.ends_with(".gz")) compress.push_back(f);

  // One failure does not stop the pass: the remaining files are still handled and the first error
  // is returned.
  base::Error first;
  for (auto& f : remove) {
    std::string path = p.dir + "/" + f.name;
    if (::unlink(path.c_str()) != 0 && !first) first = base::Error::New(Errno());
  }
  for (auto& f : compress) {
    std::string path = p.dir + "/" + f.name;
    if (base::Error e = base::Blocking([&] { return CompressFile(path, path + ".gz"); }); e && !first) first = e;
  }
  return first;
}

// Creates `dir` and its missing parents with mode 0744; existing ones keep theirs.
base::Error MakeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  size_t slash = dir.rfind('/');
  // Parents come first: "/a/b" recurses into "/a", whose only slash is at position 0, which ends
  // the recursion.
  if (slash != std::string::npos && slash > 0)
    if (base::Error e = MakeDirs(dir.substr(0, slash))) return e;
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0744) != 0 && errno != EEXIST) return base::Errorf("mkdir {}: {}", dir, Errno());
  return {};
}

}  // namespace

// Works on the text alone, without touching the disk: "logs" and "../x.log" give "x.log". An
// absolute name replaces dir entirely.
std::string JoinLogPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The clean-up task holds copies and no pointer to this object, so it may outlive the rotator; the
// end of Ctx stops it.
LogRotator::~LogRotator() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LogRotator::filename() const {
  if (!Filename.empty()) return Filename;
  return (std::filesystem::temp_directory_path() / "torvan-log.log").string();
}

// The default gives 100 * 1,048,576 = 104,857,600 bytes.
int64_t LogRotator::max() const { return (MaxSize == 0 ? kDefaultMaxSize : MaxSize) * kMegabyte; }

std::string LogRotator::FormatTimestamp(int64_t unix_ms, bool local) {
  time_t sec = static_cast<time_t>(unix_ms / 1000);
  int ms = static_cast<int>(unix_ms % 1000);
  std::tm tm{};
  if (local) localtime_r(&sec, &tm);
  else gmtime_r(&sec, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H-%M-%S", &tm);
  // ParseStamp demands exactly three digits here, hence the padding: 1709647629042 leaves 42 ms,
  // written as ".042".
  return fmt::format("{}.{:03d}", buf, ms);
}

std::string LogRotator::backupName(int64_t unix_ms) const {
  NameParts p = Split(filename());
  return p.dir + "/" + p.stem + "-" + FormatTimestamp(unix_ms, LocalTime) + p.ext;
}

base::Result<int64_t> LogRotator::timeFromName(const std::string& name) const {
  return TimeFromName(Split(filename()), name);
}

base::Error LogRotator::chown(const std::string& path, const struct stat& info) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return base::Errorf("open {}: {}", path, Errno());
  ::close(fd);
  // The qualifier is needed: inside the class a plain chown would name this member instead of the
  // system call.
  if (::chown(path.c_str(), info.st_uid, info.st_gid) != 0) return base::Errorf("chown {}: {}", path, Errno());
  return {};
}

LogRotator::WriteResult LogRotator::Write(std::string_view p) {
  std::lock_guard<base::Mutex> l(mu_);
  int64_t len = static_cast<int64_t>(p.size());
  // Even an empty file could not hold such a write, so it is refused before anything is opened or
  // rotated.
  if (len > max()) return {0, base::Errorf("write length {} exceeds maximum file size {}", len, max())};
  if (fd_ < 0)
    if (base::Error e = openExistingOrNew(p.size())) return {0, e};
  // If opening has just rotated, size_ is 0 and len is within the limit, so a second rotation
  // cannot follow.
  if (size_ + len > max())
    if (base::Error e = Rotate()) return {0, e};
  size_t done = 0;
  base::Error err;
  while (done < p.size()) {
    // write may accept only part of the data, so the loop resumes at done.
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Errorf("write {}: {}", filename(), Errno());
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Bytes written before an error are in the file too and must count towards the limit.
  size_ += static_cast<int64_t>(done);
  return {done, err};
}

base::Error LogRotator::Close() {
  std::lock_guard<base::Mutex> l(mu_);
  return closeFile();
}

base::Error LogRotator::closeFile() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so the descriptor is not closed twice and the next Write opens
  // the file again.
  fd_ = -1;
  if (rc != 0) return base::Errorf("close {}: {}", filename(), Errno());
  return {};
}

// Called with mu_ held (from Write) or by a caller that owns the rotator.
base::Error LogRotator::Rotate() {
  // openNew overwrites fd_ without closing it, so the old descriptor has to go first.
  if (base::Error e = closeFile()) return e;
  if (base::Error e = openNew()) return e;
  mill();
  return {};
}

base::Error LogRotator::openExistingOrNew(size_t write_len) {
  mill();
  struct stat st{};
  if (::stat(filename().c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return base::Errorf("error getting log file info: {}", Errno());
  }
  // Stricter than the check in Write: a file that this write would fill exactly is rotated at open
  // time.
  if (st.st_size + static_cast<int64_t>(write_len) >= max()) return Rotate();
  int fd = ::open(filename().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be opened for appending is moved aside by openNew instead of failing the
  // write.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Error LogRotator::openNew() {
  NameParts p = Split(filename());
  if (base::Error e = MakeDirs(p.dir)) return base::Errorf("can't make directories for new logfile: {}", e.Text());
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(filename().c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    std::string backup = backupName(NowMs());
    // The rename must come before chown, which truncates the path it is given and would otherwise
    // wipe the log.
    if (::rename(filename().c_str(), backup.c_str()) != 0) return base::Errorf("can't rename log file: {}", Errno());
    if (base::Error e = chown(filename(), st)) return e;
  }
  int fd = ::open(filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Errorf("can't open new logfile: {}", Errno());
  fd_ = fd;
  size_ = 0;
  return {};
}

// The channel holds one request, and TrySend drops another while one is pending, so a writer does
// not wait for clean-up.
void LogRotator::mill() {
  std::call_once(start_mill_, [this] {
    mill_ch_ = base::MakeChan<base::Unit>(1);
    // Taken once, on the first call: later changes to these fields do not reach the task, so set
    // them before the first Write.
    MillSettings s{filename(), MaxBackups, MaxAge, Compress};
    base::Go([s, ch = mill_ch_, ctx = Ctx] {
      base::Chan<base::Unit> done = ctx.Done();
      while (true) {
        base::Chan<base::Unit>::RecvCase req(ch);
        base::Chan<base::Unit>::RecvCase end(done);
        if (base::Select({&req, &end}) != 0 || !req.ok) return;
        (void)MillPass(s);
      }
    });
  });
  (void)mill_ch_.TrySend(base::Unit{});
}

// Runs in the caller's thread with the current field values, without mu_ and without starting the
// task.
base::Error LogRotator::millRunOnce() { return MillPass({filename(), MaxBackups, MaxAge, Compress}); }

}  // namespace torvan::pkg::logging
