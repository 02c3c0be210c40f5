// Exact protocol bytes of publishing, subscribing and requests, seen by a
// fake server that announces headers (our own server does not).
#include <gtest/gtest.h>

#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/ws.h"
#include "broker/pkg/nuid/nuid.h"

#include <random>
#include "rivu_test_util.h"

namespace torvan::broker::client::rivu {

// Reads the request table of a connection.
class ConnTestPeer {
 public:
  // The response mux is built lazily, so `resp` is null until the connection makes its first
  // request or reply inbox; that counts as no entries. The shared lock is needed because other
  // threads of the connection may change the table meanwhile.
  static size_t RespEntries(Conn& c) {
    std::shared_lock l(c.mu);
    return c.resp ? c.resp->waiting.size() : 0;
  }
  // Returns a copy made under the lock, so the caller can compare it later without holding `mu`.
  // It is empty before the mux exists, so read it after the first request is seen on the wire or
  // after NewRespInbox.
  static std::string RespPrefix(Conn& c) {
    std::shared_lock l(c.mu);
    return c.resp ? c.resp->prefix : std::string();
  }
};

namespace {

using namespace rivutest;
using base::Error;

// An Error tests true when it is set, so ASSERT_FALSE on a publishing call means that it
// succeeded; for results such as `nc` it is the other way round.
TEST(FakeServer, PublishWireForms) {
  FakeServer fs(FakeInfo());
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  ASSERT_FALSE(nc->Publish("foo", "hello"));
  ASSERT_FALSE(nc->PublishRequest("foo", "bar", "hello"));
  ASSERT_FALSE(nc->Publish("foo", ""));
  auto m = std::make_shared<Msg>();
  m->Subject = "foo";
  m->Header.Add("A", "b");
  m->Data = "hello";
  ASSERT_FALSE(nc->PublishMsg(m));
  ASSERT_FALSE(nc->Publish("a..b", "x"));  // empty tokens are the server's to judge
  ASSERT_FALSE(nc->Flush());
  // Index 0 holds an operation recorded before the test's own, so the first publication is at 1.
  // The PINGs that Flush sends do not shift these indexes.
  auto ops = fs.OpsFrom(1, 5);
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0], "PUB foo 5\r\nhello\r\n");
  EXPECT_EQ(ops[1], "PUB foo bar 5\r\nhello\r\n");
  EXPECT_EQ(ops[2], "PUB foo 0\r\n\r\n");
  // HPUB gives the header size, then the total. The block is the version line (10 bytes with its
  // line end), "A: b" (6) and the blank line (2), which makes 18; with the 5 bytes of "hello" the
  // total is 23.
  EXPECT_EQ(ops[3], "HPUB foo 18 23\r\nRIVU/1.0\r\nA: b\r\n\r\nhello\r\n");
  EXPECT_EQ(ops[4], "PUB a..b 1\r\nx\r\n");
  auto st = nc->Stats();
  EXPECT_EQ(st.OutMsgs, 5u);
  // Bytes are counted as header block plus payload, without the PUB line or the closing line end:
  // the header message adds 23, the empty one 0, and the sum is 34.
  EXPECT_EQ(st.OutBytes, 5u + 5 + 0 + 23 + 1);
  nc->Close();
}

TEST(FakeServer, RefusedPublicationsWriteNothing) {
  FakeServer fs(FakeInfo(true, 1024));
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  std::string max(1024, 'm');
  // Blanks and line ends separate the fields and lines of the protocol, so letting one through in
  // a subject or reply would change what the server parses: "foo\r\nPUB evil 1" would end the line
  // early and start a second operation.
  struct Case {
    std::string subject, reply, data;
    Error want;
  } cases[] = {
      {"", "", "x", ErrBadSubject},
      {"foo bar", "", "x", ErrBadSubject},
      {"foo\tbar", "", "x", ErrBadSubject},
      {"foo\r\nPUB evil 1", "", "x", ErrBadSubject},
      {"foo", "r eply", "x", ErrBadSubject},
      {"foo", "r\n", "x", ErrBadSubject},
      {"foo", "", max + "!", ErrMaxPayload},
  };
  for (const auto& c : cases) EXPECT_EQ(nc->PublishRequest(c.subject, c.reply, c.data), c.want) << c.subject;
  auto m = std::make_shared<Msg>();
  m->Subject = "foo";
  m->Header.Add("K", "v");
  // The 1009 bytes of data would fit in 1024 by themselves; the refusal shows that the header
  // block counts towards the maximum payload too.
  m->Data = std::string(1024 - 15, 'h');  // 16-byte block: one over
  EXPECT_EQ(nc->PublishMsg(m), ErrMaxPayload);
  EXPECT_EQ(nc->PublishMsg(nullptr), ErrInvalidMsg);
  ASSERT_FALSE(nc->Publish("ok", max));  // exactly the maximum passes
  ASSERT_FALSE(nc->Flush());
  // The first operation after index 0 must be the "ok" publication. Had a refused one written even
  // part of its line, it would stand here instead.
  auto ops = fs.OpsFrom(1, 1);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(ops[0].starts_with("PUB ok 1024\r\n"));
  EXPECT_EQ(nc->Stats().OutMsgs, 1u);
  nc->Close();
  EXPECT_EQ(nc->Publish("foo", "x"), ErrConnectionClosed);
}

TEST(FakeServer, HeadersRefusedWithoutServerSupport) {
  FakeServer fs(FakeInfo(false));
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  auto m = std::make_shared<Msg>();
  m->Subject = "foo";
  m->Header.Add("A", "b");
  EXPECT_EQ(nc->PublishMsg(m), ErrHeadersNotSupported);
  // The same message is sent again with its fields cleared, so the header alone decides between
  // the refusal and the plain PUB.
  m->Header = {};
  EXPECT_FALSE(nc->PublishMsg(m));  // no header fields: a plain PUB
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(fs.OpsFrom(1, 1).at(0), "PUB foo 0\r\n\r\n");
  nc->Close();
}

TEST(FakeServer, SubscribeAndUnsubscribeLines) {
  FakeServer fs(FakeInfo());
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  struct Bad {
    std::string subject, queue;
    Error want;
  } bad[] = {
      {"", "", ErrBadSubject},      {".foo", "", ErrBadSubject},  {"foo.", "", ErrBadSubject},
      {"a..b", "", ErrBadSubject},  {"a b", "", ErrBadSubject},   {"foo", "q q", ErrBadQueueName},
      {"foo", "q\n", ErrBadQueueName},
  };
  // The refusals must also use up no subscription ID: the first good subscription below still gets
  // 1.
  for (const auto& b : bad) EXPECT_EQ(nc->QueueSubscribeSync(b.subject, b.queue).error(), b.want) << b.subject;
  std::vector<SubPtr> subs;
  for (const char* s : {"foo", "foo.*", "foo.>"}) {
    auto r = nc->SubscribeSync(s);
    ASSERT_TRUE(r) << s;
    subs.push_back(*r);
  }
  auto q = nc->QueueSubscribe("bar", "workers", [](const MsgPtr&) {});
  ASSERT_TRUE(q);
  // A null callback is refused before an ID is taken, which is why "s5" gets 5 right after the
  // queue subscription's 4.
  EXPECT_EQ(nc->Subscribe("x", nullptr).error(), ErrBadSubscription);
  auto s5 = nc->SubscribeSync("s5");
  auto s6 = nc->SubscribeSync("s6");
  auto s7 = nc->SubscribeSync("s7");
  ASSERT_TRUE(s5 && s6 && s7);
  EXPECT_EQ((*s7)->Sid(), 7);
  ASSERT_FALSE((*s5)->Unsubscribe());
  // The first call already removed the subscription, so a repeat is an error and writes no second
  // UNSUB; the list below ends with a single one.
  EXPECT_EQ((*s5)->Unsubscribe(), ErrBadSubscription);
  ASSERT_FALSE(nc->Flush());
  auto ops = fs.OpsFrom(1, 8);
  // The queue name has a field of its own between two spaces. Without a queue the field is empty
  // and both spaces stay, as in "SUB foo  1"; likewise UNSUB without a limit keeps the space after
  // the ID.
  std::vector<std::string> want = {"SUB foo  1\r\n",         "SUB foo.*  2\r\n", "SUB foo.>  3\r\n",
                                   "SUB bar workers 4\r\n", "SUB s5  5\r\n",    "SUB s6  6\r\n",
                                   "SUB s7  7\r\n",         "UNSUB 5 \r\n"};
  EXPECT_EQ(ops, want);

  // AutoUnsubscribe with 3 after one delivery: the remaining two arrive.
  fs.Send("MSG s7 7 2\r\nm1\r\n");
  auto m1 = (*s7)->NextMsg(5s);
  ASSERT_TRUE(m1);
  // The limit counts from the start of the subscription, not from this call: m1 is the first of
  // the three, m2 and m3 fill it up, and m4 is not delivered. The UNSUB line carries the full 3,
  // not the remaining 2.
  ASSERT_FALSE((*s7)->AutoUnsubscribe(3));
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(fs.OpsFrom(9, 1).at(0), "UNSUB 7 3\r\n");
  fs.Send("MSG s7 7 2\r\nm2\r\nMSG s7 7 2\r\nm3\r\nMSG s7 7 2\r\nm4\r\n");
  EXPECT_EQ((*(*s7)->NextMsg(5s))->Data, "m2");
  EXPECT_EQ((*(*s7)->NextMsg(5s))->Data, "m3");
  // Reaching the limit has an error of its own, which tells a used-up subscription from a time-out
  // or an explicit Unsubscribe.
  EXPECT_EQ((*s7)->NextMsg(100ms).error(), ErrMaxMessages);
  EXPECT_FALSE((*s7)->IsValid());

  // AutoUnsubscribe with 1 after one delivery removes at once.
  fs.Send("MSG s6 6 1\r\nx\r\n");
  ASSERT_TRUE((*s6)->NextMsg(5s));
  int before = nc->NumSubscriptions();
  // One delivery already meets the limit of 1, so no further message could trigger the removal.
  // The client drops the subscription within the call and sends an UNSUB without a limit.
  ASSERT_FALSE((*s6)->AutoUnsubscribe(1));
  EXPECT_EQ(nc->NumSubscriptions(), before - 1);
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(fs.OpsFrom(10, 1).at(0), "UNSUB 6 \r\n");
  nc->Close();
}

TEST(FakeServer, NextMsgErrorsAndPendingQueries) {
  FakeServer fs(FakeInfo());
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  auto s = *nc->SubscribeSync("a");
  EXPECT_EQ(s->NextMsg(0s).error(), ErrTimeout);
  auto ctx = base::WithCancel(base::Context::Background());
  // The second member of the pair is the cancel function. It runs before the wait begins, so
  // NextMsgWithContext has to notice a context that is already done.
  ctx.second();
  EXPECT_EQ(s->NextMsgWithContext(ctx.first).error(), base::ErrCanceled);
  auto as = *nc->Subscribe("b", [](const MsgPtr&) {});
  EXPECT_EQ(as->NextMsg(1ms).error(), ErrSyncSubRequired);
  // Zero is refused as a limit, while negative values are accepted and read back unchanged.
  EXPECT_EQ(s->SetPendingLimits(0, 100), ErrInvalidArg);
  ASSERT_FALSE(s->SetPendingLimits(-1, -1));
  EXPECT_EQ(*s->PendingLimits(), std::make_pair(int64_t{-1}, int64_t{-1}));
  auto ch = base::MakeChan<MsgPtr>(4);
  // With a channel subscription the messages go into the caller's channel, so Pending has no
  // answer and reports the wrong type; Dropped still works and starts at 0.
  auto cs = *nc->ChanSubscribe("c", ch);
  EXPECT_EQ(cs->Pending().error(), ErrTypeSubscription);
  EXPECT_EQ(*cs->Dropped(), 0);
  EXPECT_EQ(cs->Type(), SubscriptionType::ChanSubscription);

  // Unsubscribed while waiting, then closed while waiting.
  auto w = base::MakeChan<Error>(1);
  base::Go([s, w] { w.Send(s->NextMsg(10s).error()); });
  // The pause lets the task get into NextMsg, so that Unsubscribe has a waiter to wake. The 10 s
  // of NextMsg are longer than the 5 s allowed below, so its own time-out cannot pass for the
  // wake-up.
  base::SleepFor(20ms);
  ASSERT_FALSE(s->Unsubscribe());
  EXPECT_EQ(*w.RecvUntil(base::DeadlineIn(5s)).value, ErrBadSubscription);
  auto s2 = *nc->SubscribeSync("d");
  base::Go([s2, w] { w.Send(s2->NextMsg(10s).error()); });
  base::SleepFor(20ms);
  nc->Close();
  EXPECT_EQ(*w.RecvUntil(base::DeadlineIn(5s)).value, ErrConnectionClosed);
  EXPECT_EQ(s2->NextMsg(1ms).error(), ErrConnectionClosed);
}

TEST(FakeServer, BadHeaderBlockStillDelivers) {
  FakeServer fs(FakeInfo());
  auto errs = base::MakeChan<Error>(4);
  Options o;
  // The callback runs outside the test's thread and hands the error over through the channel;
  // TrySend keeps it from blocking there should the channel be full.
  o.AsyncErrorCB = [errs](Conn*, Subscription*, Error e) { errs.TrySend(e); };
  auto nc = ConnectTo(fs.Url(), o);
  ASSERT_TRUE(nc);
  auto s = *nc->SubscribeSync("h");
  ASSERT_FALSE(nc->Flush());
  // A header block without the RIVU/1.0 line, then a good one.
  fs.Send("HMSG h 1 11 15\r\nBAD/1.0\r\n\r\ndata\r\nHMSG h 1 16 16\r\nRIVU/1.0 503\r\n\r\n\r\n");
  // The sizes stay right although the first block is malformed: 11 header bytes out of 15 leave
  // the 4 of "data". The client can therefore still cut out the payload and find the start of the
  // next message.
  auto m = s->NextMsg(5s);
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Header.Empty());
  EXPECT_EQ((*m)->Data, "data");
  EXPECT_EQ(*errs.RecvUntil(base::DeadlineIn(5s)).value, ErrBadHeaderMsg);
  // The second message is a bare 503 status, 16 header bytes out of 16 and so no payload. NextMsg
  // turns it into an error instead of returning an empty message.
  EXPECT_EQ(s->NextMsg(5s).error(), ErrNoResponders);
  nc->Close();
}

TEST(FakeServer, RequestThroughTheResponseMux) {
  FakeServer fs(FakeInfo());
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  auto res = base::MakeChan<base::Result<MsgPtr>>(1);
  // Request blocks until a reply comes, so it runs in a task of its own while the test plays the
  // server; the result comes back through `res`.
  base::Go([nc, res] { res.Send(nc->Request("svc", "hi", 5s)); });
  auto ops = fs.OpsFrom(1, 2);
  ASSERT_EQ(ops.size(), 2u);
  std::string prefix = ConnTestPeer::RespPrefix(*nc);
  // The prefix is an inbox name of 29 characters and a dot. One wildcard subscription on it serves
  // the requests of this connection, and the token after the dot tells them apart.
  ASSERT_EQ(prefix.size(), 29u + 1);
  EXPECT_EQ(ops[0], "SUB " + prefix + "*  1\r\n");
  ASSERT_TRUE(ops[1].starts_with("PUB svc " + prefix)) << ops[1];
  // "PUB svc " is 8 characters long, so the reply subject runs from there to the next space.
  std::string reply = ops[1].substr(8, ops[1].find(' ', 8) - 8);
  std::string token = reply.substr(prefix.size());
  ASSERT_EQ(token.size(), 8u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
  EXPECT_EQ(ops[1], "PUB svc " + reply + " 2\r\nhi\r\n");
  // Two replies: the first is returned, the second dropped.
  fs.Send("MSG " + reply + " 1 3\r\none\r\nMSG " + reply + " 1 3\r\ntwo\r\n");
  auto r = res.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok() && *r.value);
  EXPECT_EQ((**r.value)->Data, "one");
  // The entry leaves the table with the first reply, which is why the second finds nobody to go
  // to.
  EXPECT_EQ(ConnTestPeer::RespEntries(*nc), 0u);

  // A later request sends only its PUB; a late reply after the time-out
  // leaves no entry.
  EXPECT_EQ(nc->Request("svc", "late", 50ms).error(), ErrTimeout);
  EXPECT_EQ(ConnTestPeer::RespEntries(*nc), 0u);
  ops = fs.OpsFrom(3, 1);
  ASSERT_TRUE(ops.at(0).starts_with("PUB svc " + prefix));
  std::string lateReply = ops[0].substr(8, ops[0].find(' ', 8) - 8);
  fs.Send("MSG " + lateReply + " 1 1\r\nx\r\n");
  // Flush waits for a round trip to the server. The late message was sent before the answer, so it
  // has been read from the connection when the table is checked.
  ASSERT_FALSE(nc->Flush());
  EXPECT_EQ(ConnTestPeer::RespEntries(*nc), 0u);

  // Only the subject made for the request reaches it, also when it waits
  // alone: a reply under the prefix without a token, or with another token,
  // is dropped.
  base::Go([nc, res] { res.Send(nc->Request("svc", "lone", 5s)); });
  ops = fs.OpsFrom(4, 1);
  std::string loneReply = ops.at(0).substr(8, ops[0].find(' ', 8) - 8);
  std::string other = loneReply;
  // Only the last character changes, so the forged subject keeps the length and alphabet of a real
  // token and differs in value alone.
  other.back() = other.back() == 'a' ? 'b' : 'a';
  fs.Send("MSG " + prefix + " 1 6\r\nforged\r\nMSG " + other + " 1 6\r\nforged\r\n");
  ASSERT_FALSE(nc->Flush());
  EXPECT_FALSE(res.RecvUntil(base::DeadlineIn(100ms)).ok());
  // The entry must still be there: a forged reply that removed it would leave the real one below
  // without a receiver.
  EXPECT_EQ(ConnTestPeer::RespEntries(*nc), 1u);
  fs.Send("MSG " + loneReply + " 1 4\r\nlone\r\n");
  r = res.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok() && *r.value);
  EXPECT_EQ((**r.value)->Data, "lone");

  // A 503 status with no payload: no responders.
  base::Go([nc, res] { res.Send(nc->Request("svc", "none", 5s)); });
  ops = fs.OpsFrom(5, 1);
  std::string r503 = ops.at(0).substr(8, ops[0].find(' ', 8) - 8);
  fs.Send("HMSG " + r503 + " 1 16 16\r\nRIVU/1.0 503\r\n\r\n\r\n");
  r = res.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->error(), ErrNoResponders);

  // A cancelled context sends nothing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(nc->RequestWithContext(ctx, "svc", "x").error(), base::ErrCanceled);
  ASSERT_FALSE(nc->Flush());
  // Six operations are the one at index 0, the mux's single SUB and the PUBs of "hi", "late",
  // "lone" and "none". The cancelled request would have been a seventh.
  EXPECT_EQ(fs.Ops().size(), 6u);

  // Close while waiting.
  base::Go([nc, res] { res.Send(nc->Request("svc", "wait", 10s)); });
  // Waiting for the PUB makes sure that the request is under way before Close; otherwise Close
  // could come first and the test would not cover a waiting request.
  fs.OpsFrom(6, 1);
  nc->Close();
  r = res.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->error(), ErrConnectionClosed);
}

// A responder learns the reply subjects of the requests it answers; had the
// token source been seeded from the clock, a search of the nanoseconds
// around the connection's first request would find its seed, and with it
// every later token. No seed in that window gives the first token.
TEST(FakeServer, ReplyTokensAreNotSeededFromTheClock) {
  FakeServer fs(FakeInfo());
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  auto ns = [] { return static_cast<uint64_t>(base::WallClock::now().time_since_epoch().count()); };
  uint64_t before = ns();
  // This first call also sets up the mux, so a seed taken from the clock at that moment would lie
  // between the two readings.
  std::string inbox = nc->NewRespInbox();
  uint64_t after = ns();
  std::string prefix = ConnTestPeer::RespPrefix(*nc);
  ASSERT_EQ(inbox.size(), prefix.size() + 8);
  std::string token = inbox.substr(prefix.size());
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Builds the token a given seed would lead to: the first draw, cut to 63 bits, written as eight
  // base-62 digits with the lowest first. A draw of 63 gives 63 % 62 = 1, then 1, then zeros:
  // "11000000". The search covers this derivation and no other.
  auto tokenOf = [&](uint64_t seed) {
    std::mt19937_64 r(seed);
    uint64_t draw = r() & 0x7fffffffffffffffULL;
    std::string t(8, '0');
    for (char& c : t) {
      c = kAlphabet[draw % 62];
      draw /= 62;
    }
    return t;
  };
  // The clock was read between `before` and `after` (a few microseconds
  // apart; at most 2 ms are searched).
  for (uint64_t seed = before, to = std::min(after, before + 2000000); seed <= to; seed++) ASSERT_NE(tokenOf(seed), token) << "seed " << seed;
  // The prefix is no identifier of the shared generator either: the next
  // identifier of the process-wide generator shares no prefix with it.
  EXPECT_NE(pkg::nuid::Next().substr(0, 12), prefix.substr(7, 12));
  nc->Close();
}

TEST(FakeServer, OldStyleRequest) {
  FakeServer fs(FakeInfo());
  Options o;
  o.UseOldRequestStyle = true;
  auto nc = ConnectTo(fs.Url(), o);
  ASSERT_TRUE(nc);
  auto res = base::MakeChan<base::Result<MsgPtr>>(1);
  base::Go([nc, res] { res.Send(nc->Request("svc", "hi", 5s)); });
  auto ops = fs.OpsFrom(1, 3);
  ASSERT_EQ(ops.size(), 3u);
  ASSERT_TRUE(ops[0].starts_with("SUB _INBOX.")) << ops[0];
  // The inbox follows the 4 characters of "SUB " and is 29 long. Unlike the mux's prefix it has no
  // token, since this style subscribes anew for the request.
  std::string inbox = ops[0].substr(4, 29);
  EXPECT_EQ(ops[0], "SUB " + inbox + "  1\r\n");
  // The limit of 1 goes out before the request itself, so the server ends the subscription after
  // the first reply without a further message from the client.
  EXPECT_EQ(ops[1], "UNSUB 1 1\r\n");
  EXPECT_EQ(ops[2], "PUB svc " + inbox + " 2\r\nhi\r\n");
  fs.Send("MSG " + inbox + " 1 2\r\nok\r\n");
  auto r = res.RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(r.ok() && *r.value);
  EXPECT_EQ((**r.value)->Data, "ok");
  // The client applies the same limit on its side, so the reply also removes the subscription
  // there.
  EXPECT_EQ(nc->NumSubscriptions(), 0);
  nc->Close();
}

TEST(FakeServer, StateQueries) {
  // The third argument is appended to the INFO's JSON fields, hence its leading comma. An ID of 0
  // counts as not supported, whereas an address that does not parse is no error and gives an empty
  // result.
  FakeServer fs(FakeInfo(true, 1024, ",\"client_id\":0,\"client_ip\":\"not-an-ip\",\"auth_required\":true"));
  auto nc = ConnectTo(fs.Url());
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->GetClientID().error(), ErrClientIDNotSupported);
  auto ip = nc->GetClientIP();
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->empty());
  EXPECT_EQ(nc->MaxPayload(), 1024);
  EXPECT_TRUE(nc->HeadersSupported());
  EXPECT_TRUE(nc->AuthRequired());
  EXPECT_FALSE(nc->TLSRequired());
  EXPECT_EQ(nc->Servers(), std::vector<std::string>{fs.Url()});
  EXPECT_TRUE(nc->DiscoveredServers().empty());
  EXPECT_TRUE(nc->IsConnected());
  EXPECT_EQ(nc->Status(), Status::CONNECTED);
  nc->Close();
  EXPECT_TRUE(nc->IsClosed());
  // The same query gave ErrClientIDNotSupported while connected; once closed, the state of the
  // connection decides first.
  EXPECT_EQ(nc->GetClientID().error(), ErrConnectionClosed);
  EXPECT_EQ(nc->Drain(), ErrConnectionClosed);

  FakeServer fs2(FakeInfo(true, 1024, ",\"client_id\":42,\"client_ip\":\"10.1.2.3\""));
  auto nc2 = ConnectTo(fs2.Url());
  ASSERT_TRUE(nc2);
  EXPECT_EQ(*nc2->GetClientID(), 42u);
  // An IPv4 address comes back in its 16-byte mapped form: ten zero bytes, two of 0xff, then 10,
  // 1, 2, 3. The length is passed explicitly because the string would otherwise end at the first
  // zero byte.
  EXPECT_EQ(*nc2->GetClientIP(), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x03", 16));
  nc2->Close();
}

// Connect over "ws://" to a peer that answers the upgrade wrongly.
TEST(FakeServer, WebSocketConnectFailures) {
  // In `answer`, "{accept}" stands for the key computed from the client's request. The last case
  // needs it: with a wrong key the connect would already fail as in the second case and never get
  // to the compression check.
  struct Case {
    std::string answer;
    bool compression;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "invalid websocket connection"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong\r\n\r\n",
       false, "invalid websocket connection"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: permessage-deflate; "
       "client_no_context_takeover\r\n\r\n",
       true, "compression negotiation error"},
  };
  for (const auto& c : cases) {
    auto ln = *net::ListenTCP("127.0.0.1:0");
    // The peer task is joined before the case ends, so it never outlives
    // the test (or the process's static objects).
    auto peerDone = std::make_shared<base::WaitGroup>();
    peerDone->Add();
    base::Go([ln, answer = c.answer, peerDone] {
      // Signals the wait group on the early returns as well. It is declared before `conn` and so
      // destroyed after it: the task has let go of its connection by the time the test stops
      // waiting.
      struct Done {
        std::shared_ptr<base::WaitGroup> wg;
        ~Done() { wg->Done(); }
      } done{peerDone};
      auto conn = ln->Accept();
      if (!conn) return;
      (*conn)->SetReadDeadline(base::DeadlineIn(std::chrono::seconds(5)));
      std::string req;
      char b[4096];
      // One Read may bring just part of the request, so the pieces are collected until the blank
      // line that ends the HTTP headers. The read deadline keeps a silent client from holding the
      // task for good.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto r = (*conn)->Read(b);
        if (r.n == 0) return;
        req.append(b, r.n);
      }
      // 19 is the length of "Sec-WebSocket-Key: ", so `k` points at the key, which runs to the end
      // of its line.
      auto k = req.find("Sec-WebSocket-Key: ") + 19;
      // The captured `answer` is const inside the lambda, so the placeholder is replaced in a
      // copy.
      std::string a = answer;
      if (auto p = a.find("{accept}"); p != std::string::npos)
        a.replace(p, 8, wsAcceptKey(req.substr(k, req.find("\r\n", k) - k)));
      (*conn)->Write(a);
      (*conn)->Read(b);  // until the client hangs up
    });
    Options o;
    o.Servers = {"ws://" + ln->Address().String()};
    o.Compression = c.compression;
    auto nc = Connect(o);
    ASSERT_FALSE(nc) << c.want;
    EXPECT_EQ(nc.error().Text(), c.want);
    ln->Close();
    // The 10 s are longer than the peer's 5 s read deadline, so a peer stuck in a read still
    // finishes within the wait.
    EXPECT_TRUE(peerDone->WaitUntil(base::DeadlineIn(std::chrono::seconds(10))));
  }
}

}  // namespace
}  // namespace torvan::broker::client::rivu
