// Load program: streaming server start on a populated file store and the
// supervisor's channel page.
//
//   bench_divo_recovery [--channels 100] [--msgs 10000] [--durables 1000] [--pending 10]
//                       [--page-channels 10000] [--clients 10000]
//
// 1. Start time (RunServerWithOpts until it returns) on a file store of
//    `channels` channels of `msgs` messages of 128 bytes and `durables`
//    durables with `pending` unacknowledged messages each, for
//    ParallelRecovery 1 and 4, with the index files valid and deleted; and
//    the time from the start until every pending message was redelivered.
// 2. Start time on a store of `clients` recovered clients, each a member of
//    a durable queue group holding one message: all alive (the baseline)
//    beside all gone (each closed at the start).
// 3. The channel page "/streaming/channelsz?limit=100000&subs=1" over
//    `page-channels` channels: latency (median of 20) and size, beside the
//    names-only page and a plain JSON parse of the same text.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/rivu/conn.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/server/server.h"
#include "broker/server/divo/stores/filestore.h"
#include "broker/server/vuzivo/server/monitor.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"

namespace base = torvan::base;
namespace rivu = torvan::broker::client::rivu;
namespace dsrv = torvan::broker::server::divo::server;
namespace stores = torvan::broker::server::divo::stores;
namespace vsrv = torvan::broker::server::vuzivo::server;
namespace pb = torvan::broker::client::divo::pb;
namespace spb = torvan::broker::server::divo::spb;
using namespace std::chrono_literals;

namespace {

double ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Env {
  std::shared_ptr<vsrv::Server> msg;
  std::shared_ptr<torvan::broker::pkg::pipe::Pipe> pipe;
  base::Chan<base::Unit> done = base::MakeChan<base::Unit>(1);
  Env() {
    auto o = std::make_shared<vsrv::Options>();
    o->Host = "127.0.0.1";
    o->Port = vsrv::kRandomPort;
    o->NoSigs = true;
    o->NoLog = true;
    msg = *vsrv::NewServer(o);
    pipe = torvan::broker::pkg::pipe::NewPipe("divo-recovery-bench");
    base::Go([this] {
      msg->StartWithPipe(pipe);
      done.Send(base::Unit{});
    });
    msg->ReadyForConnections(10s);
  }
  ~Env() {
    msg->Shutdown();
    done.RecvUntil(base::DeadlineIn(10s));
  }
  dsrv::Options opts(const std::string& store, const std::string& dir) {
    dsrv::Options o = dsrv::DefaultOptions();
    o.ID = "bench";
    o.StoreType = store;
    o.FilestoreDir = dir;
    o.StoreLimits.MaxChannels = 0;
    o.StoreLimits.MaxMsgs = 0;
    o.StoreLimits.MaxBytes = 0;
    o.StoreLimits.MaxSubscriptions = 0;
    o.RIVUServerURL = "rivu://127.0.0.1:4222";
    o.RIVUClientOpts = {rivu::SetCustomDialer(rivu::PipeDialer(pipe))};
    return o;
  }
  std::shared_ptr<rivu::Conn> connect() {
    rivu::Options o;
    o.Servers = {"rivu://127.0.0.1:4222"};
    o.CustomDialer = rivu::PipeDialer(pipe);
    return *rivu::Connect(o);
  }
};

// A started server; the program ends when the start fails.
dsrv::ServerPtr mustStart(const dsrv::Options& o) {
  auto s = dsrv::RunServerWithOpts(&o, nullptr);
  if (!s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  return *s;
}

// An empty file store in dir, made by one start of the server (so it holds
// the server record), opened again for filling.
stores::FileStorePtr freshStore(Env& env, const std::string& dir) {
  std::filesystem::remove_all(dir);
  {
    auto o = env.opts("FILE", dir);
    mustStart(o)->Shutdown();
  }
  auto fs = *stores::NewFileStore(nullptr, dir);
  (void)fs->Recover();
  return fs;
}

// Messages 1..n of a channel, timestamped from `first` on.
void storeMsgs(const stores::ChannelPtr& ch, const std::string& name, int n, const std::string& data, int64_t first) {
  for (int i = 1; i <= n; i++) {
    auto m = std::make_shared<pb::MsgProto>();
    m->Sequence = i;
    m->Subject = name;
    m->Data = data;
    m->Timestamp = first + i;
    (void)ch->Msgs->Store(m);
  }
}

void populate(Env& env, const std::string& dir, int channels, int msgs, int durables, int pending) {
  auto fs = freshStore(env, dir);
  spb::ClientInfo ci;
  ci.ID = "bench-client";
  ci.HbInbox = "bench.hb";
  (void)fs->AddClient(ci);
  std::string data(128, 'x');
  int64_t old = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    (base::WallClock::now() - 1h).time_since_epoch()).count();
  int perChannel = durables / channels;
  for (int c = 0; c < channels; c++) {
    std::string name = "bench.ch." + std::to_string(c);
    auto ch = *fs->CreateChannel(name);
    storeMsgs(ch, name, msgs, data, old);
    for (int d = 0; d < perChannel; d++) {
      spb::SubState ss;
      ss.ClientID = ci.ID;
      ss.Inbox = "bench.inbox." + std::to_string(c) + "." + std::to_string(d);
      ss.AckInbox = "_INBOX.bench." + std::to_string(c) + "." + std::to_string(d);
      ss.MaxInFlight = 1024;
      ss.AckWaitInSecs = 30;
      ss.DurableName = "dur" + std::to_string(d);
      ss.IsDurable = true;
      ss.LastSent = msgs;
      (void)ch->Subs->CreateSub(ss);
      for (int p = 0; p < pending; p++) (void)ch->Subs->AddSeqPending(ss.ID, msgs - pending + 1 + p);
    }
    (void)ch->Msgs->Flush();
    (void)ch->Subs->Flush();
  }
  (void)fs->Close();
}

void startRun(Env& env, const std::string& dir, int parallel, bool deleteIndexes, int expect) {
  if (deleteIndexes)
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.path().extension() == ".idx") std::filesystem::remove(e.path());
  auto nc = env.connect();
  // The recovered client answers its heartbeat, so it stays and its
  // durables are redelivered to.
  auto hb = *nc->Subscribe("bench.hb", [&](const rivu::MsgPtr& m) { (void)nc->Publish(m->Reply, ""); });
  std::atomic<int> redelivered{0};
  auto sub = *nc->Subscribe("bench.inbox.>", [&](const rivu::MsgPtr& m) {
    pb::MsgProto mp;
    if (!mp.Unmarshal(m->Data) && mp.Redelivered) redelivered++;
  });
  (void)sub->SetPendingLimits(-1, -1);
  (void)nc->Flush();
  auto o = env.opts("FILE", dir);
  o.FileStoreOpts.ParallelRecovery = parallel;
  auto t0 = base::Now();
  auto s = mustStart(o);
  auto started = base::Now() - t0;
  auto dl = base::DeadlineIn(60s);
  while (redelivered.load() < expect && base::Now() < dl) base::SleepFor(1ms);
  auto all = base::Now() - t0;
  std::printf("start  parallel=%d indexes=%-7s  start %8.1f ms   all %d pending redelivered %8.1f ms (%d seen)\n",
              parallel, deleteIndexes ? "deleted" : "valid", ms(started), expect, ms(all), redelivered.load());
  s->Shutdown();
  nc->Close();
}

// A store of `clients` recovered clients, each with one member in a durable
// queue group of one of `channels` channels and one message pending.
void populateClients(Env& env, const std::string& dir, int channels, int clients) {
  auto fs = freshStore(env, dir);
  std::vector<stores::ChannelPtr> chans;
  for (int c = 0; c < channels; c++) {
    std::string name = "bench.q." + std::to_string(c);
    auto ch = *fs->CreateChannel(name);
    storeMsgs(ch, name, clients / channels + 1, "m", 0);
    chans.push_back(ch);
  }
  for (int i = 0; i < clients; i++) {
    spb::ClientInfo ci;
    ci.ID = "bench-client-" + std::to_string(i);
    ci.HbInbox = "bench.hbs." + std::to_string(i);
    (void)fs->AddClient(ci);
    auto& ch = chans[i % channels];
    spb::SubState ss;
    ss.ClientID = ci.ID;
    ss.QGroup = "q:q";
    ss.Inbox = "bench.qinbox." + std::to_string(i);
    ss.AckInbox = "_INBOX.benchq." + std::to_string(i);
    ss.MaxInFlight = 1;
    ss.AckWaitInSecs = 3600;
    ss.IsDurable = true;
    ss.LastSent = i / channels + 1;
    (void)ch->Subs->CreateSub(ss);
    (void)ch->Subs->AddSeqPending(ss.ID, i / channels + 1);
  }
  for (auto& ch : chans) {
    (void)ch->Msgs->Flush();
    (void)ch->Subs->Flush();
  }
  (void)fs->Close();
}

// Start time with every recovered client alive (they answer their first
// heartbeat and stay: the baseline) and with every one gone (closed at the
// start, their members' messages left with their groups).
void clientsRun(Env& env, const std::string& dir, int channels, int clients, bool sync) {
  for (bool alive : {true, false}) {
    populateClients(env, dir, channels, clients);
    auto nc = env.connect();
    rivu::SubPtr hb;
    if (alive) {
      hb = *nc->Subscribe("bench.hbs.*", [&](const rivu::MsgPtr& m) { (void)nc->Publish(m->Reply, ""); });
      (void)hb->SetPendingLimits(-1, -1);
      (void)nc->Flush();
    }
    auto o = env.opts("FILE", dir);
    o.FileStoreOpts.DoSync = sync;
    auto t0 = base::Now();
    auto s = mustStart(o);
    auto started = base::Now() - t0;
    std::printf("start  %d recovered clients, each a queue member holding one message, sync=%d, %s  start %8.1f ms  "
                "(%d clients registered after the start)\n",
                clients, sync, alive ? "all alive (baseline)" : "all gone            ", ms(started),
                s->clients->count());
    s->Shutdown();
    nc->Close();
  }
}

void pageRun(Env& env, int n) {
  auto o = env.opts("MEMORY", "");
  auto no = std::make_shared<vsrv::Options>();
  no->HTTPHost = "127.0.0.1";
  no->HTTPPort = -1;
  no->NoSigs = true;
  no->NoLog = true;
  auto s = *dsrv::RunServerWithOpts(&o, no);
  for (int i = 0; i < n; i++) (void)s->lookupOrCreateChannel("_QUEUES_.q" + std::to_string(i));
  auto mux = s->rivuServer->HTTPHandler();
  auto timeIt = [&](const std::string& target, size_t* size) {
    std::vector<double> t;
    for (int i = 0; i < 20; i++) {
      vsrv::HTTPRequest r;
      r.target = target;
      r.path = target.substr(0, target.find('?'));
      r.query = target.substr(target.find('?') + 1);
      vsrv::HTTPResponse w;
      auto t0 = base::Now();
      mux->ServeHTTP(r, w);
      t.push_back(ms(base::Now() - t0));
      *size = w.body.size();
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  size_t subsSize = 0, namesSize = 0;
  double subs = timeIt("/streaming/channelsz?limit=100000&subs=1", &subsSize);
  double names = timeIt("/streaming/channelsz?limit=100000", &namesSize);
  vsrv::HTTPRequest r;
  r.target = r.path = "/streaming/channelsz";
  r.query = "limit=100000&subs=1";
  vsrv::HTTPResponse w;
  mux->ServeHTTP(r, w);
  std::vector<double> p;
  for (int i = 0; i < 20; i++) {
    auto t0 = base::Now();
    auto j = nlohmann::json::parse(w.body);
    p.push_back(ms(base::Now() - t0));
  }
  std::sort(p.begin(), p.end());
  std::printf("page   %d channels  subs=1: %7.2f ms %8zu bytes   names only: %7.2f ms %8zu bytes   "
              "baseline JSON parse of the subs=1 page: %7.2f ms\n",
              n, subs, subsSize, names, namesSize, p[p.size() / 2]);
  s->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
  int channels = 100, msgs = 10000, durables = 1000, pending = 10, pageChannels = 10000, clients = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--channels") channels = v;
    else if (a == "--msgs") msgs = v;
    else if (a == "--durables") durables = v;
    else if (a == "--pending") pending = v;
    else if (a == "--page-channels") pageChannels = v;
    else if (a == "--clients") clients = v;
  }
  Env env;
  std::string dir = "/tmp/divo-recovery-bench";
  populate(env, dir, channels, msgs, durables, pending);
  int expect = (durables / channels) * channels * pending;
  for (bool del : {false, true})
    for (int par : {1, 4}) {
      if (del) populate(env, dir, channels, msgs, durables, pending);
      startRun(env, dir, par, del, expect);
    }
  // DoSync as the file store's default and as the broker supervisor sets it.
  for (bool sync : {true, false}) clientsRun(env, dir, channels, clients, sync);
  std::filesystem::remove_all(dir);
  pageRun(env, pageChannels);
  return 0;
}
