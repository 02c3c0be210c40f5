// Key-value buckets against the stand-in: configuration, names, subjects,
// reads and writes, markers, adoption, listings, watches and marker purges.
#include <algorithm>

#include "broker/client/rivu/kv.h"
#include "broker/client/rivu/object.h"
#include "js_test_util.h"

namespace jstest {
namespace {

using rivu::KeyValueOp;

class KVTest : public JsFixture {
 protected:
  // Failure is recorded with EXPECT, because gtest's ASSERT macros need a void function. The
  // caller therefore gets a null pointer and has to check it before use.
  rivu::KeyValuePtr Bucket(std::string name, uint8_t history = 5) {
    rivu::KeyValueConfig cfg;
    cfg.Bucket = std::move(name);
    cfg.History = history;
    auto kv = j->CreateKeyValue(&cfg);
    EXPECT_TRUE(kv.has_value()) << ErrText(kv.error());
    return kv ? *kv : nullptr;
  }
  // Receives up to the marker (or the end of the queue), bounded.
  std::vector<rivu::KeyValueEntryPtr> UntilMarker(const rivu::KeyWatcherPtr& w, bool& marker) {
    std::vector<rivu::KeyValueEntryPtr> out;
    marker = false;
    // The deadline is renewed for each receive, so 5s bounds the gap between entries and not the
    // whole drain. A timeout or a closed queue leaves marker false, and that is how a caller tells
    // a cut-off listing from a complete one.
    for (;;) {
      auto r = w->Updates().RecvUntil(base::DeadlineIn(5s));
      if (!r.ok() || !r.value) break;
      // The value is an optional holding a pointer. An engaged optional with a null pointer is the
      // marker, so both levels are tested, in this order.
      if (!*r.value) {
        marker = true;
        break;
      }
      out.push_back(*r.value);
    }
    return out;
  }
  // Waits (bounded) until the queue is closed, dropping what is left.
  bool Closed(const rivu::KeyWatcherPtr& w) {
    // Received values, markers included, are thrown away until the queue reports kClosed. Any
    // other failed receive, such as a timeout, yields false.
    for (;;) {
      auto r = w->Updates().RecvUntil(base::DeadlineIn(5s));
      if (r.status == base::ChanStatus::kClosed) return true;
      if (!r.ok()) return false;
    }
  }
  json StoredConfig(const std::string& stream) {
    auto si = j->StreamInfo(stream);
    EXPECT_TRUE(si.has_value());
    // Marshalling the config again lets a test compare fields under their wire names and texts,
    // such as "discard" being "new", instead of enum values.
    auto body = rivu::Marshal(si->Config);
    return json::parse(*body);
  }
};

TEST(KVRules, NamesAndKeys) {
  // A key may hold dots, slashes and equals signs where a bucket name may not, so "a.b" and
  // "a/b=c" pass as keys only. A dot at either end, a wildcard, a space, a non-ASCII letter or an
  // empty text fails both.
  struct Case {
    std::string text;
    bool key, bucket;
  } cases[] = {
      {"", false, false},        {"a", true, true},          {"a.b", true, false},   {".a", false, false},
      {"a.", false, false},      {"a*", false, false},       {"a>", false, false},   {"a b", false, false},
      {"-/_=.x", true, false},   {"Ab-9_", true, true},      {"a/b=c", true, false}, {"über", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(rivu::keyValid(c.text), c.key) << c.text;
    EXPECT_EQ(rivu::bucketValid(c.text), c.bucket) << c.text;
  }
  EXPECT_EQ(rivu::String(KeyValueOp::KeyValuePurge), "KeyValuePurgeOp");
  // A value outside the enumerators gets a fallback text.
  EXPECT_EQ(rivu::String(static_cast<KeyValueOp>(7)), "Unknown Operation");
}

TEST(KVRules, ConfigDerivation) {
  // The duplicate window is 2min unless a non-zero TTL is shorter: a TTL of 30s gives 30s, 5min
  // still gives 2min, and 0 means no TTL and gives 2min. History 0 becomes one message per
  // subject, 64 is the highest value accepted, and 65 is refused.
  struct Case {
    uint8_t history;
    base::Duration ttl;
    int64_t perSubject;
    base::Duration dup;
    std::string err;
  } cases[] = {
      {0, 0s, 1, 2min, ""},   {64, 30s, 64, 30s, ""}, {65, 0s, 0, 0s, "rivu: history limited to a max of 64"},
      {3, 5min, 3, 2min, ""},
  };
  for (auto& c : cases) {
    rivu::KeyValueConfig cfg;
    cfg.Bucket = "b";
    cfg.History = c.history;
    cfg.TTL = c.ttl;
    auto sc = rivu::kvStreamConfig(cfg, true);
    // In an error row the perSubject and dup columns are fillers, since the loop moves on before
    // reading them.
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(sc.error()), c.err);
      continue;
    }
    ASSERT_TRUE(sc.has_value());
    EXPECT_EQ(sc->MaxMsgsPerSubject, c.perSubject);
    EXPECT_EQ(sc->MaxAge, c.ttl);
    // The cast matters for the failure text: a uint8_t would be streamed as a character.
    EXPECT_EQ(sc->Duplicates, c.dup) << int(c.history);
    EXPECT_EQ(sc->Subjects, std::vector<std::string>{"$KV.b.>"});
    // The true passed to kvStreamConfig selects New. The last check of this test passes false and
    // gets Old.
    EXPECT_EQ(sc->Discard, rivu::DiscardPolicy::New);
    EXPECT_EQ(sc->MaxBytes, -1);
    EXPECT_EQ(sc->MaxMsgSize, -1);
    EXPECT_TRUE(sc->AllowRollup && sc->DenyDelete && sc->AllowDirect);
  }
  // Mirror and sources are copies with the stream prefix; no subjects.
  rivu::KeyValueConfig cfg;
  cfg.Bucket = "b";
  cfg.Mirror = rivu::StreamSource{.Name = "o"};
  auto sc = rivu::kvStreamConfig(cfg, false);
  EXPECT_EQ(sc->Mirror->Name, "KV_o");
  EXPECT_TRUE(sc->MirrorDirect);
  EXPECT_TRUE(sc->Subjects.empty());
  // The prefix was put on a copy, so the caller's config can be used for another call without
  // becoming "KV_KV_o".
  EXPECT_EQ(cfg.Mirror->Name, "o");
  // The mirror is cleared so that the next derivation sees sources alone.
  cfg.Mirror.reset();
  cfg.Sources = {rivu::StreamSource{.Name = "x"}, rivu::StreamSource{.Name = "KV_y"}};
  sc = rivu::kvStreamConfig(cfg, false);
  EXPECT_EQ(sc->Sources[0].Name, "KV_x");
  // A name that already starts with KV_ is kept as it is.
  EXPECT_EQ(sc->Sources[1].Name, "KV_y");
  EXPECT_EQ(cfg.Sources[0].Name, "x");
  EXPECT_EQ(sc->Discard, rivu::DiscardPolicy::Old);
}

TEST(KVRules, MirrorAndPrefixSubjects) {
  auto s = std::make_unique<streamsim::Server>();
  auto nc = Dial(*s);
  auto j = Js(nc);
  rivu::StreamInfo si;
  si.Config.Name = "KV_b";
  si.Config.Mirror = rivu::StreamSource{.Name = "KV_o", .External = rivu::ExternalStream{"X", ""}};
  auto kv = rivu::mapStreamToKVS(j, si);
  EXPECT_EQ(kv->name, "b");
  // With an external API the write goes through its prefix "X." to the origin bucket o, while
  // reads use the origin's subject without that prefix.
  EXPECT_EQ(kv->writeSubject("k"), "X.$KV.o.k");
  EXPECT_EQ(kv->readSubject("k"), "$KV.o.k");
  si.Config.Mirror->External.reset();
  kv = rivu::mapStreamToKVS(j, si);
  EXPECT_EQ(kv->writeSubject("k"), "$KV.o.k");
  // Without the external part a plain write still targets origin bucket o, but updates and reads
  // stay with the mirror's own name b.
  EXPECT_EQ(kv->updateSubject("k"), "$KV.b.k");
  EXPECT_EQ(kv->readSubject("k"), "$KV.b.k");
  // A custom API prefix leads writes and updates, never reads.
  JsTestPeer::SetPrefix(*j, "$JS.hub.API.");
  // The mirror has to go first, or its origin would still decide the write subject.
  si.Config.Mirror.reset();
  kv = rivu::mapStreamToKVS(j, si);
  EXPECT_TRUE(kv->useJSPfx);
  EXPECT_EQ(kv->writeSubject("k"), "$JS.hub.API.$KV.b.k");
  EXPECT_EQ(kv->updateSubject("k"), "$JS.hub.API.$KV.b.k");
  EXPECT_EQ(kv->readSubject("k"), "$KV.b.k");
  nc->Close();
}

TEST_F(KVTest, VersionsAndDiscard) {
  // The rows sit on both sides of two limits: below 2.6.2 buckets are refused, and from 2.7.2 on
  // the stream is made with discard "new" instead of "old".
  struct Case {
    std::string version;
    std::string err;
    std::string discard;
  } cases[] = {
      {"2.6.1", "rivu: key-value requires at least server version 2.6.2", ""},
      {"2.7.1", "", "old"},
      {"2.7.2", "", "new"},
  };
  int n = 0;
  for (auto& c : cases) {
    // The version has to be set before Connect, so that the new connection and its j work with it.
    s.SetVersion(c.version);
    Connect();
    rivu::KeyValueConfig cfg;
    cfg.Bucket = fmt::format("v{}", n++);
    auto kv = j->CreateKeyValue(&cfg);
    if (!c.err.empty()) {
      EXPECT_EQ(ErrText(kv.error()), c.err);
      EXPECT_EQ(ErrText(j->KeyValue(cfg.Bucket).error()), c.err);
      continue;
    }
    ASSERT_TRUE(kv.has_value()) << ErrText(kv.error());
    EXPECT_EQ(StoredConfig("KV_" + cfg.Bucket)["discard"], c.discard) << c.version;
  }
  // The loop ended on 2.7.2, which supports buckets, so these errors come from the arguments and
  // not from the version.
  EXPECT_EQ(j->CreateKeyValue(nullptr).error(), rivu::ErrKeyValueConfigRequired);
  rivu::KeyValueConfig bad;
  bad.Bucket = "a.b";
  EXPECT_EQ(j->CreateKeyValue(&bad).error(), rivu::ErrInvalidBucketName);
  EXPECT_EQ(j->DeleteKeyValue(""), rivu::ErrInvalidBucketName);
}

TEST_F(KVTest, OpenAndAdopt) {
  EXPECT_EQ(j->KeyValue("missing").error(), rivu::ErrBucketNotFound);
  // Negating per gives the streams plain0 and plain1. Both carry the KV_ prefix and exist, yet
  // neither has a positive per-subject limit, so opening reports a bad bucket and not a missing
  // one.
  for (int64_t per : {0, -1}) {
    auto cfg = Stream(fmt::format("KV_plain{}", -per), {fmt::format("plain{}.>", -per)});
    cfg.MaxMsgsPerSubject = per;
    ASSERT_TRUE(j->AddStream(&cfg).has_value());
    EXPECT_EQ(j->KeyValue(fmt::format("plain{}", -per)).error(), rivu::ErrBadBucket);
  }
  // Made by an older server (discard old), then asked for again: adopted.
  s.SetVersion("2.7.1");
  Connect();
  ASSERT_TRUE(Bucket("orders"));
  s.SetVersion("2.9.0");
  Connect();
  ASSERT_TRUE(Bucket("orders"));
  // The first create stored "old". The second wants "new", finds the name taken by a stream that
  // differs just there, and sends one update instead of failing.
  EXPECT_EQ(StoredConfig("KV_orders")["discard"], "new");
  EXPECT_EQ(s.RequestsFor("$JS.API.STREAM.UPDATE.KV_orders").size(), 1u);
  // Identical: the create itself answers. Any other difference: refused.
  ASSERT_TRUE(Bucket("orders"));
  rivu::KeyValueConfig other;
  other.Bucket = "orders";
  // Nine differs from the stored history of 5, a difference that must not be adopted silently.
  other.History = 9;
  auto kv = j->CreateKeyValue(&other);
  EXPECT_TRUE(kv.error().Is(rivu::ErrStreamNameAlreadyInUse)) << ErrText(kv.error());
  // Requests were not cleared in between, so a count still at 1 shows that neither the identical
  // nor the refused create sent an update.
  EXPECT_EQ(s.RequestsFor("$JS.API.STREAM.UPDATE.KV_orders").size(), 1u);
  auto opened = j->KeyValue("orders");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->Bucket(), "orders");
  // Calls that return a bare error are checked with EXPECT_FALSE: an empty error converts to false
  // and means success.
  EXPECT_FALSE(j->DeleteKeyValue("orders"));
  EXPECT_EQ(j->KeyValue("orders").error(), rivu::ErrBucketNotFound);
}

// Both config arguments are equal in the second check, so the difference can come only from the
// raw text, where "sources" is an empty list instead of being left out. The third check keeps the
// text and changes the wanted config.
TEST(KVRules, AdoptionTellsAnEmptyListFromAnAbsentOne) {
  rivu::StreamConfig a;
  a.Name = "KV_b";
  a.Subjects = {"$KV.b.>"};
  auto text = rivu::Marshal(a);
  EXPECT_TRUE(rivu::sameStreamConfig(a, *text, a));
  json raw = json::parse(*text);
  raw["sources"] = json::array();
  EXPECT_FALSE(rivu::sameStreamConfig(a, raw.dump(), a));
  rivu::StreamConfig b = a;
  b.Placement = rivu::Placement{"c", {"x"}};
  EXPECT_FALSE(rivu::sameStreamConfig(a, *text, b));
}

TEST_F(KVTest, ReadsWritesAndMarkers) {
  auto kv = Bucket("orders");
  ASSERT_TRUE(kv);
  auto r1 = kv->Put("o.1", "a");
  ASSERT_TRUE(r1.has_value()) << ErrText(r1.error());
  auto r2 = kv->PutString("o.1", "b");
  auto other = kv->Put("o.2", "x");
  ASSERT_TRUE(r2 && other);
  EXPECT_EQ(s.RequestsFor("$KV.orders.o.1").size(), 2u);
  auto e = kv->Get("o.1");
  ASSERT_TRUE(e.has_value()) << ErrText(e.error());
  EXPECT_EQ((*e)->Value(), "b");
  EXPECT_EQ((*e)->Revision(), *r2);
  EXPECT_EQ((*e)->Bucket(), "orders");
  EXPECT_EQ((*e)->Operation(), KeyValueOp::KeyValuePut);
  // The bucket keeps 5 messages per key, so the overwritten first revision can still be read.
  // Revision 0 asks for the latest.
  EXPECT_EQ((*kv->GetRevision("o.1", *r1))->Value(), "a");
  EXPECT_EQ((*kv->GetRevision("o.1", 0))->Value(), "b");
  // This revision exists in the stream but belongs to o.2, so for o.1 it counts as not found.
  EXPECT_EQ(kv->GetRevision("o.1", *other).error(), rivu::ErrKeyNotFound);
  EXPECT_EQ(kv->Get("none").error(), rivu::ErrKeyNotFound);
  for (auto* bad : {"", ".a", "a*", "a b"}) {
    EXPECT_EQ(kv->Get(bad).error(), rivu::ErrInvalidKey);
    EXPECT_EQ(kv->Put(bad, "v").error(), rivu::ErrInvalidKey);
    EXPECT_EQ(kv->Delete(bad), rivu::ErrInvalidKey);
  }

  // Create over a value: the update's text, then "key exists".
  auto c = kv->Create("o.1", "c");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().ends_with(": key exists")) << c.error().Text();
  // One error answers both questions: Is recognises the client's own ErrKeyExists, and GetAPIError
  // still digs out the server's error with its code.
  EXPECT_TRUE(c.error().Is(rivu::ErrKeyExists));
  auto api = rivu::GetAPIError(c.error());
  ASSERT_TRUE(api);
  EXPECT_EQ(api->ErrorCode, 10071);
  // Update with a stale revision: the server's refusal, unchanged.
  auto u = kv->Update("o.1", "c", *r1);
  // The last revision is r2 by now, so r1 is stale. It is the same server code as for Create
  // above, but without the added "key exists" text.
  EXPECT_EQ(rivu::GetAPIError(u.error())->ErrorCode, 10071);
  EXPECT_FALSE(u.error().Text().ends_with("key exists"));
  ASSERT_TRUE(kv->Update("o.1", "c", *r2).has_value());

  // Delete and purge markers read as missing keys.
  ASSERT_FALSE(kv->Delete("o.1"));
  EXPECT_EQ(kv->Get("o.1").error(), rivu::ErrKeyNotFound);
  // The internal get returns the marker entry together with ErrKeyDeleted. The public Get hides
  // both behind ErrKeyNotFound, so the cast is needed to learn the marker's revision.
  auto del = static_cast<rivu::kvs&>(*kv).get("o.1", 0);
  ASSERT_TRUE(del.first);
  EXPECT_EQ(del.second, rivu::ErrKeyDeleted);
  EXPECT_EQ(del.first->Operation(), KeyValueOp::KeyValueDelete);
  // Create over the marker expects the marker's revision.
  auto created = kv->Create("o.1", "again");
  ASSERT_TRUE(created.has_value()) << ErrText(created.error());
  // The last request on the subject is the write that got through, and its header must name the
  // marker's revision.
  auto upd = s.RequestsFor("$KV.orders.o.1").back();
  EXPECT_NE(upd.hdr.find(fmt::format("Rivu-Expected-Last-Subject-Sequence: {}", del.first->Revision())),
            std::string::npos);
  ASSERT_FALSE(kv->Purge("o.1"));
  EXPECT_EQ(kv->Get("o.1").error(), rivu::ErrKeyNotFound);
  size_t left = 0;
  for (auto& m : s.Messages("KV_orders"))
    if (m.subject == "$KV.orders.o.1") left++;
  // Before the purge the key had five messages: a, b, c, the delete marker and "again".
  EXPECT_EQ(left, 1u);  // the purge marker rolled up its key
  EXPECT_NE(s.RequestsFor("$KV.orders.o.1").back().hdr.find("Rivu-Rollup: sub"), std::string::npos);

  auto st = kv->Status();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)->Bucket(), "orders");
  EXPECT_EQ((*st)->History(), 5);
  // Status counts messages and not live keys: the purge marker of o.1 and the value of o.2 make 2.
  EXPECT_EQ((*st)->Values(), 2u);
  EXPECT_EQ((*st)->BackingStore(), "RodEvuzar");
}

TEST_F(KVTest, HistoryLimitAndListings) {
  auto kv = Bucket("orders", 2);
  ASSERT_TRUE(kv);
  for (auto* v : {"1", "2", "3"}) ASSERT_TRUE(kv->Put("k", v).has_value());
  auto h = kv->History("k");
  ASSERT_TRUE(h.has_value()) << ErrText(h.error());
  // Three puts with a history of 2 drop "1". The rest comes oldest first.
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0]->Value(), "2");
  EXPECT_EQ((*h)[1]->Value(), "3");
  auto one = Bucket("single", 1);
  ASSERT_TRUE(one->Put("k", "a") && one->Put("k", "b"));
  EXPECT_EQ(one->History("k")->size(), 1u);

  // An ordinary stream stands beside the buckets, so both listings have to leave it out.
  auto plain = Stream("OTHER", {"other.>"});
  ASSERT_TRUE(j->AddStream(&plain).has_value());
  std::vector<std::string> names;
  // Holding the queue in the loop's init part keeps it alive for the whole loop. Recv gives an
  // empty optional once the queue is closed and drained.
  for (auto ch = j->KeyValueStoreNames(); auto n = ch.Recv();) names.push_back(*n);
  std::sort(names.begin(), names.end());
  // Names are stream names with the KV_ prefix, whereas the statuses below report bare bucket
  // names. Sorting keeps the checks free of listing order.
  EXPECT_EQ(names, (std::vector<std::string>{"KV_orders", "KV_single"}));
  std::vector<std::string> buckets;
  for (auto ch = j->KeyValueStores(); auto st = ch.Recv();) buckets.push_back((*st)->Bucket());
  std::sort(buckets.begin(), buckets.end());
  EXPECT_EQ(buckets, (std::vector<std::string>{"orders", "single"}));
  // No bucket at all: the queue just closes.
  ASSERT_FALSE(j->DeleteKeyValue("orders"));
  ASSERT_FALSE(j->DeleteKeyValue("single"));
  // The stream OTHER still exists here, so the server has something to list and the queue must
  // close without items all the same.
  EXPECT_FALSE(j->KeyValueStores().Recv().has_value());
}

TEST_F(KVTest, WatchMarkerDeltasAndLiveUpdates) {
  auto kv = Bucket("orders");
  ASSERT_TRUE(kv);
  // Empty: the marker comes from Watch itself.
  auto w = kv->WatchAll();
  ASSERT_TRUE(w.has_value()) << ErrText(w.error());
  // TryRecv does not wait, so the marker has to be queued already when WatchAll returns.
  auto first = (*w)->Updates().TryRecv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first.value, nullptr);
  EXPECT_FALSE((*w)->Stop());
  EXPECT_TRUE(Closed(*w));
  EXPECT_EQ(kv->Keys().error(), rivu::ErrNoKeysFound);
  EXPECT_EQ(kv->History("a").error(), rivu::ErrKeyNotFound);

  ASSERT_TRUE(kv->Put("a", "1") && kv->Put("a", "2") && kv->Put("b", "3") && kv->Put("c", "4"));
  w = kv->WatchAll();
  ASSERT_TRUE(w.has_value());
  bool marker = false;
  auto got = UntilMarker(*w, marker);
  ASSERT_TRUE(marker);
  // Four puts give three entries, because a watch starts with the last value of each key and "1"
  // was replaced by "2".
  ASSERT_EQ(got.size(), 3u);
  // Delta counts the entries still to come, so it runs 2, 1, 0.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(got[i]->Delta(), 2 - i);
  EXPECT_EQ(got[0]->Key(), "a");
  EXPECT_EQ(got[0]->Value(), "2");
  // The watch stays open after the marker, and later writes arrive on the same queue.
  auto rev = kv->Put("b", "live");
  ASSERT_TRUE(rev.has_value());
  auto live = (*w)->Updates().RecvUntil(base::DeadlineIn(5s));
  // Testing the inner pointer too makes sure that no second marker arrived.
  ASSERT_TRUE(live.ok() && *live.value);
  EXPECT_EQ((*live.value)->Revision(), *rev);
  EXPECT_EQ((*live.value)->Value(), "live");
  // A message that is no stream message is skipped.
  const std::string deliver = s.LastConsumerConfig().value("deliver_subject", std::string());
  s.Deliver(deliver, "", "", "not stream");
  ASSERT_TRUE(kv->Put("c", "after").has_value());
  live = (*w)->Updates().RecvUntil(base::DeadlineIn(5s));
  ASSERT_TRUE(live.ok() && *live.value);
  EXPECT_EQ((*live.value)->Value(), "after");
  EXPECT_FALSE((*w)->Stop());
  EXPECT_TRUE(Closed(*w));

  auto keys = kv->Keys();
  ASSERT_TRUE(keys.has_value());
  // This order follows the last writes: a's "2" is the oldest, then b's "live", then c's "after".
  EXPECT_EQ(*keys, (std::vector<std::string>{"a", "b", "c"}));
  // Listing keys needs no values, so the consumer must ask for headers only. The false default
  // makes a missing field fail.
  EXPECT_EQ(s.LastConsumerConfig().value("headers_only", false), true);
}

TEST_F(KVTest, DeletedKeysWatchContextAndStop) {
  auto kv = Bucket("orders");
  ASSERT_TRUE(kv->Put("k", "1") && kv->Put("k", "2"));
  ASSERT_FALSE(kv->Delete("k"));
  // A key whose last entry is a delete marker is not listed, but its history below still shows
  // both values and the marker.
  EXPECT_EQ(kv->Keys().error(), rivu::ErrNoKeysFound);
  auto h = kv->History("k");
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0]->Value(), "1");
  EXPECT_EQ((*h)[2]->Operation(), KeyValueOp::KeyValueDelete);

  // The context's end closes the queue.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto w = kv->Watch("k", {rivu::ContextOpt{ctx}});
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->Context().has_value());
  cancel();
  // The entry and the marker may still be queued when the context ends, and Closed drops them on
  // the way.
  EXPECT_TRUE(Closed(*w));
}

TEST_F(KVTest, StopEndsAHandlerBlockedOnAFullQueue) {
  auto kv = Bucket("big", 1);
  // There must be more keys than the queue's 256 places, so that with no receiver the handler
  // blocks on its next send.
  for (int i = 0; i < 300; i++) ASSERT_TRUE(kv->Put(fmt::format("k{}", i), "v").has_value());
  auto w = kv->WatchAll();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(Eventually([&] { return (*w)->Updates().Len() == 256; }));
  EXPECT_FALSE((*w)->Stop());
  // Nobody receives: the handler gave up its send, so the delivery task
  // ended and closed the queue with what it holds.
  EXPECT_TRUE(Eventually([&] { return (*w)->Updates().Closed(); }));
  EXPECT_EQ((*w)->Updates().Len(), 256u);
}

TEST_F(KVTest, PurgeDeletesKeepsYoungMarkers) {
  auto kv = Bucket("orders");
  // The present time is read once, so that the three clock settings below lie at exact distances
  // from one another.
  const int64_t now = rivu::Time::Now().ToUnixNano();
  auto at = [&](base::Duration ago) {
    s.SetClock([t = now - std::chrono::duration_cast<std::chrono::nanoseconds>(ago).count()] { return t; });
  };
  at(3h);
  ASSERT_TRUE(kv->Put("old", "1") && kv->Put("young", "1") && kv->Put("live", "1"));
  at(2h);
  ASSERT_FALSE(kv->Delete("old"));
  at(10min);
  ASSERT_FALSE(kv->Delete("young"));
  ASSERT_FALSE(kv->PurgeDeletes());
  std::vector<std::string> left;
  for (auto& m : s.Messages("KV_orders")) left.push_back(m.subject.substr(std::string("$KV.orders.").size()));
  // Three values and two markers went in. The 2h marker goes together with its value, the 10min
  // marker stays but loses its older value, and "live" is untouched, so two messages remain.
  EXPECT_EQ(left, (std::vector<std::string>{"live", "young"}));
  auto young = static_cast<rivu::kvs&>(*kv).get("young", 0);
  EXPECT_EQ(young.second, rivu::ErrKeyDeleted);
}

// This system's own message server announces 2.1.9.
TEST(OwnServerStores, VersionErrors) {
  rivutest::RealServer srv;
  auto nc = srv.Connect(false);
  ASSERT_TRUE(nc);
  auto j = Js(nc);
  rivu::KeyValueConfig kc;
  kc.Bucket = "b";
  // 2.1.9 lies below the required 2.6.2, so creating a bucket or an object store, and opening the
  // latter, is refused.
  EXPECT_EQ(j->CreateKeyValue(&kc).error(), rivu::ErrNeeds262);
  rivu::ObjectStoreConfig oc;
  oc.Bucket = "b";
  EXPECT_EQ(j->CreateObjectStore(&oc).error(), rivu::ErrNeeds262ObjectStore);
  EXPECT_EQ(j->ObjectStore("b").error(), rivu::ErrNeeds262ObjectStore);
  nc->Close();
}

}  // namespace
}  // namespace jstest
