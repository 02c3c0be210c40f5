/*
 * Feeds bytes straight into Client::parse() on a client joined to a fake server and an in-memory
 * pipe, then compares what the peer would see, the error text and the close reason. The central
 * check takes the output of one uncut read as the reference and demands the same output however
 * the input is split. Other tests pin down refused and accepted forms, the size and line limits,
 * and the authentication gate. A last one runs random input with no expected result. Clients are
 * built afresh for separate inputs, because the parser's state stays in the connection.
 */
#include <gtest/gtest.h>

#include <random>

#include "broker/server/vuzivo/server/client_testing.h"

namespace torvan::broker::server::vuzivo::server {
namespace {

using namespace testing;
namespace pipe = torvan::broker::pkg::pipe;

// A client connection whose loops are not running: the test feeds parse()
// and reads what was queued for the peer.
struct Fixture {
  FakeServer srv;
  pipe::PipeConns pc = pipe::NewPipeConns(64);
  ClientPtr c;

  explicit Fixture(bool awaitAuth = false) {
    // 1 << 20 is 1048576 bytes: the tests below expect that size to be accepted and 1048577 to be
    // refused.
    srv.opts.MaxPayload = 1 << 20;
    c = std::make_shared<Client>(&srv, pc.Conn1(), CLIENT);
    c->registerWithAccount(srv.GlobalAccount());
    std::lock_guard lk(c->mu);
    c->initClient();
    if (awaitAuth) {
      // Makes the client one that still owes a CONNECT, so that parse() refuses other operations
      // until it comes.
      c->flags |= connectExpected;
      c->setAuthTimer(std::chrono::seconds(30));
    }
  }
  ~Fixture() {
    c->closeConnection(ClientClosed);
    c->teardownConn();  // subscriptions leave the index; no-op when done already
    c->in.results.clear();
  }
  // Feeds the reads in order; flushes the connections the reads touched.
  base::Error feed(std::initializer_list<std::string_view> reads) {
    for (auto r : reads) {
      c->in.msgs = c->in.bytes = c->in.subs = 0;
      // Stops at the first error, so reads after it are not fed. pcd is emptied on both paths.
      if (auto err = c->parse(r)) {
        c->pcd.clear();
        return err;
      }
      c->pcd.clear();
    }
    return {};
  }
  base::Error feedAll(const std::vector<std::string>& reads) {
    for (auto& r : reads)
      if (auto err = feed({r})) return err;
    return {};
  }
  // What the peer received (a close flushes) followed by what is queued.
  std::string queued() {
    std::string s;
    auto peer = pc.Conn2();
    // Serves as an `if`: the reason does not go back to 0, and the loop ends when a read brings no
    // bytes within 20 ms. Bytes read from the pipe are consumed, so a second call on a closed
    // client does not return them again.
    while (c->closeReason() != 0) {
      peer->SetReadDeadline(base::DeadlineIn(std::chrono::milliseconds(20)));
      char tmp[4096];
      auto r = peer->Read(std::span<char>(tmp, sizeof tmp));
      s.append(tmp, r.n);
      if (r.n == 0) break;
    }
    std::lock_guard lk(c->mu);
    // Full buffers in nb come before the partly filled p, which keeps the bytes in the order they
    // were queued. Nothing is removed here.
    for (auto& b : c->out.nb) s += b;
    if (c->out.hasP) s += c->out.p;
    return s;
  }
};

// Mixes upper and lower case, tabs, a bare '\n', an empty payload, ignored text after a verb and a
// CONNECT without a blank, so that cuts fall inside each of these forms.
std::string corpus() {
  std::string big(5000, 'x');
  // The letters run in a cycle, so a lost or doubled byte shifts everything after it and the
  // comparison fails. At 5000 bytes the payload also exceeds the 4096 at which the parser gives a
  // split message its own buffer.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  return std::string("CONNECT {\"verbose\":true,\"pedantic\":false,\"name\":\"cut\"}\r\n") +
         "SUB foo 1\r\nSUB foo.* q 2\r\nsub\tbar.> 3\n" +
         "PUB foo 5\r\nhello\r\n" +
         "pub foo reply.to 0\r\n\r\n" +
         "PUB foo.x\t11\nhello world\r\n" +
         "PING\r\nping extra\r\nPONG\r\n+OK whatever\r\n" +
         "PUB bar.baz.q " + std::to_string(big.size()) + "\r\n" + big + "\r\n" +
         "UNSUB 1\r\nPUB foo 3\r\nabc\r\n" + "CONNECT{\"echo\":true}\r\n";
}

TEST(ParserTest, SameOperationsAtEveryCut) {
  const std::string in = corpus();
  std::string want;
  {
    Fixture f;
    ASSERT_FALSE(f.feed({in}));
    want = f.queued();
  }
  // The whole corpus yields these deliveries, byte-exact.
  EXPECT_NE(want.find("MSG foo 1 5\r\nhello\r\n"), std::string::npos);
  EXPECT_NE(want.find("MSG foo 1 reply.to 0\r\n\r\n"), std::string::npos);
  EXPECT_NE(want.find("MSG foo.x 2 11\r\nhello world\r\n"), std::string::npos);
  EXPECT_NE(want.find("MSG bar.baz.q 3 5000\r\nabcdef"), std::string::npos);
  EXPECT_EQ(want.find("MSG foo 1 3"), std::string::npos);  // after UNSUB
  // The second PONG answers "ping extra", and the two must be adjacent.
  EXPECT_NE(want.find("PONG\r\nPONG\r\n"), std::string::npos);
  // Tries each two-part split with both parts non-empty, and a new client for each.
  for (size_t cut = 1; cut < in.size(); ++cut) {
    Fixture f;
    auto err = f.feed({std::string_view(in).substr(0, cut), std::string_view(in).substr(cut)});
    ASSERT_FALSE(err) << "cut " << cut << ": " << err.Text();
    ASSERT_EQ(f.queued(), want) << "cut " << cut;
  }
  // Three-way random cuts, and one byte per read.
  std::mt19937 rng(7);
  for (int k = 0; k < 200; ++k) {
    // Either position may be 0 and the two may be equal, so empty reads occur too and must change
    // nothing. The fixed seed repeats the same cuts on each run.
    size_t a = rng() % in.size(), b = rng() % in.size();
    if (a > b) std::swap(a, b);
    Fixture f;
    ASSERT_FALSE(f.feed({std::string_view(in).substr(0, a), std::string_view(in).substr(a, b - a),
                         std::string_view(in).substr(b)}));
    ASSERT_EQ(f.queued(), want);
  }
  Fixture f;
  std::vector<std::string> bytes;
  // Builds a string of one character per byte. The vector owns the text that feedAll() passes on
  // as views.
  for (char ch : in) bytes.emplace_back(1, ch);
  ASSERT_FALSE(f.feedAll(bytes));
  EXPECT_EQ(f.queued(), want);
}

TEST(ParserTest, Errors) {
  struct Case {
    std::string name, input, errPrefix, peerSees;
    int reason;  // close reason set by the parser or handler, 0 when the read task closes
  };
  const std::string upo = "-ERR 'Unknown Protocol Operation'\r\n";
  // The state numbers are positions in the parser's enum: 30 is MSG_END_R, where the X of "helloX"
  // arrives instead of '\r', and 31 is MSG_END_N. Inserting an enumerator before them changes
  // these texts.
  std::vector<Case> cases = {
      {"msg verb", "MSG foo 1 5\r\n", "Client parser ERROR, state=0, i=0", upo, 0},
      {"route verb", "RS+ foo 1\r\n", "Client parser ERROR", upo, 0},
      {"account verb", "A+ acc\r\n", "Client parser ERROR", upo, 0},
      {"leaf verb", "LS+ foo\r\n", "Client parser ERROR", upo, 0},
      {"payload overrun", "PUB foo 5\r\nhelloX\r\n", "Client parser ERROR, state=30", upo, 0},
      {"cr then junk", "PUB foo 5\r\nhello\rX", "Client parser ERROR, state=31", upo, 0},
      {"negative size", "PUB foo -1\r\n", "processPub Bad or Missing Size: 'foo -1'", "", 0},
      {"letters in size", "PUB foo 5a\r\n", "processPub Bad or Missing Size", "", 0},
      {"empty size", "PUB foo bar \r\n", "processPub Bad or Missing Size", "", 0},
      {"20 digits", "PUB foo 99999999999999999999\r\n", "processPub Bad or Missing Size", "", 0},
      {"overflow", "PUB foo 9999999999999999999\r\n", "processPub Bad or Missing Size", "", 0},
      {"too many tokens", "PUB a b c d\r\n", "processPub Parse Error: 'a b c d'", "", 0},
      {"cr inside subject", "PUB fo\ro 1\r\nx\r\n", "processPub Parse Error", "", 0},
      {"sub tokens", "SUB foo\r\n", "processSub Parse Error: 'foo'", "", 0},
      {"unsub tokens", "UNSUB 1 2 3\r\n", "processUnsub Parse Error: '1 2 3'", "", 0},
      {"max payload", "PUB foo 1048577\r\n", "maximum payload exceeded",
       "-ERR 'Maximum Payload Violation'\r\n", MaxPayloadExceeded},
      {"bad json", "CONNECT {\"verbose\":\r\n", "invalid CONNECT", "", 0},
      {"wrong json type", "CONNECT {\"verbose\":\"yes\"}\r\n", "invalid CONNECT", "", 0},
      {"protocol 2", "CONNECT {\"protocol\":2}\r\n", "invalid client protocol",
       "-ERR 'invalid client protocol'\r\n", BadClientProtocolVersion},
      {"protocol -1", "CONNECT {\"protocol\":-1}\r\n", "invalid client protocol",
       "-ERR 'invalid client protocol'\r\n", BadClientProtocolVersion},
  };
  for (auto& tc : cases) {
    Fixture f;
    auto err = f.feed({tc.input});
    ASSERT_TRUE(err) << tc.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the peer's
    // bytes below are compared in full.
    EXPECT_EQ(err.Text().rfind(tc.errPrefix, 0), 0u) << tc.name << ": " << err.Text();
    EXPECT_EQ(f.queued(), tc.peerSees) << tc.name;
    EXPECT_EQ(f.c->closeReason(), tc.reason) << tc.name;
  }
}

TEST(ParserTest, AcceptedForms) {
  Fixture f;
  // The last PUB has no payload: its size is judged when the control line ends, so the line alone
  // is enough to test the limit.
  ASSERT_FALSE(f.feed({"CONNECT{\"verbose\":false}\r\nSUB a 1\r\nPUB a 0\r\n\r\nPUB\ta\t3\nabc\r\n"
                       "PUB a 1048576\r\n"}));
  auto q = f.queued();
  EXPECT_NE(q.find("MSG a 1 0\r\n\r\n"), std::string::npos);
  EXPECT_NE(q.find("MSG a 1 3\r\nabc\r\n"), std::string::npos);
  EXPECT_EQ(f.c->closeReason(), 0);  // a payload exactly at the limit is accepted
  // INFO from a client is accepted and ignored; -ERR closes with reason 9.
  Fixture g;
  ASSERT_FALSE(g.feed({"INFO{}\r\n+OK\r\n"}));
  // feed() reports no error although the connection closes, because parse() carries on after
  // processErr().
  ASSERT_FALSE(g.feed({"-ERR 'boom'\r\n"}));
  EXPECT_EQ(g.c->closeReason(), ParseError);
  EXPECT_TRUE(g.srv.HasLog("Client Error 'boom'"));
}

// Without a payload limit of its own a connection still never announces more
// than the hard bound: the size is refused before any buffer is made.
TEST(ParserTest, HugeSizeWithoutLimitIsParseError) {
  Fixture f;
  f.c->mpay = -1;
  // The number fits in 64 bits, so processPub() can read it, and with mpay at -1 only the hard
  // bound of 64 MiB is left to refuse it. State 22 is PUB_ARG.
  auto err = f.feed({"PUB foo 9000000000000000000\r\n"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("Client parser ERROR, state=22", 0), 0u) << err.Text();
  EXPECT_EQ(f.queued(), "-ERR 'Unknown Protocol Operation'\r\n");
}

TEST(ParserTest, ControlLineLimitOnlyForSplitLines) {
  std::string longSub = "SUB " + std::string(5000, 'a') + " 1";
  {
    Fixture f;
    ASSERT_FALSE(f.feed({longSub + "\r\n"}));  // whole line in one read
    EXPECT_EQ(f.c->closeReason(), 0);
    EXPECT_EQ(f.srv.GlobalAccount()->AccountSublist()->Count(), 1u);
  }
  Fixture f;
  // Without its "\r\n" the line is still open when the read ends. Its argument is 5000 + 2 = 5002
  // bytes, over the 4096 allowed, and state 36 is SUB_ARG.
  auto err = f.feed({longSub});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrMaxControlLine));
  EXPECT_EQ(err.Text(), "maximum control line exceeded: State 36, max_control_line 4096, Buffer len 5002");
  EXPECT_EQ(f.queued(), "-ERR 'maximum control line exceeded'\r\n");
  EXPECT_EQ(f.c->closeReason(), MaxControlLineExceeded);
}

TEST(ParserTest, AwaitingAuthentication) {
  Fixture f(true);
  auto err = f.feed({"PING\r\n"});
  EXPECT_TRUE(err.Is(ErrAuthentication));
  EXPECT_EQ(f.queued(), "-ERR 'Authorization Violation'\r\n");
  EXPECT_EQ(f.c->closeReason(), AuthenticationFailure);
  Fixture g(true);
  // CONNECT and PING share one read on purpose: the gate has to open in the middle of parse(), not
  // at the next call.
  EXPECT_FALSE(g.feed({"CONNECT {\"verbose\":false}\r\nPING\r\n"}));
  EXPECT_EQ(g.queued(), "PONG\r\n");
}

TEST(ParserTest, ProtoSnippet) {
  std::string b = "0123456789abcdefghij";
  EXPECT_EQ(protoSnippet(b.size() - 1, b), "\"\"");
  EXPECT_EQ(protoSnippet(b.size(), b), "\"\"");
  EXPECT_EQ(protoSnippet(b.size() - 10, b), "\"abcdefghi\"");
  // The literal is split because "\x01bc" would be read as one longer hex escape. The final c is
  // missing from the result since a short tail loses its last byte.
  EXPECT_EQ(protoSnippet(0, "a\"\x01" "bc"), "\"a\\\"\\x01b\"");
}

// Random input never crashes the parser (run under the address sanitizer too).
TEST(ParserTest, BoundedFuzz) {
  const std::string base = corpus();
  const char alphabet[] = "PUBSINGOKCRMLAX+-*>. \t\r\n0123456789{}\"";
  std::mt19937 rng(2024);
  // Odd rounds change 1 to 8 bytes of the corpus, which gets deep into valid operations; even
  // rounds use up to 199 random characters. The - 1 after sizeof keeps the closing NUL out of the
  // choice.
  for (int it = 0; it < 3000; ++it) {
    std::string in;
    if (it % 2) {
      in = base;
      int muts = 1 + rng() % 8;
      for (int m = 0; m < muts; ++m) in[rng() % in.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    } else {
      int n = rng() % 200;
      for (int k = 0; k < n; ++k) in.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    }
    Fixture f;
    size_t pos = 0;
    while (pos < in.size()) {
      size_t n = 1 + rng() % 64;
      // An error ends the round, as input after it is not meant to be parsed. There is nothing to
      // assert: the test passes by getting to the end.
      if (f.feed({std::string_view(in).substr(pos, n)})) break;
      pos += n;
    }
  }
}

}  // namespace
}  // namespace torvan::broker::server::vuzivo::server
