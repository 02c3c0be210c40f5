#include "broker/client/rivu/parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace torvan::broker::client::rivu {
namespace {

// Records every operation as text; tracks how payloads were handed over.
struct Recorder : ParserHandler {
  std::string ops;
  int owned = 0;         // payloads delivered in a buffer of their own
  size_t ownedCap = 0;   // that buffer's capacity
  void processMsg(const MsgArg& ma, std::string_view payload, std::string* own) override {
    ops += "MSG[" + std::string(ma.subject) + "|" + std::to_string(ma.sid) + "|" + std::string(ma.reply) + "|" +
           std::to_string(ma.hdr) + "|" + std::to_string(payload.size()) + "|" + std::string(payload) + "]";
    if (own) {
      owned++;
      ownedCap = own->capacity();
      EXPECT_EQ(own->data(), payload.data());
    }
  }
  void processErr(std::string_view t) override { ops += "ERR[" + std::string(t) + "]"; }
  void processPing() override { ops += "PING"; }
  void processPong() override { ops += "PONG"; }
  void processAsyncInfo(std::string_view t) override { ops += "INFO[" + std::string(t) + "]"; }
};

std::string corpus() {
  std::string big(5000, 'z');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  return "INFO {\"server_id\":\"x\",\"max_payload\":1048576}\r\n"
         "+OK\r\n"
         "MSG foo 1 5\r\nhello\r\n"
         "msg foo 1 5\r\nhello\r\n"
         "MSG foo.bar 9 _INBOX.r 3\r\nabc\r\n"
         "HMSG foo 2 bar 12 17\r\nRIVU/1.0\r\n\r\nhello\r\n"
         "hmsg foo 2 12 12\r\nRIVU/1.0\r\n\r\n\r\n"
         "MSG empty 3 0\r\n\r\n"
         "PING\r\nPONG\r\nping\r\n"
         "-ERR 'Unknown Protocol Operation'\r\n"
         "MSG big 4 5000\r\n" +
         big + "\r\n" +
         "PONG\r\n";
}

// `trim`: the parser is trimmed between chunks, as a reader going idle does.
std::string parseChunks(const std::vector<std::string_view>& chunks, Recorder* r = nullptr, bool trim = false) {
  Recorder local;
  Recorder& rec = r ? *r : local;
  Parser p(&rec);
  for (auto c : chunks) {
    auto e = p.parse(c);
    EXPECT_FALSE(e) << e.Text();
    if (e) break;
    if (trim) p.Trim();
  }
  EXPECT_EQ(p.state(), 0);
  return rec.ops;
}

TEST(Parser, CorpusGivesTheSameOperationsWhereverItIsCut) {
  const std::string c = corpus();
  const std::string whole = parseChunks({c});
  EXPECT_NE(whole.find("MSG[foo|1||-1|5|hello]MSG[foo|1||-1|5|hello]"), std::string::npos) << whole;
  EXPECT_NE(whole.find("MSG[foo|2|bar|12|17|RIVU/1.0\r\n\r\nhello]"), std::string::npos);
  EXPECT_NE(whole.find("MSG[empty|3||-1|0|]"), std::string::npos);
  EXPECT_NE(whole.find("PINGPONGPINGERR['Unknown Protocol Operation']"), std::string::npos);
  EXPECT_NE(whole.find("INFO[{\"server_id\":\"x\",\"max_payload\":1048576}]"), std::string::npos);
  // Trimmed between the chunks too: a split line or payload held across
  // the cut survives the trim.
  for (bool trim : {false, true}) {
    for (size_t cut = 1; cut < c.size(); cut++) {
      std::string_view v(c);
      ASSERT_EQ(parseChunks({v.substr(0, cut), v.substr(cut)}, nullptr, trim), whole)
          << "cut at " << cut << (trim ? ", trimmed" : "");
    }
  }
  // Every byte its own chunk, and three-way cuts around the big payload.
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < c.size(); i++) bytes.push_back(std::string_view(c).substr(i, 1));
  EXPECT_EQ(parseChunks(bytes), whole);
  EXPECT_EQ(parseChunks(bytes, nullptr, true), whole);
  size_t bigAt = c.find("MSG big");
  for (size_t a = bigAt; a < bigAt + 40; a += 3) {
    std::string_view v(c);
    size_t b = a + 2500;
    EXPECT_EQ(parseChunks({v.substr(0, a), v.substr(a, b - a), v.substr(b)}), whole);
  }
}

TEST(Parser, SplitPayloadsAreCopiedOnce) {
  // A 5000-byte payload split in two is gathered in one buffer of its size,
  // handed over as the parser's own.
  std::string big = "MSG big 4 5000\r\n" + std::string(5000, 'q') + "\r\n";
  Recorder r;
  parseChunks({std::string_view(big).substr(0, 100), std::string_view(big).substr(100)}, &r);
  EXPECT_EQ(r.owned, 1);
  EXPECT_GE(r.ownedCap, 5000u);
  EXPECT_LT(r.ownedCap, 5100u);
  // A small payload that arrives a byte at a time lands in the scratch area.
  std::string small = "MSG foo 1 5\r\nhello\r\n";
  Recorder s;
  std::vector<std::string_view> parts{std::string_view(small).substr(0, 13)};
  for (size_t i = 13; i < small.size(); i++) parts.push_back(std::string_view(small).substr(i, 1));
  EXPECT_EQ(parseChunks(parts, &s), "MSG[foo|1||-1|5|hello]");
  EXPECT_EQ(s.owned, 0);
  // Size 0 with the chunk ending right after the argument line.
  EXPECT_EQ(parseChunks({"MSG e 1 0\r\n", "\r\n"}), "MSG[e|1||-1|0|]");
  // An INFO line longer than one chunk is processed once, whole.
  std::string info = "INFO {\"k\":\"" + std::string(9000, 'v') + "\"}\r\n";
  Recorder ir;
  parseChunks({std::string_view(info).substr(0, 4000), std::string_view(info).substr(4000, 4000),
               std::string_view(info).substr(8000)},
              &ir);
  EXPECT_EQ(ir.ops, "INFO[{\"k\":\"" + std::string(9000, 'v') + "\"}]");
}

TEST(Parser, ErrorsAndBounds) {
  struct Case {
    std::vector<std::string> chunks;
    std::string err;
  } cases[] = {
      {{"-ERR\r\n"}, "rivu: Parse Error [7]: '\r\n'"},
      {{"XYZ\r\n"}, "rivu: Parse Error [0]: 'XYZ\r\n'"},
      {{"PONG\r\nMSX"}, "rivu: Parse Error [11]: 'X'"},
      {{"MSG foo bar 5\r\n"}, "rivu: processMsgArgs Bad or Missing Sid: 'foo bar 5'"},
      {{"MSG foo 1 x5\r\n"}, "rivu: processMsgArgs Bad or Missing Size: 'foo 1 x5'"},
      {{"MSG a 1 b c d\r\n"}, "rivu: processMsgArgs Parse Error: 'a 1 b c d'"},
      {{"MSG a\r\n"}, "rivu: processMsgArgs Parse Error: 'a'"},
      {{"HMSG foo 1 10 5\r\n"}, "rivu: processHeaderMsgArgs Bad or Missing Header Size: 'foo 1 10 5'"},
      {{"HMSG foo x 1 5\r\n"}, "rivu: processHeaderMsgArgs Bad or Missing Sid: 'foo x 1 5'"},
      {{"HMSG foo 1 5\r\n"}, "rivu: processHeaderMsgArgs Parse Error: 'foo 1 5'"},
      // Numbers: more than 19 digits, or past the 64-bit range.
      {{"MSG foo 1 12345678901234567890\r\n"}, "rivu: processMsgArgs Bad or Missing Size: 'foo 1 12345678901234567890'"},
      {{"MSG foo 9223372036854775808 1\r\n"}, "rivu: processMsgArgs Bad or Missing Sid: 'foo 9223372036854775808 1'"},
      // A size above the payload limit is refused before anything is allocated.
      {{"MSG foo 1 67108865\r\n"}, "rivu: processMsgArgs Size Exceeds Maximum Payload: 'foo 1 67108865'"},
      {{"HMSG foo 1 2 67108865\r\n"}, "rivu: processHeaderMsgArgs Size Exceeds Maximum Payload: 'foo 1 2 67108865'"},
  };
  for (const auto& c : cases) {
    Recorder r;
    Parser p(&r);
    base::Error e;
    for (const auto& ch : c.chunks)
      if ((e = p.parse(ch))) break;
    EXPECT_EQ(e.Text(), c.err);
  }
  // An argument line that keeps growing over chunks ends at 64 KiB.
  Recorder r;
  Parser p(&r);
  ASSERT_FALSE(p.parse("INFO {\"a\":\""));
  std::string filler(8192, 'a');
  base::Error e;
  for (int i = 0; i < 20 && !e; i++) e = p.parse(filler);
  EXPECT_EQ(e.Text(), "rivu: Parse Error [30]: argument line longer than 65536 bytes");
  // The announced limit applies once set.
  Recorder r2;
  Parser p2(&r2);
  p2.setMaxPayload(10);
  EXPECT_FALSE(p2.parse("MSG a 1 10\r\n0123456789\r\n"));
  EXPECT_TRUE(p2.parse("MSG a 1 11\r\n"));
}

// Random cuts and byte flips of the corpus: the parser either stops with an
// error or goes on, never reading out of bounds (run under ASan).
TEST(Parser, BoundedFuzz) {
  const std::string c = corpus();
  std::mt19937 rnd(12345);
  for (int iter = 0; iter < 20000; iter++) {
    std::string m = c;
    int flips = 1 + static_cast<int>(rnd() % 8);
    for (int f = 0; f < flips; f++) m[rnd() % m.size()] = static_cast<char>(rnd() % 256);
    Recorder r;
    Parser p(&r);
    size_t pos = 0;
    while (pos < m.size()) {
      size_t len = 1 + rnd() % 700;
      if (p.parse(std::string_view(m).substr(pos, len))) break;
      pos += len;
    }
  }
}

}  // namespace
}  // namespace torvan::broker::client::rivu
