#include "broker/server/divo/server/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/go.h"
#include "base/timer.h"
#include "broker/client/divo/divo.h"
#include "broker/client/rivu/conn.h"
#include "broker/client/rivu/msg.h"
#include "broker/pkg/pipe/pipe.h"
#include "broker/server/divo/stores/cryptostore.h"
#include "broker/server/divo/stores/memstore.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/server.h"
#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::server {
namespace {

namespace dc = torvan::broker::client::divo;
namespace vsrv = torvan::broker::server::vuzivo::server;

using testutil::Eventually;
using testutil::MsgServer;

TEST(DivoOptions, DefaultsCloneAndStateTexts) {
  Options d = DefaultOptions();
  EXPECT_EQ(d.ID, "test-cluster");
  EXPECT_EQ(d.StoreType, "MEMORY");
  EXPECT_EQ(d.IOBatchSize, 1024);
  EXPECT_EQ(d.ClientHBInterval, 30s);
  EXPECT_EQ(d.ClientHBTimeout, 10s);
  EXPECT_EQ(d.ClientHBFailCount, 10);
  EXPECT_FALSE(d.HandleSignals);
  EXPECT_EQ(d.StoreLimits.MaxChannels, 100);

  Options c = d.Clone();
  EXPECT_TRUE(c.StoreLimits.PerChannel.empty());

  d.StoreLimits.AddPerChannel("foo", std::make_shared<stores::ChannelLimits>());
  d.StoreLimits.PerChannel["foo"]->MaxMsgs = 10;
  d.Clustering.Peers = {"a", "b"};
  c = d.Clone();
  c.StoreLimits.PerChannel["foo"]->MaxMsgs = 20;
  c.Clustering.Peers.pop_back();
  EXPECT_EQ(d.StoreLimits.PerChannel["foo"]->MaxMsgs, 10);
  EXPECT_EQ(d.Clustering.Peers.size(), 2u);

  EXPECT_EQ(String(State::STANDALONE), "STANDALONE");
  EXPECT_EQ(String(State::CLUSTERED), "CLUSTERED");
  EXPECT_EQ(String(static_cast<State>(6)), "UNKNOW STATE");
}

TEST(DivoStart, RefusalsBeforeAnythingStarts) {
  struct Case {
    bool clustered, partitioning;
    std::string store, err;
  } cases[] = {
      {true, false, "MEMORY", "divo: clustering mode not supported with MEMORY store type"},
      {true, false, "memory", "divo: clustering mode not supported with MEMORY store type"},
      {true, true, "FILE", "divo: channels partitioning in clustering mode is not supported"},
  };
  for (auto& c : cases) {
    Options o = DefaultOptions();
    o.Clustering.Clustered = c.clustered;
    o.Partitioning = c.partitioning;
    o.StoreType = c.store;
    auto s = RunServerWithOpts(&o, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.err);
  }
  Options o = DefaultOptions();
  o.StoreType = "bogus";
  o.RIVUServerURL = "rivu://127.0.0.1:1";
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "unsupported store type: BOGUS");
}

TEST(DivoStart, ServerURLsAndRedaction) {
  struct Case {
    std::string in;
    std::vector<std::string> urls;
    std::string provided, err;
  } cases[] = {
      {"rivu://a:1, rivu://b:2", {"rivu://a:1", "rivu://b:2"}, "", ""},
      {"rivu://u:p@a:1", {"rivu://u:p@a:1"}, "", ""},
      {"tls://host:4222", {"rivu://host:4222"}, "host:4222", ""},
      {"rivu://[::1]:4222", {"rivu://[::1]:4222"}, "[::1]:4222", ""},
      {"host:4222", {}, "", "malformed url: host:4222"},
  };
  for (auto& c : cases) {
    DivoServer s;
    s.opts.RIVUServerURL = c.in;
    auto r = s.buildServerURLs();
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.urls);
    EXPECT_EQ(s.ClientURL(), c.provided);
  }
  EXPECT_EQ(redactURL("rivu://u:p@host:1"), "rivu://[REDACTED]@host:1");
  EXPECT_EQ(redactURL("rivu://host:1"), "rivu://host:1");
  EXPECT_EQ(redactURL("u:p@host:1"), "invalid url");
}

TEST(DivoStart, StartSecondServerFailsShutdownIdempotent) {
  MsgServer ms;
  Options o = ms.StreamingOpts("dup-cluster");
  auto s1 = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s1.has_value()) << s1.error().Text();
  EXPECT_EQ((*s1)->State(), State::STANDALONE);
  EXPECT_EQ((*s1)->ClusterID(), "dup-cluster");
  EXPECT_EQ((*s1)->ClientURL(), "127.0.0.1:4222");

  auto s2 = RunServerWithOpts(&o, nullptr);
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().Text(), "discovered another streaming server with cluster ID \"dup-cluster\"");
  // The first server forgot the probe client and still serves.
  EXPECT_TRUE(Eventually([&] { return (*s1)->clients->count() == 0; }));
  auto nc = ms.Connect();
  auto sc = dc::Connect("dup-cluster", "c1", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  EXPECT_EQ((*s1)->clients->count(), 1);
  EXPECT_FALSE((*sc)->Close());
  EXPECT_EQ((*s1)->clients->count(), 0);

  (*s1)->Shutdown();
  (*s1)->Shutdown();
  EXPECT_EQ((*s1)->State(), State::SHUTDOWN);
  nc->Close();
}

// Sends a raw connect request and decodes the answer.
pb::ConnectResponse rawConnect(const std::shared_ptr<rivu::Conn>& nc, const std::string& cluster,
                               const std::string& id, const std::string& hbInbox, int32_t protocol = 1) {
  pb::ConnectRequest req;
  req.ClientID = id;
  req.HeartbeatInbox = hbInbox;
  req.Protocol = protocol;
  req.PingInterval = 5;
  req.PingMaxOut = 3;
  pb::ConnectResponse resp;
  auto r = nc->Request("_DIVO.discover." + cluster, req.Marshal(), 2s);
  EXPECT_TRUE(r.has_value());
  if (r) EXPECT_FALSE(resp.Unmarshal((*r)->Data));
  return resp;
}

TEST(DivoClients, ConnectTextsDuplicatesAndClose) {
  MsgServer ms;
  Options o = ms.StreamingOpts("cli");
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();

  // Request checks.
  EXPECT_EQ(rawConnect(nc, "cli", "a.b", "_INBOX.x").Error, ErrInvalidClientID.Text());
  EXPECT_EQ(rawConnect(nc, "cli", "", "_INBOX.x").Error, ErrInvalidClientID.Text());
  EXPECT_EQ(rawConnect(nc, "cli", "ok", "").Error, ErrInvalidConnReq.Text());

  // Protocol 0: no ping subject, interval or maximum.
  auto r0 = rawConnect(nc, "cli", "p0", rivu::NewInbox(), 0);
  EXPECT_EQ(r0.Error, "");
  EXPECT_EQ(r0.PubPrefix, "_DIVO.pub.cli");
  EXPECT_EQ(r0.CloseRequests, "_DIVO.close.cli");
  EXPECT_EQ(r0.SubCloseRequests, "_DIVO.subclose.cli");
  EXPECT_EQ(r0.Protocol, 1);
  EXPECT_EQ(r0.PingRequests, "");
  EXPECT_EQ(r0.PingInterval, 0);
  auto r1 = rawConnect(nc, "cli", "p1", rivu::NewInbox(), 1);
  EXPECT_EQ(r1.PingRequests, "_DIVO.discover.cli.pings");
  EXPECT_EQ(r1.PingInterval, 5);
  EXPECT_EQ(r1.PingMaxOut, 3);

  // A live client keeps its ID.
  auto live = dc::Connect("cli", "live", {dc::RivuConn(nc)});
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  auto dup = dc::Connect("cli", "live", {dc::RivuConn(nc)});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), ErrClientIDRegistered.Text());
  EXPECT_TRUE(srv->clients->lookup("live") != nullptr);

  // A silent one ("p0", whose inbox nobody answers) is replaced; a second
  // connect while the probe runs is refused at once.
  std::string hb2 = rivu::NewInbox();
  auto first = base::MakeChan<pb::ConnectResponse>(1);
  base::Go([&] { first.Send(rawConnect(nc, "cli", "p0", hb2)); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard g(srv->cliDupCIDsMu);
    return srv->cliDipCIDsMap.contains("p0");
  }));
  EXPECT_EQ(rawConnect(nc, "cli", "p0", rivu::NewInbox()).Error, ErrClientIDRegistered.Text());
  auto fr = first.RecvUntil(base::DeadlineIn(3s));
  ASSERT_TRUE(fr.ok());
  EXPECT_EQ(fr.value->Error, "");
  EXPECT_EQ(srv->clients->lookup("p0")->info.HbInbox, hb2);

  // Close requests.
  pb::CloseRequest cr;
  cr.ClientID = "nobody";
  auto cresp = nc->Request("_DIVO.close.cli", cr.Marshal(), 2s);
  ASSERT_TRUE(cresp.has_value());
  pb::CloseResponse cres;
  ASSERT_FALSE(cres.Unmarshal((*cresp)->Data));
  EXPECT_EQ(cres.Error, ErrUnknownClient.Text());
  cresp = nc->Request("_DIVO.close.cli", "\xff\xff", 2s);
  ASSERT_TRUE(cresp.has_value());
  ASSERT_FALSE(cres.Unmarshal((*cresp)->Data));
  EXPECT_EQ(cres.Error, ErrInvalidCloseReq.Text());
  EXPECT_FALSE((*live)->Close());
  EXPECT_EQ(srv->clients->lookup("live"), nullptr);

  srv->Shutdown();
  nc->Close();
}

TEST(DivoClients, HeartbeatExpiryClosesSilentClient) {
  MsgServer ms;
  Options o = ms.StreamingOpts("hb");
  o.ClientHBInterval = 20ms;
  o.ClientHBTimeout = 20ms;
  o.ClientHBFailCount = 2;
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto nc = ms.Connect();
  // A streaming client answers its heartbeats and stays.
  auto sc = dc::Connect("hb", "alive", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value());
  // A raw client with a dead inbox goes after its 3rd missed heartbeat.
  EXPECT_EQ(rawConnect(nc, "hb", "silent", rivu::NewInbox()).Error, "");
  EXPECT_TRUE(Eventually([&] { return (*s)->clients->lookup("silent") == nullptr; }));
  base::SleepFor(100ms);
  EXPECT_NE((*s)->clients->lookup("alive"), nullptr);
  (*sc)->Close();
  (*s)->Shutdown();
  nc->Close();
}

TEST(DivoClients, RegistryWaitsAndKnownInvalidTrim) {
  auto st = stores::NewMemoryStore(nullptr);
  ASSERT_TRUE(st.has_value());
  clientStore cs(*st);
  spb::ClientInfo ci;
  ci.ID = "me";
  ci.ConnID = "conn1";
  ASSERT_TRUE(cs.registerClient(ci).has_value());
  EXPECT_EQ(cs.registerClient(ci).error().Text(), ErrClientIDRegistered.Text());
  // A known connection ID is valid whatever client ID comes with it.
  EXPECT_TRUE(cs.isValid("other", "conn1"));
  EXPECT_FALSE(cs.isValid("me", "conn2"));
  EXPECT_TRUE(cs.isValid("me", ""));

  // Waiters (a publish and a subscription of one client) learn of a
  // registration that comes while they wait.
  auto got = base::MakeChan<bool>(2);
  for (int i = 0; i < 2; i++) base::Go([&] { got.Send(cs.isValidWithTimeout("late", "c2", 5s)); });
  base::SleepFor(50ms);
  spb::ClientInfo late;
  late.ID = "late";
  late.ConnID = "c2";
  ASSERT_TRUE(cs.registerClient(late).has_value());
  for (int i = 0; i < 2; i++) {
    auto r = got.RecvUntil(base::DeadlineIn(5s));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r.value);
  }

  for (int i = 0; i < 255; ++i) EXPECT_FALSE(cs.isValidWithTimeout("x" + std::to_string(i), "c", 0ms));
  EXPECT_EQ(cs.knownInvalidCount(), 255u);
  EXPECT_FALSE(cs.isValidWithTimeout("last", "c", 0ms));
  EXPECT_EQ(cs.knownInvalidCount(), 223u);
  // The newest key stays: it is refused at once.
  EXPECT_FALSE(cs.isValidWithTimeout("last", "c", 5s));

  auto [c, err] = cs.unregister("me");
  EXPECT_NE(c, nullptr);
  EXPECT_FALSE(err);
  EXPECT_EQ(cs.unregister("me").first, nullptr);
}


// A message store that notes its flushes in a shared event list.
class FlushNotingMsgStore : public testutil::ForwardingMsgStore {
 public:
  FlushNotingMsgStore(stores::MsgStorePtr in, std::string name, base::Mutex* mu, std::vector<std::string>* events)
      : ForwardingMsgStore(std::move(in)), name_(std::move(name)), mu_(mu), events_(events) {}
  Error Flush() override {
    {
      std::lock_guard g(*mu_);
      events_->push_back("flush " + name_);
    }
    return in_->Flush();
  }

 private:
  std::string name_;
  base::Mutex* mu_;
  std::vector<std::string>* events_;
};

// 3 + 2 publishes gathered into one batch: each channel's messages are
// flushed once, and every acknowledgement goes out after both flushes.
TEST(DivoPublish, OneFlushPerChannelThenAllAcks) {
  MsgServer ms;
  Options o = ms.StreamingOpts("flush");
  o.IOSleepTime = 50000;  // 50 ms to gather the batch
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();
  auto sc = dc::Connect("flush", "flusher", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value());
  ASSERT_FALSE((*sc)->Publish("a", "x"));
  ASSERT_FALSE((*sc)->Publish("b", "x"));
  base::Mutex mu;
  std::vector<std::string> events;
  for (const char* name : {"a", "b"}) {
    auto c = srv->channels->get(name);
    ASSERT_TRUE(c);
    c->store->Msgs = std::make_shared<FlushNotingMsgStore>(c->store->Msgs, name, &mu, &events);
  }
  auto acked = base::MakeChan<base::Unit>(8);
  const char* chans[] = {"a", "b", "a", "b", "a"};
  for (int i = 0; i < 5; ++i) {
    auto g = (*sc)->PublishAsync(chans[i], "m", [&](const std::string&, Error err) {
      EXPECT_FALSE(err);
      {
        std::lock_guard l(mu);
        events.push_back("ack");
      }
      acked.Send(base::Unit{});
    });
    ASSERT_TRUE(g.has_value());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(acked.RecvUntil(base::DeadlineIn(5s)).ok());
  std::lock_guard l(mu);
  std::vector<std::string> want{"flush a", "flush b", "ack", "ack", "ack", "ack", "ack"};
  EXPECT_EQ(events, want);
  (*sc)->Close();
  srv->Shutdown();
  nc->Close();
}

TEST(DivoPublish, BatchSequencesCaseClashAndInvalidRequests) {
  MsgServer ms;
  Options o = ms.StreamingOpts("pub");
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();
  auto sc = dc::Connect("pub", "pubber", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();

  // 3 + 2 asynchronous publishes: every one acknowledged without error, and
  // each channel's sequences follow the publish order.
  base::Mutex mu;
  std::vector<std::string> errs;
  auto acked = base::MakeChan<base::Unit>(8);
  const char* chans[] = {"a", "b", "a", "b", "a"};
  for (int i = 0; i < 5; ++i) {
    auto g = (*sc)->PublishAsync(chans[i], "m" + std::to_string(i), [&](const std::string&, Error err) {
      {
        std::lock_guard l(mu);
        if (err) errs.push_back(err.Text());
      }
      acked.Send(base::Unit{});
    });
    ASSERT_TRUE(g.has_value());
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(acked.RecvUntil(base::DeadlineIn(5s)).ok());
  EXPECT_TRUE(errs.empty());
  auto a = srv->channels->get("a");
  ASSERT_NE(a, nullptr);
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto m = a->store->Msgs->Lookup(seq);
    ASSERT_TRUE(m.has_value() && *m);
    EXPECT_EQ((*m)->Data, "m" + std::to_string((seq - 1) * 2));
  }
  EXPECT_EQ(srv->channels->get("b")->store->Msgs->State()->count, 2);
  auto st = srv->channels->msgsState("");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->count, 5);
  EXPECT_EQ(srv->channels->msgsState("zz").error().Text(), "channel \"zz\" not found");
  EXPECT_EQ(srv->stats.inMsgs.load(), 5);

  // A name that differs only by case is refused and the error names both.
  Error err = (*sc)->Publish("A", "x");
  EXPECT_EQ(err.Text(), "rejecting channel \"A\" because channel \"a\" alreay exists (different cases not allowed)");
  EXPECT_FALSE(srv->HasChannel("A"));

  // Requests the server refuses.
  struct Case {
    std::string client, subject, guid;
  } bad[] = {{"pubber", "a.*", "g1"}, {"pubber", "a..b", "g2"}, {"pubber", "a", ""}, {"stranger", "a", "g3"}};
  for (auto& c : bad) {
    pb::PubMsg pm;
    pm.ClientID = c.client;
    pm.Subject = c.subject;
    pm.Guid = c.guid;
    pm.Data = "x";
    auto r = nc->Request("_DIVO.pub.pub." + c.subject, pm.Marshal(), 2s);
    ASSERT_TRUE(r.has_value()) << c.subject;
    pb::PubAck pa;
    ASSERT_FALSE(pa.Unmarshal((*r)->Data));
    EXPECT_EQ(pa.Error, ErrInvalidPubReq.Text()) << c.subject << " " << c.client;
    EXPECT_EQ(pa.Guid, c.guid);
  }
  EXPECT_EQ(a->nextSequence, 4u);

  // A ping from a connection the server does not know.
  pb::Ping ping;
  ping.ConnID = "nope";
  auto pr = nc->Request("_DIVO.discover.pub.pings", ping.Marshal(), 2s);
  ASSERT_TRUE(pr.has_value());
  pb::PingResponse presp;
  ASSERT_FALSE(presp.Unmarshal((*pr)->Data));
  EXPECT_EQ(presp.Error, "client has been replaced or is no longer registered");

  (*sc)->Close();
  srv->Shutdown();
  nc->Close();
}

TEST(DivoChannels, InactivityAndForcedDeletion) {
  MsgServer ms;
  Options o = ms.StreamingOpts("del");
  auto lim = std::make_shared<stores::ChannelLimits>();
  lim->MaxInactivity = 150ms;
  o.StoreLimits.AddPerChannel("idle", lim);
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();
  auto sc = dc::Connect("del", "d", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value());

  ASSERT_FALSE((*sc)->Publish("idle", "x"));
  ASSERT_FALSE((*sc)->Publish("kept", "x"));
  EXPECT_TRUE(srv->HasChannel("idle"));
  // Deleted once idle for its limit; the channel without a limit stays.
  EXPECT_TRUE(Eventually([&] { return !srv->HasChannel("idle"); }));
  EXPECT_TRUE(srv->HasChannel("kept"));

  EXPECT_EQ(srv->DeleteChannel("nothere").Text(), "channel not found");
  // A forced deletion of a channel without an inactivity limit: it goes
  // once it has been idle for 1 s.
  EXPECT_FALSE(srv->DeleteChannel("kept"));
  EXPECT_TRUE(srv->HasChannel("kept"));
  EXPECT_TRUE(Eventually([&] { return !srv->HasChannel("kept"); }, 5s));
  // A new channel of that name starts from sequence 1 again.
  ASSERT_FALSE((*sc)->Publish("kept", "y"));
  EXPECT_EQ(srv->channels->get("kept")->nextSequence, 2u);

  (*sc)->Close();
  srv->Shutdown();
  nc->Close();
}


TEST(DivoSubs, StartSequenceTable) {
  MsgServer ms;
  Options o = ms.StreamingOpts("start");
  o.Debug = true;
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();
  auto sc = dc::Connect("start", "st", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE((*sc)->Publish("full", "m"));
  auto full = srv->channels->get("full");
  auto emptyCh = srv->channels->createChannel(srv.get(), "nothing");
  ASSERT_TRUE(emptyCh.has_value());
  using SP = pb::StartPosition;
  struct Case {
    ChannelPtr c;
    SP pos;
    uint64_t seq;
    int64_t delta;
    uint64_t lastSent;
    std::string text;
  } cases[] = {
      {full, SP::NewOnly, 0, 0, 5, "new-only, seq=6"},
      {full, SP::LastReceived, 0, 0, 4, "last message, seq=5"},
      {*emptyCh, SP::LastReceived, 0, 0, 0, "last message, seq=1"},
      {full, SP::SequenceStart, 0, 0, 0, "from sequence, asked_seq=0 actual_seq=1"},
      {full, SP::SequenceStart, 3, 0, 2, "from sequence, asked_seq=3 actual_seq=3"},
      {full, SP::SequenceStart, 99, 0, 5, "from sequence, asked_seq=99 actual_seq=6"},
      {full, SP::First, 0, 0, 0, "from beginning, seq=1"},
      {*emptyCh, SP::First, 0, 0, 0, "from beginning, seq=1"},
      {full, static_cast<SP>(9), 0, 0, 0, ""},
  };
  for (auto& c : cases) {
    pb::SubscriptionRequest sr;
    sr.StartPosition = c.pos;
    sr.StartSequence = c.seq;
    sr.StartTimeDelta = c.delta;
    auto r = srv->setSubStartSequence(c.c, sr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lastSent, c.lastSent) << c.text;
    EXPECT_EQ(r->text, c.text);
  }
  // Time delta: an hour back covers every message; none newer than now.
  pb::SubscriptionRequest sr;
  sr.StartPosition = SP::TimeDeltaStart;
  sr.StartTimeDelta = int64_t(3600) * 1000000000;
  EXPECT_EQ(srv->setSubStartSequence(full, sr)->lastSent, 0u);
  (*sc)->Close();
  srv->Shutdown();
  nc->Close();
}

// With a key, payloads are sealed in the store and opened for subscribers;
// the key bytes of the options are wiped once the wrapper holds their hash.
TEST(DivoStart, EncryptedStore) {
  {
    Options o = DefaultOptions();
    o.Encrypt = true;
    o.EncryptionCipher = "DES";
    o.EncryptionKey = std::make_shared<std::string>("k");
    o.RIVUServerURL = "rivu://127.0.0.1:1";
    auto s = RunServerWithOpts(&o, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "encryption cipher not supported");
    o.EncryptionCipher = "";
    o.EncryptionKey = nullptr;
    unsetenv(stores::CryptoKeyEnv);
    s = RunServerWithOpts(&o, nullptr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "encryption key required");
  }
  MsgServer ms;
  Options o = ms.StreamingOpts("crypt");
  o.EncryptionCipher = "chacha";
  o.EncryptionKey = std::make_shared<std::string>("top-secret");
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  EXPECT_EQ(*o.EncryptionKey, "xxxxxxxxxx");
  auto nc = ms.Connect();
  auto sc = dc::Connect("crypt", "cr", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc.has_value());
  ASSERT_FALSE((*sc)->Publish("a", "clear payload"));
  auto got = base::MakeChan<std::string>(1);
  auto sub = (*sc)->Subscribe("a", [&](const std::shared_ptr<dc::Msg>& m) { got.TrySend(m->Data); },
                              {dc::DeliverAllAvailable()});
  ASSERT_TRUE(sub) << sub.error().Text();
  auto r = got.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "clear payload");
  auto c = srv->channels->get("a");
  ASSERT_TRUE(c);
  auto cms = std::dynamic_pointer_cast<stores::CryptoMsgStore>(c->store->Msgs);
  ASSERT_TRUE(cms);
  auto stored = cms->Inner()->Lookup(1);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Data.size(), 13u + 29u);
  EXPECT_EQ((*stored)->Data[0], stores::CryptoCodeChaChaPoly);
  (*sc)->Close();
  srv->Shutdown();
  nc->Close();
}

// The SQL store behind the server: published messages reach the table and
// come back after a restart.
TEST(DivoStart, SQLStoreKeepsMessagesAcrossRestart) {
  auto& db = stores::sqltest::Servers::Get("sqlite3");
  if (!db.skip.empty()) GTEST_SKIP() << db.skip;
  db.Reset();
  MsgServer ms;
  for (int run = 0; run < 2; run++) {
    Options o = ms.StreamingOpts("sqlsrv");
    o.StoreType = "sql";
    o.SQLStoreOpts.Driver = "sqlite3";
    o.SQLStoreOpts.Source = db.source;
    auto s = RunServerWithOpts(&o, nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    auto srv = *s;
    auto nc = ms.Connect();
    auto sc = dc::Connect("sqlsrv", "c" + std::to_string(run), {dc::RivuConn(nc)});
    ASSERT_TRUE(sc.has_value());
    ASSERT_FALSE((*sc)->Publish("a", "run" + std::to_string(run)));
    auto got = base::MakeChan<std::string>(4);
    auto sub = (*sc)->Subscribe("a", [&](const std::shared_ptr<dc::Msg>& m) { got.TrySend(m->Data); },
                                {dc::DeliverAllAvailable()});
    ASSERT_TRUE(sub) << sub.error().Text();
    for (int i = 0; i <= run; i++) {
      auto r = got.RecvUntil(base::DeadlineIn(5s));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r.value, "run" + std::to_string(i));
    }
    (*sc)->Close();
    srv->Shutdown();
    nc->Close();
  }
  EXPECT_EQ(db.Client("SELECT COUNT(*) FROM Messages;"), "2\n");
  EXPECT_EQ(db.Client("SELECT id FROM ServerInfo;"), "sqlsrv\n");
}


// The activation time's binary form: what decodes, what is refused, and the
// order of instants.
TEST(DivoFT, ActivationTimeFormAndIntervals) {
  ftTime t = toFTTime(base::WallTime(std::chrono::seconds(946684800) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(t.sec, 946684800 + 62135596800);
  std::string b = encodeFTTime(t);
  ASSERT_EQ(b.size(), 15u);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b.substr(9, 4), std::string("\0\0\0\5", 4));
  EXPECT_EQ(b.substr(13), "\xff\xff");
  std::string v2 = b;
  v2[0] = 2;
  v2 += '\x1e';
  struct Case {
    std::string data, err;
  } cases[] = {
      {b, ""},
      {v2, ""},  // a zone with seconds does not move the instant
      {"", "activation time: no data"},
      {std::string(1, '\3') + b.substr(1), "activation time: unsupported version"},
      {b.substr(0, 14), "activation time: invalid length"},
      {b + "x", "activation time: invalid length"},
      {v2.substr(0, 15), "activation time: invalid length"},
  };
  for (auto& c : cases) {
    auto r = decodeFTTime(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, t);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_LT(t, toFTTime(base::WallTime(std::chrono::seconds(946684801))));
  EXPECT_LT(toFTTime(base::WallTime(std::chrono::seconds(946684800))), t);

  bool below = false, above = false;
  for (int i = 0; i < 1000; i++) {
    base::Duration d = ftGetRandomInterval(1s);
    EXPECT_GT(d, 900ms);
    EXPECT_LT(d, 1100ms);
    below |= d < 1s;
    above |= d > 1s;
  }
  EXPECT_TRUE(below && above);
}

TEST(DivoFT, SetupRefusals) {
  MsgServer ms;
  Options o = ms.StreamingOpts("ftref");
  o.FTGroupName = "g";
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ft: only FILE or SQL stores supported in FT mode");

  char tmpl[] = "/tmp/divo-ft-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  o.StoreType = "FILE";
  o.FilestoreDir = tmpl;
  ftHBMissedIntervalSetting = 1050ms;
  s = RunServerWithOpts(&o, nullptr);
  ftHBMissedIntervalSetting = 1250ms;
  std::filesystem::remove_all(tmpl);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "ft: the missed heartbeat interval needs to be at least 10% of the heartbeat interval "
            "(hb=1s missed hb=1.05s");
}

// Two servers of one group on one SQL database: the lock row makes one
// active; the other takes over when it stops and serves what it stored.
TEST(DivoFT, SQLStandbyTakesOverTheLockRow) {
  auto& db = stores::sqltest::Servers::Get("postgres");
  if (!db.skip.empty()) GTEST_SKIP() << db.skip;
  db.Reset();
  MsgServer ms;
  auto start = [&] {
    Options o = ms.StreamingOpts("ftsql");
    o.StoreType = "SQL";
    o.FTGroupName = "g";
    o.SQLStoreOpts.Driver = "postgres";
    o.SQLStoreOpts.Source = db.source;
    auto s = RunServerWithOpts(&o, nullptr);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  };
  auto a = start();
  ASSERT_TRUE(a);
  ASSERT_TRUE(Eventually([&] { return a->State() == State::FT_ACTIVE; }, 15s));
  auto b = start();
  ASSERT_TRUE(b);
  auto nc = ms.Connect();
  auto sc = dc::Connect("ftsql", "c1", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc) << sc.error().Text();
  ASSERT_FALSE((*sc)->Publish("a", "kept"));
  (*sc)->Close();
  base::SleepFor(3s);  // heartbeats keep the standby from the lock
  EXPECT_EQ(b->State(), State::FT_STANDBY);

  a->Shutdown();
  ASSERT_TRUE(Eventually([&] { return b->State() == State::FT_ACTIVE; }, 20s)) << String(b->State());
  auto sc2 = dc::Connect("ftsql", "c2", {dc::RivuConn(nc)});
  ASSERT_TRUE(sc2) << sc2.error().Text();
  auto got = base::MakeChan<std::string>(4);
  auto sub = (*sc2)->Subscribe("a", [&](const std::shared_ptr<dc::Msg>& m) { got.TrySend(m->Data); },
                               {dc::DeliverAllAvailable()});
  ASSERT_TRUE(sub) << sub.error().Text();
  auto r = got.RecvUntil(base::DeadlineIn(10s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "kept");
  (*sc2)->Close();
  b->Shutdown();
  nc->Close();
}


// Without a message-server URL the server starts one of its own on the
// loopback address; a random port is handed back to the caller.
TEST(DivoOwnServer, StartsAMessageServerClientsReach) {
  Options o = DefaultOptions();
  o.ID = "own";
  auto no = std::make_shared<vsrv::Options>();
  no->Host = "127.0.0.1";
  no->Port = vsrv::kRandomPort;
  no->NoSigs = true;
  no->NoLog = true;
  auto s = RunServerWithOpts(&o, no);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_GT(no->Port, 0);
  EXPECT_EQ((*s)->ClientURL(), (*s)->rivuServer->ClientURL());
  rivu::Options ro = rivu::GetDefaultOptions();
  ro.Servers = {"rivu://127.0.0.1:" + std::to_string(no->Port)};
  auto nc = rivu::Connect(ro);
  ASSERT_TRUE(nc) << nc.error().Text();
  auto sc = dc::Connect("own", "c1", {dc::RivuConn(*nc)});
  ASSERT_TRUE(sc) << sc.error().Text();
  EXPECT_FALSE((*sc)->Publish("a", "x"));
  (*sc)->Close();
  (*nc)->Close();
  (*s)->Shutdown();
}

TEST(DivoOwnServer, ClusterOptionTexts) {
  struct Case {
    std::string listen, routes, err;
  } cases[] = {
      {"", "rivu://127.0.0.1:1", "solicited routes require cluster capabilities, e.g. --cluster"},
      {"rivu://ruser@127.0.0.1:6222", "", "expected cluster password to be set"},
      {"rivu://ruser:secret@127.0.0.1:port", "", "invalid cluster listen string \"rivu://[REDACTED]@127.0.0.1:port\""},
      {"rivu://ruser:secret@127.0.0.1", "", "address 127.0.0.1: missing port in address"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.listen + c.routes);
    Options o = DefaultOptions();
    o.ID = "ownc";
    auto no = std::make_shared<vsrv::Options>();
    no->Host = "127.0.0.1";
    no->Port = vsrv::kRandomPort;
    no->NoSigs = true;
    no->Cluster.ListenStr = c.listen;
    no->RoutesStr = c.routes;
    auto s = RunServerWithOpts(&o, no);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(s.error().Text().find("secret"), std::string::npos);
  }
  // A listen string with user and password sets the cluster's credentials.
  DivoServer d;
  d.rivuOpts = std::make_shared<vsrv::Options>();
  d.rivuOpts->Cluster.ListenStr = "rivu://ruser:pw@127.0.0.1:6222";
  d.rivuOpts->RoutesStr = "rivu://127.0.0.1:6223";
  ASSERT_FALSE(d.configureClusterOpts());
  EXPECT_EQ(d.rivuOpts->Cluster.Host, "127.0.0.1");
  EXPECT_EQ(d.rivuOpts->Cluster.Port, 6222);
  EXPECT_EQ(d.rivuOpts->Cluster.Username, "ruser");
  EXPECT_EQ(d.rivuOpts->Cluster.Password, "pw");
  EXPECT_EQ(d.rivuOpts->Routes.size(), 1u);
}


// A partitioned server and a peer played by the test on _DIVO.part.<id>,
// answering every channel list with `conflict` (empty: none).
struct PartitionPeer {
  explicit PartitionPeer(MsgServer& ms, std::string conflict) : nc(ms.Connect()) {
    auto s = nc->Subscribe("_DIVO.part.parts", [this, conflict](const rivu::MsgPtr& m) {
      spb::CtrlMsg req;
      if (req.Unmarshal(m->Data)) return;
      lists.TrySend(req.ServerID);
      spb::CtrlMsg resp;
      resp.MsgType = spb::CtrlMsg_Type::Partitioning;
      resp.ServerID = "peer";
      resp.Data = conflict;
      (void)nc->Publish(m->Reply, resp.Marshal());
    });
    EXPECT_TRUE(s);
    EXPECT_FALSE(nc->Flush());
  }
  ~PartitionPeer() { nc->Close(); }
  std::shared_ptr<rivu::Conn> nc;
  base::Chan<std::string> lists = base::MakeChan<std::string>(16);
};

ServerPtr startPartitioned(MsgServer& ms) {
  Options o = ms.StreamingOpts("parts");
  o.Partitioning = true;
  o.StoreLimits.AddPerChannel("foo.*", std::make_shared<stores::ChannelLimits>());
  auto s = RunServerWithOpts(&o, nullptr);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : nullptr;
}

// New message servers on the network: the server sends its list again
// after a short delay and goes on when nobody objects.
TEST(DivoPartitions, TopologyChangeChecksAgain) {
  MsgServer ms;
  Options none = ms.StreamingOpts("parts");
  none.Partitioning = true;
  auto refused = RunServerWithOpts(&none, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "divo: no configured channel");

  auto srv = startPartitioned(ms);
  ASSERT_TRUE(srv);
  PartitionPeer peer(ms, "");
  auto pc = srv->partitions->nc;
  auto t0 = base::Now();
  pc->DiscoveredServersHandler()(pc.get());
  EXPECT_GE(base::Now() - t0, 1500ms);  // the delay, then 1 s for answers after the peer's
  auto got = peer.lists.TryRecv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, srv->serverID);
  srv->Shutdown();
  // After shutdown a late topology change does nothing.
  t0 = base::Now();
  pc->DiscoveredServersHandler()(pc.get());
  EXPECT_LT(base::Now() - t0, 400ms);
}

TEST(DivoPartitionsDeathTest, ConflictAfterTopologyChangeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MsgServer ms;
        auto srv = startPartitioned(ms);
        PartitionPeer peer(ms, "foo.bar");
        if (srv) srv->partitions->nc->DiscoveredServersHandler()(srv->partitions->nc.get());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), "channel \"foo.bar\" causes conflict with channels on server \"peer\"");
}


// Publishers, client connects and closes, forced deletions and heartbeats
// all at once.
TEST(DivoConcurrency, PublishersClosesAndDeletesAtOnce) {
  MsgServer ms;
  Options o = ms.StreamingOpts("conc");
  o.ClientHBInterval = 10ms;
  o.ClientHBTimeout = 50ms;
  auto s = RunServerWithOpts(&o, nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto srv = *s;
  auto nc = ms.Connect();
  base::WaitGroup wg;
  std::atomic<int> acked{0};
  for (int p = 0; p < 4; ++p) {
    wg.Add(1);
    base::Go([&, p] {
      for (int round = 0; round < 3; ++round) {
        auto sc = dc::Connect("conc", "p" + std::to_string(p), {dc::RivuConn(nc)});
        if (!sc) continue;
        for (int i = 0; i < 50; ++i)
          if (!(*sc)->Publish("ch" + std::to_string(i % 3), "data")) acked.fetch_add(1);
        (*sc)->Close();
      }
      wg.Done();
    });
  }
  wg.Add(1);
  base::Go([&] {
    for (int i = 0; i < 5; ++i) {
      (void)srv->DeleteChannel("ch1");
      (void)srv->numSubs();
      (void)srv->channels->msgsState("");
      base::SleepFor(5ms);
    }
    wg.Done();
  });
  ASSERT_TRUE(wg.WaitUntil(base::DeadlineIn(30s)));
  EXPECT_GT(acked.load(), 0);
  EXPECT_EQ(srv->clients->count(), 0);
  srv->Shutdown();
  nc->Close();
}

}  // namespace
}  // namespace torvan::broker::server::divo::server
