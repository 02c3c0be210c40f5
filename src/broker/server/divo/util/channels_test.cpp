/*
 * Exercises SendChannelsList against an in-memory connection that records publishes and flushes
 * and can be told to fail. The tests decode the recorded messages again to compare names, order
 * and size with the input. They also check what was not called: after a failed chunk there must be
 * no flush, and chunks published earlier must remain recorded.
 */
#include "broker/server/divo/util/channels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/server/divo/util/util.h"

namespace torvan::broker::server::divo::util {
namespace {

struct FakeConn : ChannelsListConn {
  struct Pub {
    std::string subject, reply, data;
  };
  base::Error Publish(const std::string& subject, const std::string& reply, std::string_view data) override {
    // A failing publish is not recorded, so pubs holds successful ones only.
    if (publishErr) return publishErr;
    pubs.push_back({subject, reply, std::string(data)});
    return {};
  }
  base::Error FlushTimeout(base::Duration timeout) override {
    flushes.push_back(timeout);
    return flushErr;
  }
  int64_t MaxPayload() override { return maxPayload; }

  int64_t maxPayload = 1 << 20;
  base::Error publishErr, flushErr;
  std::vector<Pub> pubs;
  std::vector<base::Duration> flushes;
};

spb::CtrlMsg decode(const std::string& data) {
  spb::CtrlMsg m;
  // Unmarshal returns an error that tests true when set, so false means success.
  EXPECT_FALSE(m.Unmarshal(data));
  return m;
}

TEST(SendChannelsList, OneMessage) {
  FakeConn c;
  ASSERT_FALSE(SendChannelsList({"a", "bc"}, "_DIVO.part.cid", "inbox", c, "srv1"));
  ASSERT_EQ(c.pubs.size(), 1u);
  EXPECT_EQ(c.pubs[0].subject, "_DIVO.part.cid");
  EXPECT_EQ(c.pubs[0].reply, "inbox");
  spb::CtrlMsg m = decode(c.pubs[0].data);
  EXPECT_EQ(m.MsgType, spb::CtrlMsg_Type::Partitioning);
  EXPECT_EQ(m.ServerID, "srv1");
  // The length 7 is explicit because the data contains zero bytes. Each length is stored low byte
  // first, and the literals are split so that the hex escapes do not swallow the letters.
  EXPECT_EQ(m.Data, std::string("\x01\x00" "a" "\x02\x00" "bc", 7));
  EXPECT_EQ(c.flushes, (std::vector<base::Duration>{std::chrono::seconds(10)}));
}

TEST(SendChannelsList, EmptyListOnlyFlushes) {
  FakeConn c;
  c.flushErr = base::Error::New("rivu: timeout");
  EXPECT_EQ(SendChannelsList({}, "s", "r", c, "id").Text(), "rivu: timeout");
  EXPECT_TRUE(c.pubs.empty());
  EXPECT_EQ(c.flushes.size(), 1u);
}

TEST(SendChannelsList, PayloadTooSmallPublishesNothing) {
  FakeConn c;
  c.maxPayload = 12;  // the message without data is 8 bytes; with the estimate's 9 already above
  // Even "a" needs 8 + 9 + 1 + 2 = 20 bytes, above the limit of 12.
  EXPECT_EQ(SendChannelsList({"a"}, "s", "r", c, "srv1").Text(), "message payload too small to send channels list");
  EXPECT_TRUE(c.pubs.empty());
  EXPECT_TRUE(c.flushes.empty());
}

TEST(SendChannelsList, SplitsInListOrderWithinThePayload) {
  std::vector<std::string> names;
  // The multiplier scatters the numbers, so name lengths vary between 9 and 13 characters and the
  // order is not sorted.
  for (int i = 0; i < 300; i++) names.push_back("channel." + std::to_string(i * 7919 % 100000));
  // At 40 each message holds a single name: the base is 13 + 9 = 22, the longest name brings it to
  // 37, and two of the shortest would need 44.
  for (int64_t maxPayload : {40, 64, 100, 1000}) {
    FakeConn c;
    c.maxPayload = maxPayload;
    ASSERT_FALSE(SendChannelsList(names, "s", "r", c, "server-id")) << maxPayload;
    EXPECT_GT(c.pubs.size(), 1u);
    std::vector<std::string> got;
    for (const auto& p : c.pubs) {
      EXPECT_LE(static_cast<int64_t>(p.data.size()), maxPayload);
      auto part = DecodeChannels(decode(p.data).Data);
      ASSERT_TRUE(part);
      EXPECT_FALSE(part->empty());
      got.insert(got.end(), part->begin(), part->end());
    }
    EXPECT_EQ(got, names) << maxPayload;
  }
  // A name that fits nowhere stops the run once earlier chunks went out.
  FakeConn c;
  c.maxPayload = 40;
  // The base is 6 + 9 = 15, so "a" and "b" fit at 21 and are published; the long name alone needs
  // 77 and fails the second chunk.
  EXPECT_EQ(SendChannelsList({"a", "b", std::string(60, 'x')}, "s", "r", c, "id").Text(),
            "message payload too small to send channels list");
  EXPECT_EQ(c.pubs.size(), 1u);
}

TEST(SendChannelsList, PublishErrorsAndOverlongNames) {
  FakeConn c;
  c.publishErr = base::Error::New("rivu: connection closed");
  EXPECT_EQ(SendChannelsList({"a"}, "s", "r", c, "id"), c.publishErr);
  EXPECT_TRUE(c.flushes.empty());
  FakeConn big;
  big.maxPayload = 1 << 20;
  // The payload limit has ample room for 70000 bytes, so it is the two-byte length, at most 65535,
  // that rejects the name.
  EXPECT_EQ(SendChannelsList({std::string(70000, 'x')}, "s", "r", big, "id").Text(),
            "channel name too long for the channels list (70000 bytes)");
  EXPECT_TRUE(big.pubs.empty());
}

}  // namespace
}  // namespace torvan::broker::server::divo::util
