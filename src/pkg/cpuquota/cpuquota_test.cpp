/*
 * Runs the quota detection against small file trees in the temporary directory instead of the real
 * /proc and cgroup files, so results do not depend on the host's limits. A Tree holds a mount
 * table, a cgroup table and a cpu directory, and its table paths go to CPUQuotaToThreadCount. The
 * line parsers and path translation are also tested directly on strings. The last test replaces
 * the detection and the environment lookup through Options, but it changes the real worker-thread
 * setting and must put it back.
 */
#include "pkg/cpuquota/cpuquota.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/go.h"

namespace torvan::pkg::cpuquota {
namespace {

namespace fs = std::filesystem;

// A fixture tree: mountinfo, cgroup table and a cpu controller directory.
class Tree {
 public:
  Tree() {
    // Process id plus counter keeps trees apart, both between test processes and within one.
    root_ = fs::temp_directory_path() / ("cpuquota-" + std::to_string(::getpid()) + "-" + std::to_string(n_++));
    fs::create_directories(root_ / "cpu");
  }
  ~Tree() { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // detection opens the file.
    std::ofstream(root_ / rel) << text;
  }
  // A v1 cpu,cpuacct mount of root /docker/x at <root>/cpu, the process in /docker/x.
  void Standard(const std::string& quota, const std::string& period) {
    // The process path equals the mount root, so it translates to the cpu directory itself. The
    // ext4 line must be skipped by its type.
    Write("mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "30 25 0:26 /docker/x " + (root_ / "cpu").string() +
                       " rw,nosuid shared:12 - cgroup cgroup rw,cpu,cpuacct\n");
    Write("cgroup", "4:cpu,cpuacct:/docker/x\n2:memory:/docker/x\n");
    // An empty argument leaves the file out altogether.
    if (!quota.empty()) Write("cpu/cpu.cfs_quota_us", quota + "\n");
    if (!period.empty()) Write("cpu/cpu.cfs_period_us", period + "\n");
  }
  std::string mi() const { return (root_ / "mountinfo").string(); }
  std::string cg() const { return (root_ / "cgroup").string(); }

 private:
  static inline int n_ = 0;
  fs::path root_;
};

TEST(CPUQuota, ThreadCountTable) {
  struct Case {
    const char* quota;
    const char* period;
    int count;
    CPUQuotaStatus status;
  } cases[] = {
      {"250000", "100000", 2, CPUQuotaUsed},
      {"50000", "100000", 1, CPUQuotaMinUsed},  // 0.5 rounds down to 0, raised to the minimum
      {"400000", "100000", 4, CPUQuotaUsed},
      {"-1", "100000", -1, CPUQuotaUndefined},  // unbounded
      {"100000", "0", -1, CPUQuotaUndefined},   // period zero: no quota
      {"100000", "-5", -1, CPUQuotaUndefined},
  };
  for (const auto& c : cases) {
    Tree t;
    t.Standard(c.quota, c.period);
    ThreadCount tc = CPUQuotaToThreadCount(1, t.mi(), t.cg());
    // A row without a usable quota is still no error; only the status and the count of -1 tell it
    // apart.
    EXPECT_FALSE(tc.err) << c.quota << "/" << c.period << ": " << tc.err.Text();
    EXPECT_EQ(tc.count, c.count) << c.quota << "/" << c.period;
    EXPECT_EQ(tc.status, c.status) << c.quota << "/" << c.period;
  }
}

TEST(CPUQuota, FailuresEndDetection) {
  {
    Tree t;  // no cpu mount at all (a v2-only host): undefined, no error
    t.Write("mountinfo", "30 25 0:26 / /sys/fs/cgroup rw shared:1 - cgroup2 cgroup2 rw\n");
    t.Write("cgroup", "0::/\n");
    ThreadCount tc = CPUQuotaToThreadCount(1, t.mi(), t.cg());
    EXPECT_FALSE(tc.err);
    EXPECT_EQ(tc.status, CPUQuotaUndefined);
  }
  {
    Tree t;  // four fields after "-" fail the whole reading
    // Twelve fields with "-" at index 7 leave 12 - 7 - 1 = 4 after it, one more than allowed.
    t.Write("mountinfo", "30 25 0:26 / /x rw shared:1 - cgroup cgroup rw,cpu extra\n");
    t.Write("cgroup", "4:cpu:/\n");
    ThreadCount tc = CPUQuotaToThreadCount(1, t.mi(), t.cg());
    ASSERT_TRUE(tc.err);
    EXPECT_EQ(tc.err.Text().rfind("invalid format for MountPoint: ", 0), 0u) << tc.err.Text();
  }
  {
    Tree t;  // quota file without a first line
    t.Standard("", "100000");
    // The file opens but holds no line, which differs from a missing file, where the open itself
    // fails.
    t.Write("cpu/cpu.cfs_quota_us", "");
    ThreadCount tc = CPUQuotaToThreadCount(1, t.mi(), t.cg());
    EXPECT_TRUE(tc.err.Is(base::ErrUnexpectedEOF));
  }
  EXPECT_TRUE(CPUQuotaToThreadCount(1, "/nonexistent/mi", "/nonexistent/cg").err);
}

TEST(CPUQuota, LineParsers) {
  auto s = NewCGroupSubsysFromLine("4:cpu,cpuacct:/a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, 4);
  EXPECT_EQ(s->Subsystems, (std::vector<std::string>{"cpu", "cpuacct"}));
  EXPECT_EQ(s->Name, "/a");
  EXPECT_EQ(NewCGroupSubsysFromLine("4:cpu").error().Text(), "invalid format for CGroupSubsys: \"4:cpu\"");
  EXPECT_FALSE(NewCGroupSubsysFromLine("x:cpu:/a"));

  auto m = NewMountPointFromLine("30 25 0:26 /a /sys/fs/cgroup/cpu rw,nosuid shared:12 master:3 - cgroup cgroup rw,cpu");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->Root, "/a");
  EXPECT_EQ(m->OptionalFields, (std::vector<std::string>{"shared:12", "master:3"}));
  EXPECT_EQ(m->FSType, "cgroup");
  EXPECT_EQ(m->SuperOptions, (std::vector<std::string>{"rw", "cpu"}));
  // Eleven fields pass the length check, so this reaches the search for the separator.
  EXPECT_FALSE(NewMountPointFromLine("30 25 0:26 /a /b rw shared:1 x cgroup cgroup rw"));  // no "-"
}

TEST(CPUQuota, TranslateTable) {
  MountPoint m;
  m.MountPoint_ = "/sys/fs/cgroup/cpu";
  m.Root = "/a";
  EXPECT_EQ(*m.Translate("/a/b/c"), "/sys/fs/cgroup/cpu/b/c");
  EXPECT_EQ(*m.Translate("/a"), "/sys/fs/cgroup/cpu");
  m.Root = "/a/b";
  // The relative path here is "..", which climbs out of the mount root.
  auto r = m.Translate("/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "path \"/a\" is not a descendant of mount point root \"/a/b\" and cannot be exposed from "
            "\"/sys/fs/cgroup/cpu\"");
}

TEST(CPUQuota, SetHonoursEnvironmentAndUndo) {
  int before = base::WorkerThreads();
  std::vector<std::string> lines;
  Options o;
  o.printf = [&](const std::string& s) { lines.push_back(s); };
  o.getenv = [](const char* n) -> const char* { return std::string_view(n) == kThreadsEnv ? "" : nullptr; };
  // A fixed count replaces the detection, so the expected 7 holds on any host.
  o.count = [](int) -> ThreadCount { return {7, CPUQuotaUsed, {}}; };
  SetResult r = Set(o);
  EXPECT_EQ(base::WorkerThreads(), before);  // present but empty: honoured, unchanged
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"\""), std::string::npos) << lines[0];

  lines.clear();
  o.getenv = [](const char*) -> const char* { return nullptr; };
  r = Set(o);
  EXPECT_EQ(base::WorkerThreads(), 7);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("7"), std::string::npos);
  // The setting is process-wide, so undo must run before r is overwritten below, or the 7 would
  // stay for later tests.
  r.undo();
  EXPECT_EQ(base::WorkerThreads(), before);

  // The undo call printed a line of its own, which would spoil the empty check at the end.
  lines.clear();
  o.count = [](int) -> ThreadCount { return {-1, CPUQuotaUndefined, base::Error::New("boom")}; };
  r = Set(o);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(lines.empty());  // a failed detection prints nothing
}

}  // namespace
}  // namespace torvan::pkg::cpuquota
