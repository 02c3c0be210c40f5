// The supervisor's start: status file across starts, store wipes, the
// message server over the pipe with its client token, 405, failures of the
// streaming start (unexpected ones included), Close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/divo/sub.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/options.h"
#include "broker/pkg/pipe/pipe.h"
#include "config/memory_pipe.h"
#include "pkg/entities/errors.h"
#include "services/broker/broker.h"
#include "services/broker/testing.h"

namespace torvan::services::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds to port 0 so that the system picks a free port, reads the choice back with getsockname and
// closes the socket for the server to take over. The result is in host byte order.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listener holding a loopback port for the life of the value.
struct TakenPort {
  int fd = -1, port = 0;
  // The socket stays bound and listening, so a server that is configured with this port cannot
  // open its own listener on it.
  TakenPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

// What one raw TCP client reads after its CONNECT and PING.
std::string RawConnect(int port, const std::string& connect_json) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Limits each read to five seconds, so a server that never answers ends the loop below and does
  // not hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The tests compare with this exact text to show that nothing listens on the port any more, or
  // that nothing ever did.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // PING is sent right behind CONNECT because an accepted CONNECT is not acknowledged when verbose
  // is false. A PONG then proves that the client was let in.
  std::string req = "CONNECT " + connect_json + "\r\nPING\r\n", got;
  (void)!::write(fd, req.data(), req.size());
  char buf[4096];
  // INFO first, then the answer to the CONNECT and PING.
  while (got.find("PONG") == std::string::npos && got.find("-ERR") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that the server closed the connection, a negative value a timeout or an error.
    // Whatever arrived before is still returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real streaming server on the memory store.
base::Result<std::shared_ptr<StreamingControl>> MemoryStreaming(const divo_server::Options& o,
                                                                std::shared_ptr<rivu_server::Options> m) {
  // The options arrive as const, so the store type is changed on a copy. Everything else stays as
  // the service built it.
  divo_server::Options c = o;
  c.StoreType = "MEMORY";
  return RunStreamingServer(c, std::move(m));
}

// A streaming start that ends with the texts handed to it, one per start.
class ScriptedStarter {
 public:
  explicit ScriptedStarter(std::vector<std::string> errors) : errors_(std::move(errors)) {}
  // The returned function keeps a pointer to this object, so the ScriptedStarter must outlive the
  // service that calls it.
  StreamingStarter Starter() {
    return [this](const divo_server::Options& o,
                  std::shared_ptr<rivu_server::Options> m) -> base::Result<std::shared_ptr<StreamingControl>> {
      last_ = o;
      monitoring_ = m;
      ++calls_;
      // Looked up at the moment of the call, which shows whether the service removed the file
      // before it opened the store.
      marker_seen_ = fs::exists(fs::path(o.FilestoreDir) / ".truncate.lck");
      // Calls beyond the end of the script succeed, as does an empty text.
      std::string e = next_ < errors_.size() ? errors_[next_] : "";
      // Advanced before the throw and the returns below, so a failing start uses up its entry too.
      ++next_;
      // "throw" is a reserved word of the script. It raises an exception where other texts return
      // an error, to reach the catch blocks around the start.
      if (e == "throw") throw std::runtime_error("boom");
      if (!e.empty()) return base::Unexpected(base::Error::New(e));
      return std::shared_ptr<StreamingControl>(std::make_shared<Idle>());
    };
  }
  int calls() const { return calls_; }
  bool marker_seen() const { return marker_seen_; }
  const divo_server::Options& last() const { return last_; }
  std::shared_ptr<rivu_server::Options> monitoring() const { return monitoring_; }

 private:
  // A streaming server that does nothing. HandOverLeadership and Shutdown are not overridden, so
  // the bodies of the base class run when the service closes.
  struct Idle : StreamingControl {
    int64_t RaftState() override { return -1; }
    base::Error DeleteChannel(const std::string&) override { return {}; }
    bool HasChannel(const std::string&) override { return false; }
  };
  std::vector<std::string> errors_;
  size_t next_ = 0;
  int calls_ = 0;
  bool marker_seen_ = false;
  divo_server::Options last_;
  std::shared_ptr<rivu_server::Options> monitoring_;
};

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter separates the tests
    // within one process.
    static int n = 0;
    root_ = fs::path("broker-start-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh configuration for one start: its own pipe, token and ports.
  std::shared_ptr<config::Config> Config() {
    auto c = std::make_shared<config::Config>(config::GetDefaultConfig());
    c->Host = "node-a";
    // The service appends the host to this path, so the files of a standalone node lie in
    // store/node-a below the root.
    c->Store.StorePath = (root_ / "store").string();
    c->Broker.Port = FreePort();
    c->Broker.MonitoringPort = FreePort();
    c->Cluster.Port = FreePort();
    return c;
  }
  // Runs one start and Close with the options; the start's error.
  base::Error StartOnce(std::shared_ptr<config::Config> cfg, ServiceOptions o) {
    // Replaces any loggers set by the caller, so that Count sees the lines of every start made
    // through this method.
    o.loggers = log_.Factory();
    auto svc = Service::New(cfg, std::move(o));
    base::Error err = svc->Start(base::Context::Background());
    // Needed after a failed start as well: the message server may already be running when a later
    // step fails, and Close shuts it down and waits for its task.
    svc->Close();
    return err;
  }
  // Valid for standalone starts. In cluster mode the file lies one level deeper, in a directory
  // named after the cluster.
  fs::path StatusFile() const { return root_ / "store" / "node-a" / "last_status.json"; }
  fs::path Marker() const { return root_ / "store" / "node-a" / "marker"; }
  void PutMarker() {
    // A wipe removes the whole store directory, so the path may have to be created again before
    // each start.
    fs::create_directories(Marker().parent_path());
    std::ofstream(Marker()) << "x";
  }
  // The capture belongs to the fixture and keeps growing over all starts of a test. A test that
  // needs the lines of one start has to subtract an earlier count.
  size_t Count(const std::string& text) const { return log_.Grep(text).size(); }

  fs::path root_;
  testing::LogCapture log_;
};

TEST_F(StartTest, FirstStartRunsBothServersOverThePipeWithTheToken) {
  auto cfg = Config();
  ServiceOptions o;
  o.loggers = log_.Factory();
  o.run_streaming = MemoryStreaming;
  auto svc = Service::New(cfg, o);
  // Start returns an error value that tests false on success.
  ASSERT_FALSE(svc->Start(base::Context::Background()));
  EXPECT_TRUE(svc->IsHealthy());
  // A missing status file is logged as an error but does not stop the start, which goes on with an
  // empty status.
  EXPECT_EQ(Count("error loading last_status file"), 1u);
  EXPECT_EQ(Count("server mode set to broker"), 1u);
  EXPECT_EQ(Count("torvan server is standalone, cluster is disabled"), 1u);
  EXPECT_EQ(ReadFile(StatusFile()), R"({"LastError":""})");
  // Masked with all permission bits and compared exactly, so any access for group or others fails
  // the test.
  EXPECT_EQ(fs::status(StatusFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The standalone probe makes it ready at once.
  for (int i = 0; i < 500 && !svc->IsReady(); ++i) base::SleepFor(10ms);
  // The loop above gives the probe at most 500 * 10 ms, which is 5 seconds.
  EXPECT_TRUE(svc->IsReady());
  EXPECT_EQ(svc->BrokerRole(), "standalone");

  // The loopback port refuses a client without the token and takes one with it.
  EXPECT_NE(RawConnect(cfg->Broker.Port, R"({"verbose":false})").find("-ERR 'Authorization Violation'"),
            std::string::npos);
  EXPECT_NE(RawConnect(cfg->Broker.Port, R"({"verbose":false,"auth_token":"wrong"})").find("Authorization Violation"),
            std::string::npos);
  EXPECT_NE(RawConnect(cfg->Broker.Port, R"({"verbose":false,"auth_token":")" + cfg->Broker.ClientToken + R"("})")
                .find("PONG"),
            std::string::npos);
  // A messaging client through the pipe needs it too.
  namespace rivu = torvan::broker::client::rivu;
  auto opts = rivu::GetDefaultOptions();
  // The address is a placeholder, since the custom dialer set below connects through the memory
  // pipe.
  opts.Servers = {"rivu://pipe:1"};
  // With reconnecting off, a refused client gets its failure back from Connect and does not go on
  // trying.
  opts.AllowReconnect = false;
  (void)rivu::SetCustomDialer(rivu::PipeDialer(cfg->Broker.MemoryPipe))(opts);
  EXPECT_FALSE(rivu::Connect(opts)) << "no token";
  opts.Token = cfg->Broker.ClientToken;
  auto nc = rivu::Connect(opts);
  ASSERT_TRUE(nc) << nc.error().Text();
  (*nc)->Close();

  // The token never reaches a log line or a file under the store.
  EXPECT_EQ(Count(cfg->Broker.ClientToken), 0u);
  // The loop has at least one file to look at, because the status file was read from this tree
  // above.
  for (auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file()) EXPECT_EQ(ReadFile(e.path()).find(cfg->Broker.ClientToken), std::string::npos) << e.path();

  svc->Close();
  // Close posts to Stopped before it returns, so a receive that does not wait is enough.
  EXPECT_TRUE(svc->Stopped.TryRecv().ok());
  EXPECT_EQ(Count("transport server shutdown process completed"), 1u);
  EXPECT_FALSE(cfg->Broker.MemoryPipe->Dial("tcp", "x", base::DeadlineIn(1s))) << "the pipe closes with the server";
  EXPECT_EQ(RawConnect(cfg->Broker.Port, "{}"), "connect failed");
}

TEST_F(StartTest, StatusFileAcrossStartsDecidesTheRecoveryWipe) {
  // One row per start, in order, on the same store.
  struct Row {
    std::string fails_with;  // the streaming start's error ("" succeeds)
    bool marker_before;      // a file put in the store before the start
    // Decided by the error saved in the row before, not by the error of the same row.
    bool wiped;              // the file is gone afterwards
    const char* why;
  };
  // The quotes are part of the test: they must survive the status file and come back escaped in
  // the log record.
  const std::string recovered = "streaming state was recovered but cluster log path \"x\" is empty";
  // The status file links the rows. The text saved by the first row wipes the store in the second,
  // and the "EoF" text wipes it in the last. "unexpected EOF" does not, because the comparison
  // respects case.
  std::vector<Row> rows = {
      {recovered, true, false, "first start: nothing to recover from yet"},
      {"", true, true, "a recovery text wipes the store on the next start"},
      {"", true, false, "after a good start the store is left alone"},
      {"unexpected EOF", true, false, "the error itself does not wipe"},
      {"", true, false, "\"EOF\" is not a recovery error"},
      {"file store: EoF while reading clients.dat", true, false, "saved"},
      {"", true, true, "\"EoF\" is"},
  };
  std::vector<std::string> errors;
  for (auto& r : rows) errors.push_back(r.fails_with);
  // One starter serves all rows, so its position in the script carries over from one start to the
  // next.
  ScriptedStarter starter(errors);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (r.marker_before) PutMarker();
    ServiceOptions o;
    o.run_streaming = starter.Starter();
    // Each start gets a fresh configuration with new ports, but the same store path. Only the
    // files on disk connect one start with the next.
    base::Error err = StartOnce(Config(), o);
    EXPECT_EQ(err ? err.Text() : "", r.fails_with) << "start " << i;
    EXPECT_EQ(!fs::exists(Marker()), r.wiped) << "start " << i << ": " << r.why;
    // The last argument turns exceptions off. Text that is not valid JSON then gives a discarded
    // value, and the comparison below fails with the number of the start.
    nlohmann::json saved = nlohmann::json::parse(ReadFile(StatusFile()), nullptr, false);
    EXPECT_EQ(saved, nlohmann::json({{"LastError", r.fails_with}})) << "start " << i;
  }
  // The log line is itself JSON, so a quote in the error appears there as backslash and quote. The
  // literal needs three backslashes for that.
  EXPECT_EQ(Count("last attempt to load ended with error, removing the store to recover, error: "
                  "streaming state was recovered but cluster log path \\\"x\\\" is empty"),
            1u);
  // The two wipes are those of the second and the last row.
  EXPECT_EQ(Count("removing the store to recover"), 2u);
  // A wipe deletes the status file too, but it is loaded before the wipe and written again at the
  // end of the start, so later starts find it.
  EXPECT_EQ(Count("error loading last_status file"), 1u) << "only the very first start has no file";
}

TEST_F(StartTest, CleanStoreWipesOnEveryStart) {
  for (int i = 0; i < 2; ++i) {
    // Put back in each round, so the second start has something to remove as well.
    PutMarker();
    auto cfg = Config();
    cfg->Store.CleanStore = true;
    ScriptedStarter starter({""});
    ServiceOptions o;
    o.run_streaming = starter.Starter();
    EXPECT_FALSE(StartOnce(cfg, o));
    EXPECT_FALSE(fs::exists(Marker())) << i;
    // The status is saved after the store was wiped, so it is there even when every start cleans
    // the store.
    EXPECT_EQ(ReadFile(StatusFile()), R"({"LastError":""})");
  }
}

TEST_F(StartTest, ClusterStoreCheck) {
  // Every cluster start below ends at the scripted streaming server, after
  // the store check has run.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below StorePath/Host
    bool wiped;
  };
  // A node directory is kept if it holds raft.log below the name of the configured cluster, here
  // "east". A log under "other" does not count. A directory that does not exist yet passes as
  // valid, so a first start gives no warning.
  std::vector<Case> cases = {
      {"missing node directory", {}, false},
      {"files but no raft log", {"marker"}, true},
      {"raft log of another cluster", {"marker", "other/raft.log"}, true},
      {"raft log of this cluster", {"marker", "east/raft.log"}, false},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, including the files its start wrote, so each case sees
    // just its own list.
    fs::remove_all(root_);
    for (auto& f : c.files) {
      fs::path p = root_ / "store" / "node-a" / f;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
    }
    auto cfg = Config();
    cfg->Cluster.Enable = true;
    cfg->Cluster.Name = "east";
    cfg->Store.CleanStore = false;
    // Taken before the start because the log still holds the warnings of earlier cases. The
    // difference is the count for this case.
    size_t warned = Count("store dir is corrupted, initializing store dir");
    ServiceOptions o;
    o.ready_timeout = 200ms;
    ScriptedStarter starter({""});
    o.run_streaming = starter.Starter();
    base::Error err = StartOnce(cfg, o);
    EXPECT_EQ(Count("store dir is corrupted, initializing store dir") - warned, c.wiped ? 1u : 0u) << c.name;
    // The first case has no marker whose absence could prove a wipe, so it relies on the count of
    // warnings alone.
    if (!c.files.empty()) EXPECT_EQ(!fs::exists(root_ / "store" / "node-a" / "marker"), c.wiped) << c.name;
    // Cluster mode keeps the status file beside the raft log.
    EXPECT_TRUE(fs::exists(root_ / "store" / "node-a" / "east" / "last_status.json")) << c.name;
    // Running into the short ready limit is accepted, since the store check comes earlier in the
    // start. Any other error is a failure.
    if (err && err.Text() != pkg::entities::ErrServerIsNotReady.Text()) ADD_FAILURE() << c.name << ": " << err.Text();
  }
  EXPECT_GE(Count("torvan server cluster enabled, cluster name: east"), 1u);
}

TEST_F(StartTest, TakenClientPortGives405WithinTheLimit) {
  TakenPort taken;
  auto cfg = Config();
  cfg->Broker.Port = taken.port;
  ScriptedStarter starter({""});
  ServiceOptions o;
  // The server can never become ready on a taken port, so the whole limit is waited out. A short
  // one keeps the test fast.
  o.ready_timeout = 300ms;
  o.run_streaming = starter.Starter();
  base::Error err = StartOnce(cfg, o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(pkg::entities::ErrServerIsNotReady)) << err.Text();
  EXPECT_EQ(err.Text(), "Error 405: server server is not ready");
  // The start returns as soon as the wait for the message server fails, before it reaches the
  // streaming starter.
  EXPECT_EQ(starter.calls(), 0) << "the streaming server is not started";
  EXPECT_EQ(Count("Error listening on port"), 1u);
  EXPECT_EQ(ReadFile(StatusFile()), R"({"LastError":"Error 405: server server is not ready"})");
}

TEST_F(StartTest, FailuresOfTheStreamingStartAreTheStartsError) {
  struct Case {
    std::string script, want;
  };
  // The first row returns an error, which is passed on unchanged. The second throws, and the
  // service turns the exception into an error with a prefix of its own.
  for (const Case& c : std::vector<Case>{{"divo: store cannot be opened", "divo: store cannot be opened"},
                                         {"throw", "recovering from panic, boom"}}) {
    ScriptedStarter starter({c.script});
    ServiceOptions o;
    o.run_streaming = starter.Starter();
    o.loggers = log_.Factory();
    auto svc = Service::New(Config(), o);
    base::Error err = svc->Start(base::Context::Background());
    ASSERT_TRUE(err) << c.script;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_FALSE(svc->IsHealthy());
    // Gives a probe that was started by mistake time to run, as the check below would otherwise
    // pass too early.
    base::SleepFor(50ms);
    EXPECT_FALSE(svc->IsReady()) << "no probe after a failed start";
    EXPECT_EQ(ReadFile(StatusFile()), nlohmann::json({{"LastError", c.want}}).dump());
    svc->Close();
  }
  auto panics = log_.Grep("recovering from panic, boom");
  // Asserted so that the access to the first element below is valid. Only the throwing row writes
  // this line.
  ASSERT_EQ(panics.size(), 1u);
  // ServerLogger is not involved here: the service logs the caught exception at its fatal level,
  // and the record shows it as DPANIC without ending the process.
  EXPECT_NE(panics[0].find("\"lvl\":\"DPANIC\""), std::string::npos) << panics[0];
}

// A cluster node that finds no group to join and has no route up says so,
// with the last route error when a peer refused it; other failures, and a
// join failure with routes up, pass unchanged.
TEST_F(StartTest, AFailedJoinWithoutRoutesSaysSo) {
  // Contains "failed to join Raft group", the text by which the service recognises a failed join.
  const std::string join = "failed to join Raft group east: no leader answered: rivu: timeout";
  for (auto [script, want] : std::vector<std::pair<std::string, std::string>>{
           {join, join + "; no route to another node is up (check Cluster.Routes and that the other nodes listen "
                         "on their Cluster.Port)"},
           {"divo: store cannot be opened", "divo: store cannot be opened"}}) {
    auto cfg = Config();
    // Both rows run in cluster mode without a route up, so the difference between them comes from
    // the error text alone. The hint expected in the first is the one used when no route error was
    // recorded.
    cfg->Cluster.Enable = true;
    cfg->Cluster.Name = "east";
    ScriptedStarter starter({script});
    ServiceOptions o;
    o.run_streaming = starter.Starter();
    base::Error err = StartOnce(cfg, o);
    ASSERT_TRUE(err) << script;
    EXPECT_EQ(err.Text(), want);
  }
}

TEST_F(StartTest, OptionsHandedToTheServers) {
  auto cfg = Config();
  // The marker a truncating opening leaves: every start truncates, so it
  // must not keep the next one from opening the store.
  fs::create_directories(root_ / "store" / "node-a");
  // Opening the temporary stream is enough to create the file, which stays empty.
  std::ofstream(root_ / "store" / "node-a" / ".truncate.lck");
  ScriptedStarter starter({""});
  ServiceOptions o;
  o.run_streaming = starter.Starter();
  o.loggers = log_.Factory();
  auto svc = Service::New(cfg, o);
  ASSERT_FALSE(svc->Start(base::Context::Background()));
  // The second record carries only the client port, no signals and the
  // monitoring port.
  auto m = starter.monitoring();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Port, cfg->Broker.Port);
  EXPECT_TRUE(m->NoSigs);
  EXPECT_EQ(m->HTTPPort, cfg->Broker.MonitoringPort);
  // Host and token stay at their defaults, because the service sets just three fields of this
  // record.
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(m->Authorization, "");
  EXPECT_EQ(starter.last().Token, cfg->Broker.ClientToken);
  EXPECT_TRUE(starter.last().FileStoreOpts.TruncateUnexpectedEOF);
  // The file was created above, so its absence when the starter ran shows that the service removed
  // it first.
  EXPECT_FALSE(starter.marker_seen());
  EXPECT_EQ(svc->RivuOptions->Authorization, cfg->Broker.ClientToken);
  EXPECT_EQ(svc->RivuOptions->Host, "127.0.0.1");
  svc->Close();
}

TEST_F(StartTest, ClusterNamesAreCheckedBeforeAnythingStarts) {
  auto cfg = Config();
  cfg->Cluster.Enable = true;
  // An empty name is refused in cluster mode, which ends the start before the store or a server is
  // touched.
  cfg->Cluster.Name = "";
  ScriptedStarter starter({""});
  ServiceOptions o;
  o.run_streaming = starter.Starter();
  base::Error err = StartOnce(cfg, o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Cluster.Name", 0), 0u) << err.Text();
  EXPECT_EQ(starter.calls(), 0);
  EXPECT_EQ(RawConnect(cfg->Broker.Port, "{}"), "connect failed") << "no message server was started";
}

TEST_F(StartTest, StatisticsFromTheRunningStreamingServer) {
  auto cfg = Config();
  ServiceOptions o;
  o.loggers = log_.Factory();
  o.run_streaming = MemoryStreaming;
  auto svc = Service::New(cfg, o);
  ASSERT_FALSE(svc->Start(base::Context::Background()));
  namespace rivu = torvan::broker::client::rivu;
  namespace divo = torvan::broker::client::divo;
  auto opts = rivu::GetDefaultOptions();
  opts.Servers = {"rivu://pipe:1"};
  opts.Token = cfg->Broker.ClientToken;
  (void)rivu::SetCustomDialer(rivu::PipeDialer(cfg->Broker.MemoryPipe))(opts);
  auto nc = rivu::Connect(opts);
  ASSERT_TRUE(nc) << nc.error().Text();
  // "torvan" must match the identifier that a standalone server is given, and the connection runs
  // over the pipe client made above.
  auto sc = divo::Connect("torvan", "stats-client", {divo::RivuConn(*nc)});
  ASSERT_TRUE(sc) << sc.error().Text();
  // The listings pick channels by prefix and report the rest of the name, so "_QUEUES_.q1" is
  // expected as "q1".
  for (int i = 0; i < 3; ++i) ASSERT_FALSE((*sc)->Publish("_QUEUES_.q1", "abc"));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE((*sc)->Publish("_EVENTS_STORE_.e1", "abcd"));
  // Carries the prefix in the middle of its name, where it must not count.
  ASSERT_FALSE((*sc)->Publish("a_QUEUES_.b", "x"));
  // A queue-group subscriber that has taken nothing yet waits for all three.
  auto sub = (*sc)->QueueSubscribe("_QUEUES_.q1", "workers", [](const divo::MsgPtr&) {},
                                   {divo::StartAtSequence(4)});
  // Three messages were published, so starting at sequence 4 delivers none of them, while the
  // subscriber itself is still counted.
  ASSERT_TRUE(sub) << sub.error().Text();

  auto q = svc->GetQueues(base::Context::Background());
  ASSERT_TRUE(q) << q.error().Text();
  // Asserted before the first element is read, as indexing an empty list would be undefined.
  ASSERT_EQ(q->queues.size(), 1u) << "\"a_QUEUES_.b\" is not a queue";
  EXPECT_EQ(q->queues[0].Name, "q1");
  EXPECT_EQ(q->queues[0].Messages, 3);
  EXPECT_EQ(q->queues[0].FirstSequence, 1);
  EXPECT_EQ(q->queues[0].LastSequence, 3);
  EXPECT_EQ(q->queues[0].Subscribers, 1);
  auto e = svc->GetEventsStores(base::Context::Background());
  ASSERT_TRUE(e) << e.error().Text();
  ASSERT_EQ(e->queues.size(), 1u);
  EXPECT_EQ(e->queues[0].Name, "e1");
  EXPECT_EQ(e->queues[0].Messages, 2);
  // The exact size depends on how the store counts a message, so the test requires no more than a
  // positive number.
  EXPECT_EQ(e->queues[0].Bytes > 0, true);
  (void)(*sc)->Close();
  (*nc)->Close();
  // Closed from the outside in: the streaming client first, then the connection it runs on, then
  // the servers.
  svc->Close();
}

}  // namespace
}  // namespace torvan::services::broker
