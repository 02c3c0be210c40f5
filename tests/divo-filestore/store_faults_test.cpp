// A real torvan on a damaged or full store: every start succeeds, names the
// damaged file in its log and serves what is intact; an events-store
// subscriber that reads while the disk is full leaves a store that the next
// start (after kill -9, once space is back) reads.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../node/run_script.h"
#include "../process/proc.h"

namespace {

namespace fs = std::filesystem;
using torvan::testing::Binary;
using torvan::testing::FreePorts;
using torvan::testing::Proc;
using torvan::testing::Shell;

// A line logged once the start is complete (after the broker's readiness).
constexpr const char* kStarted = "routing service loaded";

class StoreFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("torvan-faults-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
    if (Shell("curl --version >/dev/null 2>&1 && echo ok") != "ok\n") skip_ = "curl is not installed";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // config.yaml in `dir` with free ports for every listener of a start.
  void writeConfig(const fs::path& dir) {
    std::ofstream(dir / "config.yaml") << "Api:\n  Port: " << api_ << "\n  MetricsPort: " << metrics_
                                       << "\nBroker:\n  MonitoringPort: " << mon_ << "\nConnectors:\n  Grpc:\n    Port: \""
                                       << grpc_ << "\"\n  Rest:\n    Port: \"" << rest_ << "\"\n";
  }
  // Until the REST server answers /ping, reading what the process writes.
  bool restReady(Proc& p) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(rest_) + "/ping") !=
           "200") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      p.Pump(std::chrono::milliseconds(50));
    }
    return true;
  }
  nlohmann::json post(const std::string& path, const std::string& body) {
    fs::path f = dir_ / "body.json";
    std::ofstream(f) << body;
    return nlohmann::json::parse(Shell("curl -s -m 30 -X POST -H 'Content-Type: application/json' --data-binary @'" +
                                       f.string() + "' http://127.0.0.1:" + std::to_string(rest_) + path),
                                 nullptr, false);
  }
  // The bodies a peek of the queue returns.
  std::vector<std::string> peek(const std::string& queue) {
    auto r = post("/queue/receive", R"({"ClientID":"peek","Channel":")" + queue +
                                        R"(","MaxNumberOfMessages":100,"WaitTimeSeconds":1,"IsPeak":true})");
    std::vector<std::string> out;
    if (!r.is_object() || !r.contains("data") || !r["data"].contains("Messages")) return out;
    for (auto& m : r["data"]["Messages"])
      out.push_back(Shell("printf %s '" + m.value("Body", std::string()) + "' | base64 -d"));
    return out;
  }

  fs::path dir_;
  std::string skip_;
  const std::vector<int> ports_ = FreePorts(5);
  const int rest_ = ports_[0], grpc_ = ports_[1], mon_ = ports_[2], api_ = ports_[3], metrics_ = ports_[4];
};

// The directory of a channel somewhere below `store`.
fs::path channelDir(const fs::path& store, const std::string& name) {
  for (auto& e : fs::recursive_directory_iterator(store))
    if (e.is_directory() && e.path().filename() == name) return e.path();
  return {};
}

void flip(const fs::path& p, int64_t off) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(off);
  char c = 0;
  f.get(c);
  f.seekp(off);
  f.put(static_cast<char>(c ^ 0x5a));
}

int64_t size(const fs::path& p) { return static_cast<int64_t>(fs::file_size(p)); }

// The data-file offset of the k-th record (from 0), read from the index.
int64_t recordOffset(const fs::path& idx, int k) {
  std::ifstream in(idx, std::ios::binary);
  in.seekg(4 + 32 * k + 8);
  unsigned char b[8] = {};
  in.read(reinterpret_cast<char*>(b), 8);
  int64_t off = 0;
  for (int i = 0; i < 8; i++) off |= static_cast<int64_t>(b[i]) << (8 * i);
  return off;
}

// One flipped byte in each kind of file, a torn tail, a missing index and a
// missing subs.dat, each on a copy of one store: torvan starts, logs an error
// naming the damaged file, and a read of the queue returns every message the
// damage did not reach.
TEST_F(StoreFaultsTest, DamagedFilesStartAndServeWhatIsIntact) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  const std::string q = "dmg";
  const int kMsgs = 20;
  const fs::path pristine = dir_ / "pristine";
  fs::create_directories(pristine);
  writeConfig(pristine);
  {
    Proc p(pristine, {}, {});
    ASSERT_TRUE(p.WaitFor(kStarted) && restReady(p)) << p.err();
    for (int i = 0; i < kMsgs; i++) {
      auto r = post("/queue/send", R"({"ClientID":"s","Channel":")" + q + R"(","BodyString":"m-)" +
                                       std::to_string(i) + R"("})");
      ASSERT_TRUE(r.is_object() && !r.value("is_error", false)) << r;
    }
    ASSERT_EQ(peek(q).size(), size_t(kMsgs));
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.err();
  }
  const fs::path qdir = channelDir(pristine / "store", "_QUEUES_." + q);
  ASSERT_FALSE(qdir.empty());
  const fs::path root = qdir.parent_path();
  const fs::path rel = fs::relative(qdir, pristine);
  const fs::path relRoot = fs::relative(root, pristine);

  struct damageCase {
    const char* name;
    std::function<void(const fs::path& store, const fs::path& chan)> damage;
    const char* logged;  // the file the log must name; "" for none
    int lost;            // messages the damage takes
  };
  const std::vector<damageCase> cases = {
      {"server.dat", [](const fs::path& r, const fs::path&) { flip(r / "server.dat", 14); }, "server.dat", 0},
      {"clients.dat", [](const fs::path& r, const fs::path&) { flip(r / "clients.dat", size(r / "clients.dat") - 2); },
       "clients.dat", 0},
      {"subs.dat", [](const fs::path&, const fs::path& c) { flip(c / "subs.dat", size(c / "subs.dat") - 1); },
       "subs.dat", 0},
      {"message record",
       [](const fs::path&, const fs::path& c) { flip(c / "msgs.1.dat", recordOffset(c / "msgs.1.idx", 4) + 20); },
       "msgs.1.dat", 1},
      {"index offset", [](const fs::path&, const fs::path& c) { flip(c / "msgs.1.idx", 4 + 32 * 10 + 8); },
       "msgs.1.idx", 0},
      {"file header, index gone",
       [](const fs::path&, const fs::path& c) {
         flip(c / "msgs.1.dat", 0);
         fs::remove(c / "msgs.1.idx");
       },
       "msgs.1.dat", 0},
      {"torn tail", [](const fs::path&, const fs::path& c) { fs::resize_file(c / "msgs.1.dat", size(c / "msgs.1.dat") - 3); },
       "msgs.1.dat", 1},
      {"missing index", [](const fs::path&, const fs::path& c) { fs::remove(c / "msgs.1.idx"); }, "", 0},
      {"missing subs.dat", [](const fs::path&, const fs::path& c) { fs::remove(c / "subs.dat"); }, "subs.dat", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path run = dir_ / ("case" + std::to_string(n++));
    fs::copy(pristine, run, fs::copy_options::recursive);
    c.damage(run / relRoot, run / rel);
    Proc p(run, {}, {});
    ASSERT_TRUE(p.WaitFor(kStarted) && restReady(p)) << p.err().substr(p.err().size() > 4000 ? p.err().size() - 4000 : 0);
    auto got = peek(q);
    p.Pump(std::chrono::milliseconds(200));
    EXPECT_EQ(got.size(), size_t(kMsgs - c.lost));
    std::set<std::string> seen(got.begin(), got.end());
    EXPECT_EQ(seen.size(), got.size()) << "a message came twice";
    for (auto& b : got) EXPECT_EQ(b.rfind("m-", 0), 0u) << b;
    if (*c.logged) {
      bool named = false;
      std::istringstream in(p.err());
      for (std::string line; std::getline(in, line);)
        named |= line.find(c.logged) != std::string::npos && line.find("\"lvl\":\"ERROR\"") != std::string::npos;
      EXPECT_TRUE(named) << "no error line names " << c.logged << "\n" << p.err().substr(0, 6000);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    fs::remove_all(run);
  }
}

// The store on a small tmpfs of its own (a mount namespace held by a sleeping
// process, so the store outlives torvan): events-store subscribers read, and
// subscribe anew, while the disk is full; torvan is killed with SIGKILL;
// once space is back the next start succeeds and a fresh subscriber gets
// every event that was answered Sent before the disk filled.
TEST_F(StoreFaultsTest, SubscribersReadingOnAFullDiskLeaveAStoreThatStarts) {
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  if (!src) GTEST_SKIP() << "TORVAN_SOURCE_DIR is not set";
  const fs::path root = src;
  std::string missing = torvan::tests::NodeMissing(root / "tests/node", {"@grpc/grpc-js", "@grpc/proto-loader"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::string script = (root / "tests/divo-filestore/es_clients.js").string();
  const std::string proto = (root / "src/protobuf/torvan_go.proto").string();
  auto node = [&](const std::string& args) {
    return Shell("node " + script + " 127.0.0.1:" + std::to_string(grpc_) + " " + proto + " " + args + " 2>&1");
  };

  writeConfig(dir_);
  torvan::testing::TmpfsNamespace tmpfs(dir_, "store", "16m");
  if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here: " << tmpfs.why();
  auto inNs = [&](const std::string& cmd) { return tmpfs.Sh(cmd); };
  auto start = [&] { return tmpfs.Start(Binary()); };
  auto lines = [](const std::string& out, const std::string& tag) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(tag, 0) == 0) v.push_back(l.substr(tag.size()));
    return v;
  };

  auto p = start();
  ASSERT_TRUE(p->WaitFor(kStarted) && restReady(*p)) << p->err();
  auto acked = lines(node("send es 200 e"), "ACK ");
  ASSERT_EQ(acked.size(), 200u);
  // A subscriber that has read them all, so the full spell adds to its file.
  EXPECT_EQ(lines(node("read es early 1500"), "EVT ").size(), 200u);

  inNs("dd if=/dev/zero of=store/filler bs=64k 2>/dev/null; true");
  for (int round = 0; round < 3; ++round) {
    (void)node("send es 20 full" + std::to_string(round));
    // New subscriptions and old ones read during the full spell.
    (void)node("read es full" + std::to_string(round) + " 800");
    (void)node("read es early 800");
  }
  EXPECT_EQ(::kill(p->pid(), 0), 0) << "torvan died on the full disk";
  p->Signal(SIGKILL);
  p->Wait();

  inNs("rm -f store/filler");
  p = start();
  ASSERT_TRUE(p->WaitFor(kStarted) && restReady(*p))
      << p->err().substr(p->err().size() > 4000 ? p->err().size() - 4000 : 0);
  auto got = lines(node("read es after 3000"), "EVT ");
  std::set<std::string> bodies;
  for (auto& l : got) bodies.insert(l.substr(l.find(' ') + 1));
  for (auto& a : acked) EXPECT_TRUE(bodies.count(a)) << a << " lost";
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->err().substr(p->err().size() > 3000 ? p->err().size() - 3000 : 0);
}

}  // namespace
