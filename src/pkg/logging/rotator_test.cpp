/*
 * Exercises the rotator against real files in a temporary directory: size limits, reopening,
 * clean-up, compression and backup names. Most tests use ".log" as the active file, whose stem is
 * empty, so backups start with "-". Clean-up is checked through millRunOnce, which finishes before
 * it returns, so no test has to wait for the background task.
 */
#include "pkg/logging/rotator.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

namespace torvan::pkg::logging {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1024 * 1024;

// A directory path of its own for each test, from the process id and a counter. The constructor
// only clears leftovers and does not create it, so a test can check that the rotator does. Declare
// it before the rotator, so that the file is closed before the directory is removed.
class RotDir {
 public:
  RotDir() {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("rot-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
  }
  ~RotDir() { fs::remove_all(dir_); }
  fs::path dir() const { return dir_; }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    // Iterating over a missing directory would throw; before the first write the result is simply
    // empty.
    if (fs::exists(dir_))
      for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  size_t Backups() const {
    size_t n = 0;
    for (auto& name : Names())
      if (name != ".log" && name.starts_with("-")) n++;
    return n;
  }

 private:
  fs::path dir_;
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Rotator, SizeBoundaries) {
  RotDir d;
  LogRotator r;
  r.Filename = (d.dir() / ".log").string();
  r.MaxSize = 1;  // 1 MiB
  // Longer than the limit: refused, nothing written.
  auto big = r.Write(std::string(kMiB + 1, 'x'));
  EXPECT_EQ(big.n, 0u);
  EXPECT_EQ(big.err.Text(), fmt::format("write length {} exceeds maximum file size {}", kMiB + 1, kMiB));
  // The first write creates the directory (0744) and the file (0644).
  ASSERT_FALSE(r.Write(std::string(kMiB - 10, 'a')).err);
  struct stat st{};
  ASSERT_EQ(::stat(d.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat(r.Filename.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Reaching the limit exactly appends; the next non-empty write rotates first.
  ASSERT_FALSE(r.Write(std::string(10, 'b')).err);
  EXPECT_EQ(fs::file_size(r.Filename), static_cast<uintmax_t>(kMiB));
  EXPECT_EQ(d.Backups(), 0u);
  // The file holds 1,048,566 + 10 = 1,048,576 bytes, exactly the limit, so one more byte forces
  // the rotation.
  ASSERT_FALSE(r.Write("c").err);
  EXPECT_EQ(fs::file_size(r.Filename), 1u);
  EXPECT_EQ(d.Backups(), 1u);
  EXPECT_FALSE(r.Close());
}

TEST(Rotator, OpenExistingAppendsOrRotates) {
  RotDir d;
  fs::create_directories(d.dir());
  std::string file = (d.dir() / ".log").string();
  std::ofstream(file) << std::string(100, 'x');
  {
    LogRotator r;
    r.Filename = file;
    r.MaxSize = 1;
    ASSERT_FALSE(r.Write("more").err);
    EXPECT_EQ(fs::file_size(file), 104u) << "appended, not truncated";
  }
  // 1,047,976 existing bytes plus 600 make exactly 1 MiB.
  fs::resize_file(file, kMiB - 600);
  LogRotator r;
  r.Filename = file;
  r.MaxSize = 1;
  ASSERT_FALSE(r.Write(std::string(600, 'y')).err);  // reaching the limit at open time rotates
  EXPECT_EQ(fs::file_size(file), 600u);
  EXPECT_EQ(d.Backups(), 1u);
}

TEST(Rotator, CleanupCountAgeAndForeignFiles) {
  RotDir d;
  fs::create_directories(d.dir() / "-2020-01-01T00-00-00.000.log");  // a directory: never touched
  LogRotator r;
  r.Filename = (d.dir() / ".log").string();
  r.MaxBackups = 3;
  int64_t now = NowMs();
  // Five backups an hour apart; the second newest also has a compressed twin.
  std::vector<std::string> names;
  for (int i = 0; i < 5; i++) names.push_back(r.backupName(now - (i + 1) * 3600 * 1000));
  for (auto& n : names) std::ofstream(n) << "x";
  std::ofstream(names[1] + ".gz") << "x";
  std::ofstream(d.dir() / "notes.txt") << "keep";
  // Has the right prefix and extension, but "garbage" is no time stamp, so it must not count as a
  // backup.
  std::ofstream(d.dir() / "-garbage.log") << "keep";
  EXPECT_FALSE(r.millRunOnce());
  auto left = d.Names();
  // From newest to oldest the distinct backups number 1, 2, 2, 3, 4, 5, the repeated 2 being the
  // twin. With a limit of 3, only the last two files go.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(left.count(fs::path(names[i]).filename().string())) << i;
  EXPECT_TRUE(left.count(fs::path(names[1]).filename().string() + ".gz"));
  for (int i = 3; i < 5; i++) EXPECT_FALSE(left.count(fs::path(names[i]).filename().string())) << i;
  EXPECT_TRUE(left.count("notes.txt") && left.count("-garbage.log") && left.count("-2020-01-01T00-00-00.000.log"));

  // Age limit: a 29-day-old backup goes even below the count limit.
  LogRotator a;
  a.Filename = r.Filename;
  a.MaxAge = 28;
  std::string old = a.backupName(now - int64_t(29) * 24 * 3600 * 1000);
  std::ofstream(old) << "x";
  EXPECT_FALSE(a.millRunOnce());
  EXPECT_FALSE(fs::exists(old));
  // One hour old, so far inside the 28 days.
  EXPECT_TRUE(fs::exists(names[0]));
}

TEST(Rotator, CompressKeepsModeAndContent) {
  RotDir d;
  fs::create_directories(d.dir());
  LogRotator r;
  r.Filename = (d.dir() / ".log").string();
  r.Compress = true;
  // Only the name makes this a backup: the stamp is read from it, not from the file's modification
  // time.
  std::string b = r.backupName(NowMs() - 1000);
  std::ofstream(b) << "line one\nline two\n";
  ::chmod(b.c_str(), 0640);
  EXPECT_FALSE(r.millRunOnce());
  EXPECT_FALSE(fs::exists(b));
  ASSERT_TRUE(fs::exists(b + ".gz"));
  struct stat st{};
  ::stat((b + ".gz").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  gzFile gz = gzopen((b + ".gz").c_str(), "rb");
  char buf[64] = {};
  // The 18 bytes of text fit in buf, so a single read returns all of it.
  int n = gzread(gz, buf, sizeof(buf));
  gzclose(gz);
  EXPECT_EQ(std::string(buf, n), "line one\nline two\n");
}

TEST(Rotator, BackupNames) {
  LogRotator r;
  r.Filename = "/var/log/torvan/.log";
  // 2024-03-05T14:07:09.042Z
  EXPECT_EQ(r.backupName(1709647629042), "/var/log/torvan/-2024-03-05T14-07-09.042.log");
  // The gz suffix is accepted and the stamp converts back to the number that produced it.
  EXPECT_EQ(*r.timeFromName("-2024-03-05T14-07-09.042.log.gz"), 1709647629042);
  EXPECT_EQ(r.timeFromName("x-2024-03-05T14-07-09.042.log").error().Text(), "mismatched prefix");
  EXPECT_EQ(r.timeFromName("-2024-03-05T14-07-09.042.txt").error().Text(), "mismatched extension");
  // The active file itself lacks the "-" after the empty stem, which keeps clean-up from treating
  // it as a backup.
  EXPECT_FALSE(r.timeFromName(".log"));
  r.Filename = "/tmp/app.log";
  EXPECT_EQ(r.backupName(1709647629042), "/tmp/app-2024-03-05T14-07-09.042.log");
}

}  // namespace
}  // namespace torvan::pkg::logging
