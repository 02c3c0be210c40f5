// Header blocks: writing (sorted keys, token filter, line breaks blanked) and
// reading (inline status, odd lines), message equality, reply errors.
#include "broker/client/rivu/msg.h"

#include <gtest/gtest.h>

#include "base/timer.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/subscription.h"

namespace torvan::broker::client::rivu {
namespace {

TEST(Header, CaseSensitiveKeysAndListOperations) {
  Header h;
  h.Add("Status", "a");
  h.Add("status", "b");
  h.Add("Status", "c");
  EXPECT_EQ(h.Size(), 2u);
  EXPECT_EQ(h.Values("Status"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(h.Get("status"), "b");
  h.Set("Status", "z");
  EXPECT_EQ(h.Values("Status"), (std::vector<std::string>{"z"}));
  h.Del("status");
  EXPECT_EQ(h.Get("status"), "");
  EXPECT_TRUE(h.Values("nope").empty());
}

TEST(Header, BlockWriting) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"A", "b"}}, std::string("RIVU/1.0\r\nA: b\r\n\r\n")},
      // Keys in byte order; values of one key in list order.
      {{{"b", "2"}, {"B", "1"}, {"b", "3"}}, std::string("RIVU/1.0\r\nB: 1\r\nb: 2\r\nb: 3\r\n\r\n")},
      // CR LF inside a value become blanks, outer blanks and tabs go.
      {{{"K", " \tx\r\ny\t "}}, std::string("RIVU/1.0\r\nK: x  y\r\n\r\n")},
      // Keys that are not tokens are left out.
      {{{"bad key", "v"}, {"", "v"}, {"a:b", "v"}, {"ok!#$%&'*+-.^_`|~9", "v"}},
       std::string("RIVU/1.0\r\nok!#$%&'*+-.^_`|~9: v\r\n\r\n")},
  };
  for (const auto& c : cases) {
    Msg m;
    for (const auto& [k, v] : c.fields) m.Header.Add(k, v);
    EXPECT_EQ(m.headerBytes(), c.want);
  }
  Msg m;
  m.Header.Add("A", "b");
  EXPECT_EQ(m.headerBytes()->size(), 18u);
}

TEST(Header, BlockReading) {
  struct Case {
    std::string block;
    std::vector<std::tuple<std::string, std::vector<std::string>>> want;
    std::string err;  // empty: success
  } cases[] = {
      {"RIVU/1.0\r\nA: b\r\n\r\n", {{"A", {"b"}}}, ""},
      {"RIVU/1.0\r\nlower: v\r\nlower:w  \r\n\r\n", {{"lower", {"v", "w  "}}}, ""},
      {"RIVU/1.0\r\nEmpty:\r\n: skipped\r\n\r\n", {{"Empty", {""}}}, ""},
      {"RIVU/1.0 503\r\n\r\n", {{"Status", {"503"}}}, ""},
      {"RIVU/1.0\r\n\r\n", {}, ""},
      {"RIVU/1.0 100 Idle Heartbeat\r\nStatus: x\r\n\r\n",
       {{"Status", {"x", "100"}}, {"Description", {"Idle Heartbeat"}}}, ""},
      {"RIVU/1.0 503abc\n\n", {{"Status", {"503"}}, {"Description", {"abc"}}}, ""},
      // A status of one or two characters is taken whole.
      {"RIVU/1.0 50\r\n\r\n", {{"Status", {"50"}}}, ""},
      {"RIVU/1.0\r\nno colon\r\n\r\n", {}, "rivu: message could not decode headers"},
      {"HTTP/1.0\r\n\r\n", {}, "rivu: message could not decode headers"},
      {"RIVU/1.\r\n\r\n", {}, "rivu: message could not decode headers"},
      {"", {}, "rivu: message could not decode headers"},
      {"RIVU/1.0\r\nA: b\r\n", {}, "EOF"},
  };
  for (const auto& c : cases) {
    auto h = decodeHeadersMsg(c.block);
    if (!c.err.empty()) {
      ASSERT_FALSE(h) << c.block;
      EXPECT_EQ(h.error().Text(), c.err) << c.block;
      continue;
    }
    ASSERT_TRUE(h) << c.block << ": " << h.error().Text();
    EXPECT_EQ(h->Size(), c.want.size()) << c.block;
    for (const auto& [k, v] : c.want) EXPECT_EQ(h->Values(k), v) << c.block << " key " << k;
  }
  // Written blocks read back.
  Msg m;
  m.Header.Add("X-1", "one");
  m.Header.Add("X-1", "two");
  m.Header.Add("Y", "three");
  auto back = decodeHeadersMsg(*m.headerBytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m.Header);
}

TEST(Msg, EqualAndReplyErrors) {
  auto a = std::make_shared<Msg>();
  auto b = std::make_shared<Msg>();
  a->Subject = b->Subject = "s";
  a->Data = b->Data = "d";
  EXPECT_TRUE(a->Equal(b.get()));
  EXPECT_TRUE(a->Equal(a.get()));
  EXPECT_FALSE(a->Equal(nullptr));
  b->Header.Add("k", "v");
  EXPECT_FALSE(a->Equal(b.get()));
  a->Header.Add("k", "v");
  EXPECT_TRUE(a->Equal(b.get()));
  b->Reply = "r";
  EXPECT_FALSE(a->Equal(b.get()));

  EXPECT_EQ(a->Respond("x"), ErrMsgNotBound);
  EXPECT_EQ(a->RespondMsg(b), ErrMsgNotBound);
}

TEST(TimerPool, ReturnedFiredTimerComesBackClean) {
  using namespace std::chrono_literals;
  base::Timer t = getTimer(1ms);
  base::SleepFor(20ms);  // fired, tick never taken
  putTimer(t);
  base::Timer again = getTimer(200ms);
  EXPECT_EQ(again.C().RecvUntil(base::DeadlineIn(50ms)).status, base::ChanStatus::kTimeout);
  EXPECT_TRUE(again.C().RecvUntil(base::DeadlineIn(2s)).ok());
  putTimer(again);
}

}  // namespace
}  // namespace torvan::broker::client::rivu
