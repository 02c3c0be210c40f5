/*
 * Checks the raft frame format in both directions, the handling of damaged input, the rewriting of
 * early heartbeats and the reading of frames from a live stream. Most tests encode a message,
 * strip the length prefix with a helper and decode the rest, so encoder and decoder are tested
 * against each other. The damage tests start from such valid bodies and alter them at known
 * offsets or at random. The heartbeat test skips encoding and drives the claim logic step by step
 * with a simulated clock, while the last test sends frames over a real connection.
 */
#include "broker/server/divo/raft/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "broker/server/divo/server/server_test_util.h"

namespace torvan::broker::server::divo::raft {
namespace {

// Returns what DecodeMessage expects, after checking that the prefix equals the number of bytes
// behind it. The prefix is read here by hand, so a mistake in writing it can't be hidden by the
// reading code.
std::string body(const raft_message& m, uint64_t seq = 0) {
  std::string out;
  EXPECT_FALSE(EncodeMessage(m, out, seq));
  EXPECT_GE(out.size(), 4u);
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(out[i]);
  EXPECT_EQ(len, out.size() - 4);
  return out.substr(4);
}

// Fills the header fields shared by all types. The address is a literal, so the pointer outlives
// the returned struct, and its 11 characters count in the offsets used further down. The name
// doesn't clash with the base namespace, because a lookup before :: ignores functions.
raft_message base(unsigned short type) {
  raft_message m{};
  m.type = type;
  m.server_id = 0xfeedface12345678ull;
  m.server_address = "cid.x-1.grp";
  return m;
}

// Copies by length, so data with NUL bytes compares in full.
std::string bytes(const raft_buffer& b) { return std::string(static_cast<const char*>(b.base), b.len); }

TEST(RaftFraming, EveryMessageTypeRoundTrips) {
  {
    raft_message m = base(RAFT_IO_REQUEST_VOTE);
    m.request_vote = {7, 3, 100, 6, true, false};
    auto d = DecodeMessage(body(m)).value();
    auto& v = d.Msg().request_vote;
    EXPECT_EQ(d.Msg().server_id, m.server_id);
    EXPECT_STREQ(d.Msg().server_address, "cid.x-1.grp");
    EXPECT_EQ(v.term, 7u);
    EXPECT_EQ(v.candidate_id, 3u);
    EXPECT_EQ(v.last_log_index, 100u);
    EXPECT_EQ(v.last_log_term, 6u);
    EXPECT_TRUE(v.disrupt_leader);
    EXPECT_FALSE(v.pre_vote);
  }
  {
    raft_message m = base(RAFT_IO_REQUEST_VOTE_RESULT);
    m.request_vote_result = {9, true, raft_tribool_false};
    auto d = DecodeMessage(body(m)).value();
    EXPECT_EQ(d.Msg().request_vote_result.term, 9u);
    EXPECT_TRUE(d.Msg().request_vote_result.vote_granted);
    EXPECT_EQ(d.Msg().request_vote_result.pre_vote, raft_tribool_false);
  }
  {
    char a[] = "first op", c[] = "x";
    // The middle entry has no data, which checks that an empty one takes no room in the shared
    // batch and doesn't shift the entry after it.
    raft_entry es[3] = {{5, RAFT_COMMAND, {a, 8}, nullptr}, {5, RAFT_BARRIER, {nullptr, 0}, nullptr},
                        {6, RAFT_CHANGE, {c, 1}, nullptr}};
    raft_message m = base(RAFT_IO_APPEND_ENTRIES);
    m.append_entries = {6, 40, 5, 39, es, 3};
    // Eight different bytes in the sequence would reveal a swapped or dropped byte, which a small
    // number could hide.
    auto d = DecodeMessage(body(m, 0x0102030405060708ull)).value();
    EXPECT_EQ(d.Seq(), 0x0102030405060708ull);
    auto& ae = d.Msg().append_entries;
    ASSERT_EQ(ae.n_entries, 3u);
    EXPECT_EQ(ae.term, 6u);
    EXPECT_EQ(ae.prev_log_index, 40u);
    EXPECT_EQ(ae.prev_log_term, 5u);
    EXPECT_EQ(ae.leader_commit, 39u);
    EXPECT_EQ(bytes(ae.entries[0].buf), "first op");
    EXPECT_EQ(ae.entries[1].buf.len, 0u);
    EXPECT_EQ(ae.entries[2].type, RAFT_CHANGE);
    EXPECT_EQ(ae.entries[2].term, 6u);
    EXPECT_EQ(bytes(ae.entries[2].buf), "x");
    EXPECT_EQ(ae.entries[0].batch, ae.entries[2].batch);  // one batch, freed once
    // A heartbeat has no entries.
    m.append_entries = {6, 40, 5, 39, nullptr, 0};
    auto h = DecodeMessage(body(m, 77)).value();
    EXPECT_EQ(h.Msg().append_entries.n_entries, 0u);
    EXPECT_EQ(h.Seq(), 77u);
  }
  {
    raft_message m = base(RAFT_IO_APPEND_ENTRIES_RESULT);
    m.append_entries_result = {4, 12, 30};
    auto d = DecodeMessage(body(m)).value();
    EXPECT_EQ(d.Msg().append_entries_result.rejected, 12u);
    EXPECT_EQ(d.Msg().append_entries_result.last_log_index, 30u);
  }
  {
    raft_message m = base(RAFT_IO_INSTALL_SNAPSHOT);
    raft_configuration conf;
    raft_configuration_init(&conf);
    ASSERT_EQ(raft_configuration_add(&conf, 11, "cid.x-0.grp", RAFT_VOTER), 0);
    ASSERT_EQ(raft_configuration_add(&conf, 12, "cid.x-1.grp", RAFT_STANDBY), 0);
    std::string data(100000, 's');
    // A NUL in the middle shows that snapshot data is carried by length and not treated as a C
    // string.
    data[777] = '\0';
    // The message borrows conf and data; the configuration stays the test's own and is closed
    // below, while the decoded message frees a separate one.
    m.install_snapshot = {8, 500, 7, conf, 480, {data.data(), data.size()}};
    auto d = DecodeMessage(body(m)).value();
    auto& s = d.Msg().install_snapshot;
    EXPECT_EQ(s.last_index, 500u);
    EXPECT_EQ(s.conf_index, 480u);
    ASSERT_EQ(s.conf.n, 2u);
    EXPECT_EQ(s.conf.servers[1].id, 12u);
    EXPECT_STREQ(s.conf.servers[1].address, "cid.x-1.grp");
    EXPECT_EQ(s.conf.servers[1].role, RAFT_STANDBY);
    EXPECT_EQ(bytes(s.data), data);
    raft_configuration_close(&conf);
  }
  {
    raft_message m = base(RAFT_IO_TIMEOUT_NOW);
    m.timeout_now = {3, 20, 2};
    auto d = DecodeMessage(body(m)).value();
    EXPECT_EQ(d.Msg().timeout_now.last_log_index, 20u);
  }
  {
    std::string out;
    EncodeRemovedNotice(0xfeedface12345678ull, "cid.x-1.grp", 41, out);
    // The notice has an encoder of its own, so its prefix is stripped here rather than by the
    // helper.
    auto d = DecodeMessage(std::string_view(out).substr(4)).value();
    EXPECT_EQ(d.Msg().type, kRemovedNotice);
    EXPECT_EQ(d.Msg().server_id, 0xfeedface12345678ull);
    EXPECT_STREQ(d.Msg().server_address, "cid.x-1.grp");
    EXPECT_EQ(d.NoticeTerm(), 41u);
    // Starting at 4, size - 5 bytes is one less than the whole body, so the final term is short by
    // one byte.
    EXPECT_FALSE(DecodeMessage(std::string_view(out).substr(4, out.size() - 5)));  // cut short
  }
}

TEST(RaftFraming, DamagedBodiesAreRefused) {
  char a[] = "payload";
  raft_entry es[2] = {{5, RAFT_COMMAND, {a, 7}, nullptr}, {5, RAFT_COMMAND, {a, 3}, nullptr}};
  raft_message m = base(RAFT_IO_APPEND_ENTRIES);
  m.append_entries = {6, 40, 5, 39, es, 2};
  std::string ae = body(m);
  raft_message s = base(RAFT_IO_INSTALL_SNAPSHOT);
  raft_configuration conf;
  raft_configuration_init(&conf);
  ASSERT_EQ(raft_configuration_add(&conf, 1, "a", RAFT_VOTER), 0);
  s.install_snapshot = {8, 500, 7, conf, 480, {a, 7}};
  std::string is = body(s);
  // Can be closed already, since the encoded body holds its own copy of the servers.
  raft_configuration_close(&conf);
  // Every cut short body fails, and so does one byte too many.
  for (const std::string* b : {&ae, &is}) {
    // Includes n = 0, the empty body. A cut inside a field and a cut between two fields must both
    // fail, as the counts and lengths before it promise more.
    for (size_t n = 0; n < b->size(); ++n) EXPECT_FALSE(DecodeMessage(b->substr(0, n))) << n;
    EXPECT_FALSE(DecodeMessage(*b + "x"));
  }
  struct Case {
    const char* name;
    size_t at;  // byte offset to overwrite
    std::string with;
  };
  // Offsets: version 0, type 1-2, id 3-10, address length 11-14.
  std::vector<Case> cases = {
      {"version", 0, "\x01"},
      {"unknown type", 1, std::string("\x00\x09", 2)},
      {"address over the bound", 11, std::string("\x00\x10\x00\x00", 4)},
      {"entry count over the body", 15 + 11 + 40, std::string("\x00\x0f\xff\xff", 4)},
  };
  // The entry count written by the last case is 0x000fffff, or 1048575, one below the fixed
  // maximum, so it is the bound taken from the body that refuses it. Behind the count are 38
  // bytes, and 38 / 14 allows 2 entries, exactly the number in the undamaged body.
  for (const Case& c : cases) {
    std::string b = ae;
    // Replaces as many bytes as it writes, so the body keeps its length and later offsets stay
    // valid. Values with NUL bytes are built with an explicit size for the same reason.
    b.replace(c.at, c.with.size(), c.with);
    EXPECT_FALSE(DecodeMessage(b)) << c.name;
  }
  // Random damage never crashes and never leaks (ASan/LSan builds).
  std::mt19937 rng(7);
  // Alternates between the two bodies that make the decoder allocate. The result is ignored, since
  // damage that lands in payload bytes still gives a valid message.
  for (int i = 0; i < 2000; ++i) {
    std::string b = (i % 2) ? ae : is;
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] = static_cast<char>(rng());
    (void)DecodeMessage(b);
  }
}

// Steps on one follower's claim about one leader: appends with entries
// (n > 0) and heartbeats, each with the sequence the leader gave it.
TEST(RaftFraming, HeartbeatsThatOvertakeAnAppendNameWhatArrived) {
  struct Step {
    const char* name;
    raft_term term;
    raft_index prev;
    raft_term prevTerm;
    raft_index commit;
    unsigned n;  // entries, each of the step's term
    uint64_t seq;
    int atMs;  // since the first step
    // The heartbeat the engine gets: changed, and then these.
    bool changed;
    // Read only when changed is true; for other steps the message must come out with the values it
    // went in with.
    raft_index wantPrev = 0;
    raft_term wantPrevTerm = 0;
    raft_index wantCommit = 0;
  };
  const base::Duration lost = std::chrono::seconds(10);
  // In the first scenario two entries after index 10 put the claim at 12 in term 3, so a heartbeat
  // naming 14 with sequence 2 is turned back to 12. In the second, the wait starts at 0 ms: at
  // 10000 ms it isn't yet over the limit, at 10001 ms it is. In the third, sequence 1 is below the
  // 9 that has arrived, so nothing was overtaken.
  std::vector<std::vector<Step>> scenarios = {
      {
          {"unknown leader: as it is", 3, 9, 2, 9, 0, 4, 0, false},
          {"first append", 3, 10, 2, 9, 2, 1, 0, false},
          {"heartbeat after it", 3, 12, 3, 12, 0, 1, 0, false},
          {"heartbeat ahead of append 2", 3, 14, 3, 14, 0, 2, 5, true, 12, 3, 12},
          {"its commit stays when lower", 3, 14, 3, 11, 0, 2, 6, true, 12, 3, 11},
          {"append 2 arrives", 3, 12, 3, 12, 2, 2, 7, false},
          {"heartbeat after append 2", 3, 14, 3, 14, 0, 2, 8, false},
          {"a new term's heartbeat ahead of its append", 4, 16, 4, 14, 0, 3, 9, false},
      },
      {
          {"append", 5, 0, 0, 0, 3, 1, 0, false},
          {"heartbeat ahead of append 2", 5, 7, 5, 7, 0, 2, 0, true, 3, 5, 3},
          {"still within the time-out", 5, 7, 5, 7, 0, 2, 10000, true, 3, 5, 3},
          {"append 2 lost", 5, 7, 5, 7, 0, 2, 10001, false},
      },
      {
          {"append 9", 6, 20, 6, 20, 2, 9, 0, false},
          {"a heartbeat numbered below what arrived", 6, 22, 6, 22, 0, 1, 1, false},
      },
  };
  auto t0 = base::Now();
  for (auto& steps : scenarios) {
    // One claim per scenario, carried from step to step, so the order of the steps is part of the
    // test.
    AppendClaim c;
    for (const Step& st : steps) {
      std::vector<raft_entry> es(st.n);
      for (auto& e : es) e = {st.term, RAFT_COMMAND, {nullptr, 0}, nullptr};
      raft_append_entries a{st.term, st.prev, st.prevTerm, st.commit, es.data(), st.n};
      // Time is computed from a fixed start instead of being slept through, which makes the
      // one-millisecond difference at the limit exact.
      bool changed = FollowAppend(c, a, st.seq, t0 + std::chrono::milliseconds(st.atMs), lost);
      EXPECT_EQ(changed, st.changed) << st.name;
      raft_index wp = st.changed ? st.wantPrev : st.prev, wc = st.changed ? st.wantCommit : st.commit;
      raft_term wt = st.changed ? st.wantPrevTerm : st.prevTerm;
      EXPECT_EQ(a.prev_log_index, wp) << st.name;
      EXPECT_EQ(a.prev_log_term, wt) << st.name;
      EXPECT_EQ(a.leader_commit, wc) << st.name;
      // The rewriting may move the position and the commit, but the leader's term has to stay.
      EXPECT_EQ(a.term, st.term) << st.name;
    }
  }
}

TEST(RaftFraming, FramesCrossStreamChunks) {
  server::testutil::MsgServer ms;
  auto a = RivuStreamLayer::New("c.a.g", ms.Connect(), nullptr, std::chrono::seconds(10)).value();
  auto b = RivuStreamLayer::New("c.b.g", ms.Connect(), nullptr, std::chrono::seconds(10)).value();
  auto acc = base::MakeChan<base::Result<RivuConnPtr>>(1);
  // Accepts in a task of its own while this one dials, then passes the result through the channel.
  // The deadline on receiving it makes a connection that never arrives fail rather than hang.
  base::Go([b, acc] { acc.Send(b->Accept()); });
  auto da = a->Dial("c.b.g", std::chrono::seconds(5)).value();
  auto ab = acc.RecvUntil(base::DeadlineIn(std::chrono::seconds(10))).value.value().value();

  std::string wire;
  raft_message v = base(RAFT_IO_REQUEST_VOTE);
  v.request_vote = {7, 3, 100, 6, false, true};
  ASSERT_FALSE(EncodeMessage(v, wire));
  // At 3 MiB it also exceeds ReadFrame's 64 KiB buffer and its 1 MiB reservation, so the body is
  // put together over many reads and has to grow.
  std::string big(3 << 20, 'e');  // larger than one message's payload
  raft_entry e{9, RAFT_COMMAND, {big.data(), big.size()}, nullptr};
  raft_message m = base(RAFT_IO_APPEND_ENTRIES);
  m.append_entries = {9, 1, 1, 1, &e, 1};
  ASSERT_FALSE(EncodeMessage(m, wire));
  // Two frames in one write, the end of the second in a later write.
  ASSERT_FALSE(da->Write(std::string_view(wire).substr(0, wire.size() - 10)).err);
  // The second frame stays incomplete until these 10 bytes arrive, so its reader has to join data
  // from both writes.
  ASSERT_FALSE(da->Write(std::string_view(wire).substr(wire.size() - 10)).err);
  // Must stop exactly at the end of the first frame; taking even one byte too many would ruin the
  // length of the second.
  auto f1 = ReadFrame(*ab);
  ASSERT_TRUE(f1);
  EXPECT_TRUE(DecodeMessage(*f1).value().Msg().request_vote.pre_vote);
  auto f2 = ReadFrame(*ab);
  ASSERT_TRUE(f2);
  auto d2 = DecodeMessage(*f2).value();
  EXPECT_EQ(bytes(d2.Msg().append_entries.entries[0].buf), big);
  // A length over the limit is refused before anything is allocated.
  ASSERT_FALSE(da->Write(std::string("\xff\xff\xff\xff", 4)).err);
  // The prefix reads as 4294967295, against a limit of 1073741824. No body was sent after it, so
  // the stream holds nothing more when the next read begins.
  auto bad = ReadFrame(*ab);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("over the limit"), std::string::npos);
  da->Close();
  // With the stream closed at a frame boundary, the failure comes from reading the header, and the
  // caller must still be able to recognise it as the end of the stream.
  auto eof = ReadFrame(*ab);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEOF));
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace torvan::broker::server::divo::raft
