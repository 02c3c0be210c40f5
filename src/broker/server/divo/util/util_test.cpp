/*
 * Tests lock files, integer encoding, backoff timing, byte counts as text and the decoding of
 * channel lists. Lock contention is tested from a second process, since POSIX record locks do not
 * conflict within one process. The integer test goes through an in-memory writer and reader, and
 * the backoff tests pass time points in by hand, so nothing sleeps.
 */
#include "broker/server/divo/util/util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace torvan::broker::server::divo::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects standard output up to its end. A failed popen gives an empty string and the exit status
// is dropped, so a broken command shows up as a mismatch in the caller's comparison.
std::string runCapture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Another process tries a non-blocking whole-file write lock (lockf is a
// POSIX record lock on Linux) and prints "busy" or "locked".
std::string tryLockFromOtherProcess(const std::string& path) {
  return runCapture(
      "python3 -c 'import fcntl,sys,errno\n"
      "f=open(sys.argv[1],\"r+\")\n"
      "try:\n fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB); print(\"locked\")\n"
      "except OSError as e:\n print(\"busy\" if e.errno==errno.EAGAIN else \"errno %d\" % e.errno)\n' " +
      path);
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("divo-lock-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LockFileTest, OtherProcessIsRefusedUntilClose) {
  const std::string path = (dir_ / "ft.lck").string();
  auto lf = CreateLockFile(path);
  ASSERT_TRUE(lf) << lf.error().Text();
  EXPECT_FALSE((*lf)->IsClosed());

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(tryLockFromOtherProcess(path), "busy\n");
  // Raw output puts one space between columns, so TYPE next to MODE reads "POSIX WRITE".
  std::string locks = runCapture("lslocks -n -r -o PID,TYPE,MODE -p " + std::to_string(::getpid()));
  EXPECT_NE(locks.find("POSIX WRITE"), std::string::npos) << locks;

  EXPECT_FALSE((*lf)->Close());
  EXPECT_TRUE((*lf)->IsClosed());
  EXPECT_FALSE((*lf)->Close());  // a second close is quiet
  EXPECT_EQ(tryLockFromOtherProcess(path), "locked\n");
}

TEST_F(LockFileTest, SecondAttemptIsBusyAndLeavesNoDescriptor) {
  const std::string path = (dir_ / "ft.lck").string();
  auto first = CreateLockFile(path);
  ASSERT_TRUE(first);
  // POSIX locks belong to the process, so a second attempt must come from a
  // child process to see the lock.
  // The descriptor number the next open would take: a failed attempt that
  // leaked its descriptor would leave this one open.
  const int probe = ::dup(0);
  ::close(probe);
  // The child inherits the descriptor table but not the record lock, so it has to compete for the
  // file. Its exit code carries two flags: 1 for not busy, 2 for a leaked descriptor. Leaving
  // through _exit avoids flushing output buffers copied from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto again = CreateLockFile(path);
    int code = (!again && again.error() == LockBusyError) ? 0 : 1;
    if (::fcntl(probe, F_GETFD) != -1) code |= 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "second attempt was not busy";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "failed attempt left a descriptor open";
}

TEST_F(LockFileTest, MissingDirectoryIsNotBusy) {
  auto lf = CreateLockFile((dir_ / "missing" / "ft.lck").string());
  ASSERT_FALSE(lf);
  EXPECT_NE(lf.error(), LockBusyError);
  EXPECT_NE(lf.error().Text().find("No such file or directory"), std::string::npos) << lf.error().Text();
}

// Counts its calls so that the test can prove that an integer goes out in one write.
struct StringWriter {
  std::string out;
  int calls = 0;
  base::net::IoResult Write(std::string_view p) {
    calls++;
    out.append(p);
    return {p.size(), {}};
  }
};

// Hands out one byte per read.
struct TrickleReader {
  std::string in;
  size_t pos = 0;
  base::net::IoResult Read(std::span<char> p) {
    if (pos >= in.size()) return {0, base::ErrEOF};
    p[0] = in[pos++];
    return {1, {}};
  }
};

TEST(ByteOrder, WriteIntAndReadInt) {
  StringWriter w;
  EXPECT_FALSE(WriteInt(w, 1));
  // The length is given because the literal holds zero bytes. The lowest byte comes first.
  EXPECT_EQ(w.out, std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(w.calls, 1);
  EXPECT_FALSE(WriteInt(w, 0xA1B2C3D4));
  TrickleReader r{w.out};
  EXPECT_EQ(ReadInt(r).value(), 1u);
  EXPECT_EQ(ReadInt(r).value(), 0xA1B2C3D4u);
  EXPECT_EQ(ReadInt(r).error(), base::ErrEOF);
  TrickleReader shortIn{std::string("\x01\x02\x03", 3)};
  // Three of four bytes arrived, so the end is unexpected; an end exactly between integers is a
  // plain ErrEOF.
  EXPECT_EQ(ReadInt(shortIn).error(), base::ErrUnexpectedEOF);
}

TEST(BackoffTimeCheck, RejectsBadArguments) {
  auto zeroFactor = NewBackoffTimeCheck(1s, 0, 60s);
  ASSERT_FALSE(zeroFactor);
  EXPECT_EQ(zeroFactor.error().Text(),
            "minFrequency must be positive, factor at least 1 and maxFrequency at least equal to "
            "minFrequency, got 1s - 0 - 1m0s");
  auto maxBelowMin = NewBackoffTimeCheck(2s, 2, 500ms);
  ASSERT_FALSE(maxBelowMin);
  EXPECT_NE(maxBelowMin.error().Text().find("got 2s - 2 - 500ms"), std::string::npos);
  EXPECT_FALSE(NewBackoffTimeCheck(0s, 2, 1s));
}

TEST(BackoffTimeCheck, GrowsToMaximumAndStartsOverAfterSilence) {
  auto b = NewBackoffTimeCheck(1s, 2, 60s).value();
  base::TimePoint t = base::Now();
  EXPECT_TRUE(b.OkAt(t));              // first call
  EXPECT_FALSE(b.OkAt(t + 500ms));     // before 1 s
  base::TimePoint due = t + 1s;
  // The wait doubles with each accepted call, and 64 s is cut to the 60 s maximum. The refused
  // call 1 ms early must not move the due time, as the next round succeeds exactly then.
  for (auto wait : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    EXPECT_TRUE(b.OkAt(due)) << wait.count();
    EXPECT_FALSE(b.OkAt(due + wait - 1ms));
    due += wait;
  }
  // 120 s or more after the due time: reset, and the next call is allowed too.
  EXPECT_TRUE(b.OkAt(due + 120s));
  // After a reset the second call at the same instant counts as a first call and starts the 1 s
  // wait again.
  EXPECT_EQ(b.nextTime, base::TimePoint{});
  EXPECT_TRUE(b.OkAt(due + 120s));
  EXPECT_FALSE(b.OkAt(due + 120s + 999ms));
}

TEST(FriendlyBytes, Table) {
  // For example, 1024000000 / 1048576 is 976.5625, shown with two decimals.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {512, "512 B"},         {1023, "1023 B"},
      {1024, "1.00 KB"},    {1536, "1.50 KB"},      {1024000000, "976.56 MB"},
      {1LL << 40, "1.00 TB"}, {-5, "-5 B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FriendlyBytes(n), want) << n;
}

TEST(DecodeChannels, Table) {
  // A channel is a two-byte length, low byte first, then its text. The literals are split because
  // "\x00a" would take the a as another hex digit.
  auto ok = DecodeChannels(std::string("\x01\x00" "a" "\x02\x00" "bc", 7));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "bc"}));
  EXPECT_TRUE(DecodeChannels("").value().empty());

  auto cut = DecodeChannels(std::string("\x01\x00", 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "unable to decode channel, pos=2 len=1 max=2 (string=)");
  auto lone = DecodeChannels(std::string("\x05", 1));
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().Text(), "unable to decode size, pos=0 len=1");
  // The first channel is complete, but the single byte left at 3 is too short for a length, and
  // the whole call fails.
  auto tail = DecodeChannels(std::string("\x01\x00" "a" "\x09", 4));
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().Text(), "unable to decode size, pos=3 len=4");
}

}  // namespace
}  // namespace torvan::broker::server::divo::util
