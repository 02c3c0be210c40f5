/*
 * Checks the views from the stored figures to the JSON text. Most tests fill a group of channels
 * and a group of clients, build a snapshot view from them and compare its counts, texts and lists
 * with values worked out by hand. Building the ordinary view removes channels never seen from the
 * caller's group, so tests that need the groups untouched use the reading form. Ages are taken
 * relative to the current time and host rows relative to a given one, with the time zone fixed
 * where dates are printed. Two tests compare whole documents with stored JSON files and need the
 * jq program to check the order of keys.
 */
#include "pkg/api/views.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/api/test_helpers.h"
#include "pkg/api/texts.h"

namespace torvan::pkg::api {
namespace {

// Ninety seconds is half a minute past the point where the text becomes "1 minute ago" and half a
// minute short of the next minute, so a slow run does not change it.
const int64_t kAgo = 90000;  // "1 minute ago", stable for as long as a test runs

// Makes a channel entity whose two sides and the entity itself share one last-seen time. Passing 0
// for it makes a channel that was never seen, which a new view drops.
Entity channel(const std::string& kind, const std::string& name, int64_t seen, int64_t inMsgs, int64_t inVol,
               int64_t outMsgs = 0, int64_t outVol = 0) {
  Entity e = NewEntity(kind, name);
  e.In.SetMessages(inMsgs).SetVolume(inVol).SetLastSeen(seen);
  e.Out.SetMessages(outMsgs).SetVolume(outVol).SetLastSeen(seen);
  e.LastSeen = seen;
  return e;
}

// Client family "<kind>/<channel>" holding the given clients.
void clients(EntitiesGroup& g, const std::string& kind, const std::string& ch,
             const std::vector<std::pair<std::string, int64_t>>& names) {
  // The group key and the entity's type must be the same "<kind>/<channel>" string, since that is
  // how a view finds the clients of a channel. Each client gets one incoming message of 10 bytes
  // and nothing on the outgoing side.
  for (auto& [n, seen] : names) {
    Entity e = NewEntity(kind + "/" + ch, n);
    e.In.SetMessages(1).SetVolume(10).SetLastSeen(seen);
    e.LastSeen = seen;
    g.AddEntity(kind + "/" + ch, e);
  }
}

// The texts come from the numbers when asked, the age as of the fill and
// not of the asking; values never filled have none.
TEST(Views, ValueTextsAsOfTheFill) {
  BaseValues b;
  b.Messages = 1234567;
  b.Volume = 1500;
  b.LastSeen = NowMs() - 3000;
  const BaseValuesDTO d = NewBaseValuesDTOFromBaseValues(b);
  EXPECT_EQ(d.MessagesHumanized(), "1,234,567");
  EXPECT_EQ(d.VolumeHumanized(), "1.5 kB");
  EXPECT_EQ(d.ErrorsHumanized(), "0");
  // The expected text is made from the same two times the DTO holds, so the comparison does not
  // depend on how long the test has been running.
  EXPECT_EQ(d.LastActivityHumanized(), AgeTextAt(b.LastSeen, d.FilledAt));
  BaseValuesDTO old = d;
  // Moving the fill time ten minutes before the activity puts the activity in the future. A text
  // measured from the present would still say it was seconds ago.
  old.FilledAt = b.LastSeen - 10 * 60000;  // filled before that activity
  EXPECT_EQ(old.LastActivityHumanized(), "10 minutes from now");
  // A default DTO has no fill time, and its texts are empty instead of "0" or an age.
  EXPECT_EQ(BaseValuesDTO{}.MessagesHumanized(), "");
  EXPECT_EQ(BaseValuesDTO{}.LastActivityHumanized(), "");
}

// With no channels at all the families keep blank texts, while the view's own totals are filled
// and read "0" and "0 B". The cards must still come out complete, with shares that do not divide
// by the zero total.
TEST(Views, EmptyGroupGivesBlankFamilies) {
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  for (const FamilyDTO* f : {&s.Queues, &s.Pubsub, &s.CommandsQueries}) {
    EXPECT_EQ(f->Channels, 0);
    EXPECT_EQ(f->ChannelsHuman, "0");
    EXPECT_TRUE(f->ChannelsList.empty());
    EXPECT_EQ(f->Total.MessagesHumanized(), "");
    EXPECT_EQ(f->Incoming.VolumeHumanized(), "");
    EXPECT_EQ(f->ActiveChannelsHuman, "");
    // An age text is present even here: a last activity of zero reads as a long while ago, unlike
    // the blank figures above.
    EXPECT_EQ(f->LastActivityHuman, "a long while ago");
    EXPECT_FALSE(f->IsActive);
  }
  EXPECT_EQ(s.Queues.Name, "queues");
  EXPECT_EQ(s.Pubsub.Name, "pubsub");
  EXPECT_EQ(s.CommandsQueries.Name, "request_reply");
  EXPECT_EQ(s.Total.MessagesHumanized(), "0");
  EXPECT_EQ(s.Total.VolumeHumanized(), "0 B");
  const auto& c = *s.StatsCards.Channels;
  EXPECT_EQ(c.PrimaryItemCaption, "Active");
  EXPECT_EQ(c.PrimaryItemValue, "0");
  EXPECT_EQ(c.SecondaryItemValue, "0");
  // A share of a zero total is the plain "0%". A zero share of a total above zero has a decimal,
  // "0.0%", as later tests show.
  for (auto* sec : {&c.Queues, &c.PubSub, &c.CommandsQueries}) {
    EXPECT_EQ((*sec)->Caption, "(0/0)");
    EXPECT_EQ((*sec)->Value, "0%");
  }
  EXPECT_EQ(s.StatsCards.Clients->PrimaryItemValue, "0");
  EXPECT_EQ(s.StatsCards.Clients->Queues->Caption, "(0)");
  EXPECT_EQ(s.StatsCards.Incoming->PrimaryItemValue, "0");
  EXPECT_EQ(s.StatsCards.Incoming->SecondaryItemValue, "0 B");
  EXPECT_EQ(s.StatsCards.Outgoing->PubSub->Caption, "(0/0)");
  std::string j = ToJSON(s);
  // Empty collections are written as [] and {}, not as null, so a reader can loop over them
  // without a check.
  EXPECT_NE(j.find("\"topChannels\":[]"), std::string::npos);
  EXPECT_NE(j.find("\"trafficChannels\":{\"channels\":{}}"), std::string::npos);
  // The clients card has no second caption or value in JSON.
  auto doc = nlohmann::json::parse(j);
  EXPECT_FALSE(doc["statsCards"]["clients"].contains("secondaryItemCaption"));
  EXPECT_TRUE(doc["statsCards"]["channels"].contains("secondaryItemCaption"));
}

// Client and channel views make their totals and age texts when asked: the
// figures of the entity's sides combined, and the age as of the fill.
TEST(Views, ClientAndChannelTotalsAndAge) {
  Entity e = channel("queues", "orders", NowMs() - kAgo, 5, 50, 7, 70);
  // A is on both sides and B only receives, so the sides hold 1 and 2 clients but their
  // combination holds 2, not 3.
  e.SetClient("send", "A").SetClient("receive", "A").SetClient("receive", "B");
  e.In.SetErrors(2).SetWaiting(3).SetExpired(4).SetDelayed(5).SetResponses(6).SetLastSeen(NowMs() - 2 * kAgo);
  // The incoming side already waits with 3, so a plain sum would overflow; the combined figure has
  // to stay at INT64_MAX.
  e.Out.SetErrors(1).SetWaiting(INT64_MAX).SetResponses(1);
  const ChannelDTO ch = NewChannelDTO("queues", "orders", e, EntitiesFamily{});
  const ClientDTO c = NewClientDTO("orders", e);
  // The reference is made by combining the sides directly and filling a DTO from the result. Both
  // Total() methods must give the same nine figures.
  const BaseValuesDTO want = NewBaseValuesDTOFromBaseValues(e.In.CombineWIth(e.Out));
  for (const BaseValuesDTO& t : {c.Total(), ch.Total()}) {
    for (auto [got, expected] : {std::pair{t.Messages, want.Messages}, {t.Volume, want.Volume},
                                 {t.Errors, want.Errors}, {t.Waiting, want.Waiting}, {t.Clients, want.Clients},
                                 {t.LastActivity, want.LastActivity}, {t.Expired, want.Expired},
                                 {t.Delayed, want.Delayed}, {t.Responses, want.Responses}})
      EXPECT_EQ(got, expected);
    EXPECT_EQ(t.Clients, 2);
    EXPECT_EQ(t.Waiting, INT64_MAX);
    EXPECT_EQ(t.LastActivityHumanized(), want.LastActivityHumanized());
  }
  EXPECT_EQ(c.LastActivityHuman(), AgeText(e.LastSeen));
  EXPECT_EQ(ch.LastActivityHuman(), AgeText(e.LastSeen));
  EXPECT_EQ(ch.ChannelKey(), "queues-orders");
  // Views that were never filled give empty texts, also through Total(), which combines two blank
  // sides.
  EXPECT_EQ(ClientDTO{}.LastActivityHuman(), "");
  EXPECT_EQ(ChannelDTO{}.LastActivityHuman(), "");
  EXPECT_EQ(ClientDTO{}.Total().MessagesHumanized(), "");
  EXPECT_EQ(ChannelDTO{}.Total().MessagesHumanized(), "");
}

// Follows two kinds of clients that are easy to mix up: those linked to a channel through
// SetClient, which give the counts of the sides, and those of the client group, which give the
// channel's client list.
TEST(Views, ChannelClientsAndCounts) {
  int64_t seen = NowMs() - kAgo;
  Entity e = channel("queues", "orders", seen, 5, 50, 7, 70);
  e.SetClient("send", "A").SetClient("receive", "A").SetClient("receive", "B");
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  ch.AddEntity("queues", e);
  ch.AddEntity("queues", channel("queues", "lonely", seen, 1, 1));
  ch.AddEntity("queues", channel("queues", "gone", 0, 1, 1));  // never seen: dropped
  // The client without a name is left out, so three entries give a list of two, and c1 comes
  // before c2, which was seen a second earlier.
  clients(cl, "queues", "orders", {{"c1", seen}, {"", seen}, {"c2", seen - 1000}});
  // Here the nameless client is the only one, which leaves the channel with no list at all instead
  // of an empty one.
  clients(cl, "queues", "lonely", {{"", seen}});
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  EXPECT_FALSE(ch.HasEntity("queues", "gone"));  // the caller's group changed
  ASSERT_EQ(s.Queues.ChannelsList.size(), 2u);
  const ChannelDTO* orders = nullptr;
  for (const auto& c : s.Queues.ChannelsList)
    if (c.Name == "orders") orders = &c;
  ASSERT_TRUE(orders);
  // A and B are linked, A on both sides: one client incoming, two outgoing and two in total.
  EXPECT_EQ(orders->Total().Clients, 2);
  EXPECT_EQ(orders->Incoming.Clients, 1);
  EXPECT_EQ(orders->Outgoing.Clients, 2);
  EXPECT_EQ(orders->ChannelKey(), "queues-orders");
  ASSERT_TRUE(orders->Clients);
  ASSERT_EQ(orders->Clients->size(), 2u);
  EXPECT_EQ((*orders->Clients)[0].Name, "c1");  // latest first
  EXPECT_EQ(s.Queues.Clients, 2);
  for (const auto& c : s.Queues.ChannelsList)
    if (c.Name == "lonely") EXPECT_FALSE(c.Clients);
  // 5 from orders and 1 from lonely; the message of the channel never seen is not counted.
  EXPECT_EQ(s.Queues.Incoming.Messages, 6);
  EXPECT_EQ(s.Channels, 2);
  EXPECT_EQ(s.ActiveChannels, 2);
  // The first number is the two listed clients. The second matches the sides added up, 1 and 2, so
  // A counts twice here although the distinct total is 2.
  for (const auto& t : s.TopChannels)
    if (t.Channel == "orders") EXPECT_EQ(t.Clients, "2/3");
  // The distinct clients of the sums are counted; the made view keeps the
  // figures, not the running sums' client maps.
  EXPECT_EQ(s.Queues.Outgoing.Clients, 2);
  EXPECT_EQ(s.Queues.Total.Clients, 2);
  EXPECT_EQ(s.Outgoing.Clients, 2);
  EXPECT_EQ(s.Incoming.Clients, 1);
  for (const BaseValues* b : {&s.inBaseValues, &s.outBaseValues, &s.Queues.inBaseValues, &s.Queues.outBaseValues})
    EXPECT_TRUE(b->ClientMap.empty());
}

// A client identifier counts once in each sum that holds it: in a family
// made of two kinds, across families and across the sides of a total.
TEST(Views, FamilyAndViewSumsCountEachClientOnce) {
  const int64_t seen = NowMs() - kAgo;
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  // One row links one client to one side of a channel: "send" feeds the incoming figures and
  // "receive" the outgoing ones. Rows that repeat a channel add a client to it.
  struct Link {
    const char *kind, *name, *side, *id;
  } links[] = {{"events", "e1", "send", "A"},         {"events", "e1", "receive", "B"},
               {"events_store", "s1", "send", "A"},   {"events_store", "s1", "receive", "C"},
               {"events_store", "s1", "receive", "B"}, {"commands", "c1", "receive", "B"},
               {"queries", "q1", "send", "D"},         {"queues", "qq", "receive", "A"}};
  for (const auto& l : links) {
    // The channel is added only on its first row, so its single message is not counted again. The
    // client is then set on the entity inside the group, which has to happen before the view is
    // built.
    if (!ch.HasEntity(l.kind, l.name)) ch.AddEntity(l.kind, channel(l.kind, l.name, seen, 1, 1));
    ch.GetEntity(l.kind, l.name)->SetClient(l.side, l.id);
  }
  const SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  // For pubsub the incoming clients are {A}, the outgoing {B, C} and the total {A, B, C}, hence 1,
  // 2 and 3. Over the whole view incoming is {A, D}, outgoing {A, B, C} and the total {A, B, C,
  // D}; adding up the three family totals would give 6 instead of 4.
  struct Want {
    const char* what;
    const BaseValuesDTO *in, *out, *total;
    int64_t ins, outs, totals;
  } wants[] = {{"pubsub", &s.Pubsub.Incoming, &s.Pubsub.Outgoing, &s.Pubsub.Total, 1, 2, 3},
               {"request_reply", &s.CommandsQueries.Incoming, &s.CommandsQueries.Outgoing, &s.CommandsQueries.Total, 1,
                1, 2},
               {"queues", &s.Queues.Incoming, &s.Queues.Outgoing, &s.Queues.Total, 0, 1, 1},
               {"view", &s.Incoming, &s.Outgoing, &s.Total, 2, 3, 4}};
  for (const auto& w : wants) {
    EXPECT_EQ(w.in->Clients, w.ins) << w.what;
    EXPECT_EQ(w.out->Clients, w.outs) << w.what;
    EXPECT_EQ(w.total->Clients, w.totals) << w.what;
  }
  // The figures are summed as before: one message in per channel.
  EXPECT_EQ(s.Pubsub.Incoming.Messages, 2);
  // Five channels, e1, s1, c1, q1 and qq, with one incoming message each.
  EXPECT_EQ(s.Incoming.Messages, 5);
}

// Looks channels up by kind and name, lists them by a search pattern and deletes one. A family may
// hold two kinds, so the name alone does not tell its channels apart.
TEST(Views, LookupDeleteAndListing) {
  int64_t seen = NowMs() - kAgo;
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  // The same name in both kinds of one family. The second is a millisecond older, which fixes
  // their order in the merged list.
  ch.AddEntity("events", channel("events", "x", seen, 1, 1));
  ch.AddEntity("events_store", channel("events_store", "x", seen - 1, 1, 1));
  for (std::string n : {"orders", "new-orders", "payments"}) ch.AddEntity("queues", channel("queues", n, seen, 1, 1));
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  ASSERT_EQ(s.Pubsub.ChannelsList.size(), 2u);
  EXPECT_EQ(s.Pubsub.ChannelsList[0].ChannelKey(), "events-x");
  EXPECT_EQ(s.Pubsub.ChannelsList[1].ChannelKey(), "events_store-x");
  EXPECT_TRUE(s.HasEntity("events_store", "x"));
  // Lookups take a kind, and "pubsub" is the name of a family, so nothing is found although that
  // family holds two channels named x.
  EXPECT_FALSE(s.HasEntity("pubsub", "x"));
  EXPECT_FALSE(s.HasEntity("queues", "x"));

  struct Case {
    std::string kind, search;
    std::optional<std::vector<std::string>> want;
  };
  // The search text is a regular expression matched anywhere in the name: "ord" finds orders and
  // new-orders, "^ord" only orders. A pattern that does not parse gives an empty list, an empty
  // pattern gives the whole kind, and a name that is no kind gives no list.
  const std::vector<Case> cases = {
      {"queues", "ord", std::vector<std::string>{"new-orders", "orders"}},
      {"queues", "^ord", std::vector<std::string>{"orders"}},
      {"queues", "(", std::vector<std::string>{}},
      {"queues", "", std::vector<std::string>{"new-orders", "orders", "payments"}},
      {"pubsub", "", std::nullopt},
      {"events", "", std::vector<std::string>{"x"}},
      {"events_store", "", std::vector<std::string>{"x"}},
  };
  for (const auto& c : cases) {
    auto got = s.GetChannelsList(c.kind, c.search);
    // Must stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.kind << " " << c.search;
    if (!got) {
      EXPECT_EQ(ToJSON(got), "null");
      continue;
    }
    std::vector<std::string> names;
    for (const auto& m : *got) {
      names.push_back(m.Name);
      EXPECT_EQ(m.Type, c.kind);
    }
    // Sorted because the three queues share one last-seen time and the case is about which names
    // match, not about their order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, *c.want) << c.kind << " " << c.search;
  }
  EXPECT_EQ(ToJSON(s.GetChannelsList("queues", "(")), "[]");

  // Deleting takes the channel out of the list only. The counts of the family and the view keep
  // the values of the fill, 3 queues and 5 channels, until deleted channels are removed.
  s.DeleteEntity("queues", "orders");
  EXPECT_FALSE(s.HasEntity("queues", "orders"));
  EXPECT_EQ(s.Queues.Channels, 3);  // counts stay
  EXPECT_EQ(s.Queues.ActiveChannels, 3);
  EXPECT_EQ(s.Channels, 5);
  // An unknown kind is ignored and leaves the other families as they were.
  s.DeleteEntity("bogus", "x");
  EXPECT_EQ(s.Pubsub.ChannelsList.size(), 2u);
}

// A view skips its copy for RemoveDeletedChannels only when the removal would
// change nothing: neither a channel never seen nor a count left by a delete.
TEST(Views, WithoutDeletedChannels) {
  // Each group starts with channels that were seen, so the first view has nothing to remove and
  // its counts match its lists.
  int64_t seen = NowMs() - kAgo;
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  for (std::string n : {"a", "b"}) ch.AddEntity("queues", channel("queues", n, seen, 1, 1));
  ch.AddEntity("events", channel("events", "e", seen, 1, 1));
  const SnapshotDTO live = NewSnapshotDTO({}, ch, cl, Topology{});
  EXPECT_TRUE(live.WithoutDeletedChannels());

  // A copy, so the view it came from can serve as the start of the second case too.
  SnapshotDTO deleted = live;
  deleted.DeleteEntity("queues", "a");
  EXPECT_FALSE(deleted.WithoutDeletedChannels());

  // A new view drops such channels itself; one merged in later may hold one.
  SnapshotDTO unseen = live;
  // The channel's last activity is left unset, which is the mark of one never seen.
  ChannelDTO never;
  never.Name = "never";
  never.Type = "commands";
  unseen.CommandsQueries.ChannelsList.push_back(never);
  // The count is raised along with the list. List and count agree, so only the missing activity
  // can make the answer false.
  unseen.CommandsQueries.Channels++;
  EXPECT_FALSE(unseen.WithoutDeletedChannels());

  // Removal must lead to a state the check accepts, or a view would be copied again each time.
  for (SnapshotDTO* v : {&deleted, &unseen}) {
    v->RemoveDeletedChannels();
    EXPECT_TRUE(v->WithoutDeletedChannels());
  }
  // The counts are brought back to what the lists hold: the added command channel is gone, and of
  // the two queues one is left.
  EXPECT_EQ(unseen.CommandsQueries.Channels, 0);
  EXPECT_EQ(deleted.Queues.Channels, 1);
}

// Compares a later view with an earlier one. The result holds what was added since, keyed by kind
// and channel, with the client's name added for clients; entries without any increase are left
// out.
TEST(Views, DiffChannelsAndClients) {
  int64_t seen = NowMs() - kAgo;
  // Builds a view from new groups on each call, with the same last-seen time, so two views differ
  // only in the three arguments.
  auto build = [&](int64_t ordersIn, bool withNew, int64_t clientMsgs) {
    EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
    ch.AddEntity("queues", channel("queues", "orders", seen, ordersIn, 100));
    ch.AddEntity("queues", channel("queues", "same", seen, 3, 3));
    if (withNew) ch.AddEntity("queues", channel("queues", "new", seen, 2, 20, 1, 10));
    Entity c = NewEntity("queues/orders", "client-1");
    c.In.SetMessages(clientMsgs).SetLastSeen(seen);
    c.LastSeen = seen;
    cl.AddEntity("queues/orders", c);
    return NewSnapshotDTO({}, ch, cl, Topology{});
  };
  SnapshotDTO before = build(10, false, 1), after = build(4, true, 6);
  auto d = after.Queues.DiffChannel(&before.Queues);
  EXPECT_FALSE(d.contains("queues/same"));
  EXPECT_FALSE(d.contains("queues/orders"));  // 10 -> 4 gives 0, volume unchanged
  ASSERT_TRUE(d.contains("queues/new"));
  // A channel the earlier view did not have counts from zero, so its whole figures are the
  // difference.
  EXPECT_EQ(d["queues/new"].InMessages, 2);
  EXPECT_EQ(d["queues/new"].OutVolume, 10);
  auto dc = after.Queues.DiffClients(&before.Queues);
  ASSERT_EQ(dc.size(), 1u);
  // From 1 message to 6 gives 5, under kind, channel and client name.
  EXPECT_EQ(dc["queues/orders/client-1"].InMessages, 5);
  // Without a previous view every positive counter counts.
  EXPECT_EQ(after.Queues.DiffChannel(nullptr).size(), 3u);
  // The difference carries no time of its own; the timestamp stays at its default.
  EXPECT_EQ(after.Queues.ChannelsList[0].DiffChannel(nullptr).Timestamp, timebucket::Time{});
}

// Works through the figures of the four cards by hand: active against existing channels, shares of
// each family, and the messages and volume of both directions.
TEST(Views, StatCards) {
  int64_t now = NowMs();
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  ch.AddEntity("queues", channel("queues", "q1", now - kAgo, 1500, 2000000));
  ch.AddEntity("queues", channel("queues", "q2", now - kAgo, 0, 0));
  ch.AddEntity("queues", channel("queues", "q3", now - 600000, 0, 0));  // inactive
  ch.AddEntity("events", channel("events", "e1", now - 700000, 3, 0));
  clients(cl, "queues", "q1", {{"a", now}});
  clients(cl, "events", "e1", {{"b", now}});
  // Clients of a channel that does not exist. They must not appear in any count below.
  clients(cl, "commands", "none", {{"c", now}});
  Entity cmd = channel("commands", "c1", now - 800000, 1, 0);
  cmd.SetClient("send", "z");
  ch.AddEntity("commands", cmd);
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  const auto& c = *s.StatsCards.Channels;
  // Two channels were active 90 seconds ago; the other three were last seen ten minutes ago or
  // more.
  EXPECT_EQ(c.PrimaryItemValue, "2");
  EXPECT_EQ(c.SecondaryItemValue, "5");
  EXPECT_EQ(c.Queues->Caption, "(2/3)");
  // The share is taken over existing channels, not active ones: 3 of 5 is 60%, and one events
  // channel of 5 is 20%.
  EXPECT_EQ(c.Queues->Value, "60.0%");
  EXPECT_EQ(c.PubSub->Caption, "(0/1)");
  EXPECT_EQ(c.PubSub->Value, "20.0%");
  EXPECT_EQ(c.CommandsQueries->Title, "Commands & Queries");
  const auto& k = *s.StatsCards.Clients;
  // Only z is linked to a channel through SetClient. The clients a, b and c exist only in the
  // client group and do not count here, so the queues have 0.0% and commands and queries the full
  // share.
  EXPECT_EQ(k.PrimaryItemValue, "1");
  EXPECT_EQ(k.Queues->Value, "0.0%");
  EXPECT_EQ(k.CommandsQueries->Value, "100.0%");
  const auto& in = *s.StatsCards.Incoming;
  // 1500 + 3 + 1 messages over the three families.
  EXPECT_EQ(in.PrimaryItemValue, "1,504");
  EXPECT_EQ(in.SecondaryItemValue, "2.0 MB");
  EXPECT_EQ(in.Queues->Caption, "(1,500/2.0 MB)");
  // Shares go by volume: the queues hold all 2 MB, and the three messages of the events channel
  // carry no bytes, so they weigh nothing.
  EXPECT_EQ(in.Queues->Value, "100.0%");
  EXPECT_EQ(in.PubSub->Caption, "(3/0 B)");
  EXPECT_EQ(in.PubSub->Value, "0.0%");
  EXPECT_EQ(s.StatsCards.Outgoing->Queues->Caption, "(0/0)");
  // Nothing went out at all, so the total is zero and the share has no decimal.
  EXPECT_EQ(s.StatsCards.Outgoing->Queues->Value, "0%");
  ASSERT_FALSE(s.TopChannels.empty());
  EXPECT_EQ(s.TopChannels[0].Sent, "1,500/2.0 MB");
  // This key is made from the display name of the kind. The channel views use the kind itself,
  // which gives "queues-q1" for the same channel.
  EXPECT_EQ(s.TopChannels[0].ChannelKey, "Queue-q1");
  EXPECT_EQ(s.TopChannels[0].LastActivity, "1 minute ago");
  // One client is listed for the channel and none is linked to its sides.
  EXPECT_EQ(s.TopChannels[0].Clients, "1/0");
}

// Four channels give shares that are easy to check: 3 of 4 is 75% and 1 of 4 is 25%, while the
// empty family has 0.0% because the total is not zero.
TEST(Views, ChannelsCardOfThreeQueuesAndOnePubSub) {
  int64_t now = NowMs();
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  ch.AddEntity("queues", channel("queues", "q1", now - kAgo, 1, 1));
  ch.AddEntity("queues", channel("queues", "q2", now - kAgo, 1, 1));
  ch.AddEntity("queues", channel("queues", "q3", now - 600000, 1, 1));
  ch.AddEntity("events", channel("events", "e1", now - 600000, 0, 500));
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  const auto& c = *s.StatsCards.Channels;
  EXPECT_EQ(c.PrimaryItemValue, "2");
  EXPECT_EQ(c.SecondaryItemValue, "4");
  const std::vector<std::pair<std::string, std::string>> want = {{"(2/3)", "75.0%"}, {"(0/1)", "25.0%"}, {"(0/0)", "0.0%"}};
  const std::vector<const std::optional<StatCardSectionDTO>*> got = {&c.Queues, &c.PubSub, &c.CommandsQueries};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*got[i])->Caption, want[i].first);
    EXPECT_EQ((*got[i])->Value, want[i].second);
  }
  // Volume 3 against 500 bytes, whatever the message counts.
  EXPECT_EQ(s.StatsCards.Incoming->Queues->Value, "0.6%");
  EXPECT_EQ(s.StatsCards.Incoming->PubSub->Value, "99.4%");
  // With no messages the caption is "(0/0)", even though the channel has 500 bytes of volume.
  EXPECT_EQ(s.StatsCards.Incoming->PubSub->Caption, "(0/0)");
}

// Calls the card method on bare families, without a snapshot. The total client count is handed
// over as text and shown unchanged, while the shares come from the families' own counts: 1 of 3 is
// 33.3%.
TEST(Views, CardSharesOfOneClientEach) {
  FamilyDTO q = newFamilyDTO("queues"), p = newFamilyDTO("pubsub"), c = newFamilyDTO("request_reply");
  q.Clients = p.Clients = c.Clients = 1;
  StatCardDTOs cards;
  cards.AddClients("3", q, p, c);
  EXPECT_EQ(cards.Clients->Queues->Value, "33.3%");
  EXPECT_EQ(cards.Clients->PubSub->Value, "33.3%");
  EXPECT_EQ(cards.Clients->PrimaryItemValue, "3");
  EXPECT_EQ(cards.Clients->Queues->Caption, "(1)");
}

TEST(Views, TopTenAndDisplayNames) {
  int64_t now = NowMs();
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  // Queue q0 was seen two seconds ago, q1 three, and so on to q10 at twelve. The channel seen one
  // second ago leads, q0 to q8 fill the other nine places, and q9 and q10 fall out.
  for (int i = 0; i < 11; ++i) ch.AddEntity("queues", channel("queues", fmt::format("q{}", i), now - 1000 * (i + 2), 1, 1));
  ch.AddEntity("events_store", channel("events_store", "latest", now - 1000, 1, 1));
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  ASSERT_EQ(s.TopChannels.size(), 10u);
  EXPECT_EQ(s.TopChannels[0].Type, "Events-Store");
  EXPECT_EQ(s.TopChannels[9].Channel, "q8");
  const std::vector<std::pair<std::string, std::string>> names = {
      {"queues", "Queue"}, {"events", "Events"}, {"events_store", "Events-Store"},
      {"commands", "Commands"}, {"queries", "Queries"}, {"pubsub", "Unknown"}};
  // The last entry is the name of a family and not a kind, so it has no display name of its own.
  for (auto& [k, want] : names) EXPECT_EQ(KindDisplayName(k), want);
}

// A family pair's list is sorted as a whole, latest first; equal times keep
// the first family's channels, in name order, before the second's.
TEST(Views, PairedFamiliesSortAsOneList) {
  // The ages make the two kinds interleave: sorting each one and joining the lists would leave
  // s-new behind the events channels.
  int64_t now = NowMs();
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  ch.AddEntity("events", channel("events", "e-old", now - 9000, 1, 1));
  ch.AddEntity("events", channel("events", "e-tie-b", now - 5000, 1, 1));
  ch.AddEntity("events", channel("events", "e-tie-a", now - 5000, 1, 1));
  ch.AddEntity("events_store", channel("events_store", "s-tie", now - 5000, 1, 1));
  ch.AddEntity("events_store", channel("events_store", "s-new", now - 2000, 1, 1));
  ch.AddEntity("events_store", channel("events_store", "s-mid", now - 7000, 1, 1));
  // Two separate swaps: b before a, d before c.
  for (auto [name, ago] : {std::pair{"a", 2000}, {"b", 1000}, {"c", 4000}, {"d", 3000}})
    ch.AddEntity("queues", channel("queues", name, now - ago, 1, 1));
  SnapshotDTO s = NewSnapshotDTO({}, ch, cl, Topology{});
  auto names = [](const FamilyDTO& f) {
    std::vector<std::string> v;
    for (const auto& c : f.ChannelsList) v.push_back(c.Name);
    return v;
  };
  // Three channels share the age of five seconds. The two events come first, a before b although b
  // was added first, and then the one from events_store.
  EXPECT_EQ(names(s.Pubsub), (std::vector<std::string>{"s-new", "e-tie-a", "e-tie-b", "s-tie", "s-mid", "e-old"}));
  EXPECT_EQ(names(s.Queues), (std::vector<std::string>{"b", "a", "d", "c"}));
  EXPECT_EQ(s.Pubsub.Channels, 6);
  EXPECT_EQ(s.Pubsub.Incoming.Messages, 6);
  // Adding a family to a copy of itself joins the lists and adds the counts without looking for
  // repeats, so 6 channels become 12.
  FamilyDTO twice = s.Pubsub;
  twice.Add(&s.Pubsub);  // the const form copies: its argument keeps its list
  EXPECT_EQ(twice.Channels, 12);
  EXPECT_EQ(s.Pubsub.ChannelsList.size(), 6u);
}

// Builds the node and channel views from one topology. The first check has hosts but no records,
// and the hosts must be listed all the same.
TEST(Views, TopologyViews) {
  int64_t now = NowMs();
  Topology t;
  t.Hosts = {"a", "b"};
  EXPECT_EQ(ToJSON(GetTopologyNodesDTO(t)), R"({"clusterNodesList":["a","b"],"clientNodesList":[],"clusterClientConnections":[]})");
  t.AddRecord({"c1", "a", "orders", "send", "queues", now});
  // The same client on the same node over another channel: a second entry in the channel view, but
  // no second connection between node and client.
  t.AddRecord({"c1", "a", "other", "send", "queues", now});
  t.AddRecord({"c2", "a", "orders", "receive", "queues", now});
  t.AddRecord({"c1", "b", "orders", "receive", "queues", now});
  t.AddRecord({"c9", "z", "orders", "send", "queues", now - 360000});  // 6 minutes: left out
  // Node x is not among the hosts, so it is appended after them and gets index 2.
  t.AddRecord({"c3", "x", "orders", "send", "events", now});
  TopologyNodesDTO n = GetTopologyNodesDTO(t);
  // Neither z nor c9 appears, since their only record is no longer active and is skipped before
  // any name is entered.
  EXPECT_EQ(n.ClusterNodesList, (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(n.ClientNodesList, (std::vector<std::string>{"c1", "c2", "c3"}));
  // Pairs of positions in the two lists: a with c1 and c2, b with c1, and x with c3, sorted by
  // node and then by client.
  EXPECT_EQ(n.ClusterClientConnections,
            (std::vector<ClusterClientConnectionDTO>{{0, 0}, {0, 1}, {1, 0}, {2, 2}}));
  // In queues/orders the receivers come before the sender, and c2 stays before c1 as their records
  // were added. The channels themselves are in the order of their keys.
  TrafficChannelsDTO tc = GetTrafficChannelsDTO(t);
  EXPECT_EQ(ToJSON(tc),
            R"({"channels":{"events/orders":[{"clientId":"c3","side":"send"}],"queues/orders":[{"clientId":"c2","side":"receive"},)"
            R"({"clientId":"c1","side":"receive"},{"clientId":"c1","side":"send"}],"queues/other":[{"clientId":"c1","side":"send"}]}})");
}

// Gives its tests a fixed time zone before their body runs. Host rows print local time, so without
// it the expected dates would depend on the machine.
class ViewsTZ : public ::testing::Test {
 protected:
  testing::ScopedTZ tz_{"America/New_York"};
};

TEST_F(ViewsTZ, HostRows) {
  const int64_t now = 1773479100000;  // 2026-03-14 09:05:00 UTC
  // Figures the test does not set keep their defaults, which is where the "N/A" and "0 B" texts
  // below come from.
  System s;
  s.Hostname = "h";
  s.Uptime = 3725.9;
  s.ProcessMemory = 1536.9;
  s.ProcessMemoryAllocation = 8000000000;
  struct Case {
    int64_t updated;
    std::string status, date;
  };
  // The limit of ten seconds is inclusive, and one millisecond more flips the status. That
  // millisecond also moves the printed second from 50 to 49, as fractions are dropped. New York is
  // four hours behind UTC in March 2026 but five at the epoch, so the last row is checked with
  // another offset than the first two.
  const std::vector<Case> cases = {
      {now - 10000, "Running", "2026-03-14 05:04:50"},
      {now - 10001, "Disconnected", "2026-03-14 05:04:49"},
      {0, "Disconnected", "1969-12-31 19:00:00"},
  };
  for (const auto& c : cases) {
    s.UpdatedAt = c.updated;
    HostInfoDTO h = NewHostInfoDTOAt(s, now);
    EXPECT_EQ(h.Status, c.status);
    EXPECT_EQ(h.LastUpdate, c.date);
  }
  HostInfoDTO h = NewHostInfoDTOAt(s, now);
  // Fractions are cut before the text is made: 3725.9 seconds become 3725, which is 1 hour, 2
  // minutes and 5 seconds.
  EXPECT_EQ(h.Uptime, "1h2m5s");
  // 1536 bytes in units of 1000 give 1.5 kB.
  EXPECT_EQ(h.MemoryUsed, "1.5 kB");
  EXPECT_EQ(h.MemoryAllocated, "8.0 GB");
  EXPECT_EQ(h.MemoryAvailable, "N/A");
  EXPECT_EQ(h.StorageAllocated, "0 B");
  EXPECT_EQ(h.StorageUsed, "0 B");
  s.AvailableMemory = 8000000000;
  s.TotalStorage = 100000000000;
  s.AvailableStorage = 40000000000;
  h = NewHostInfoDTOAt(s, now);
  EXPECT_EQ(h.MemoryAvailable, "8.0 GB");
  EXPECT_EQ(h.StorageAllocated, "100 GB");
  // Used storage is not stored but derived: 100 GB in total less 40 GB available.
  EXPECT_EQ(h.StorageUsed, "60 GB");
}

TEST_F(ViewsTZ, ChartSeriesShiftLabelsByTheOffset) {
  timebucket::TimeBuckets b = timebucket::NewTimeBuckets();
  const timebucket::Time t0 = timebucket::Time{} + std::chrono::seconds(1773479100);
  b.Add(t0, timebucket::TimeBucketItem{}.SetInMessages(15).SetInVolume(150));
  // Four minutes after the first item, which leaves a step of two minutes between them without any
  // data.
  b.Add(t0 + std::chrono::minutes(4), timebucket::TimeBucketItem{}.SetOutMessages(3).SetOutVolume(30));
  auto all = b.series.All(0);
  // The series fills the gap: items at 0, 2 and 4 minutes, the middle one with zeros.
  ASSERT_EQ(all.size(), 3u);
  timebucket::TimeBucket tb{"1h", timebucket::resolutionsBucket()[0].Format, all};
  ChartsArrayDTO c;
  c.SetTimeBucket(tb, 120);
  // 09:05 UTC less 120 minutes is 07:05. The zone set for the test plays no part, or the labels
  // would be another four hours off.
  EXPECT_EQ(c.IncomingMessages.Labels, (std::vector<std::string>{"07:05", "07:07", "07:09"}));
  EXPECT_EQ(c.OutgoingVolume.Labels, c.IncomingMessages.Labels);
  EXPECT_EQ(c.IncomingMessages.Data, (std::vector<std::string>{"15", "0", "0"}));
  EXPECT_EQ(c.OutgoingMessages.Data, (std::vector<std::string>{"0", "0", "3"}));
  // A new object, because the call appends to the labels already there.
  ChartsArrayDTO west;
  west.SetTimeBucket(tb, -60);
  EXPECT_EQ(west.IncomingVolume.Labels[0], "10:05");
  ChartsArrayDTO far;
  // That many minutes do not fit into 64-bit nanoseconds, so the shift is held at the limit. The
  // labels then mean little, but there is still one for each item.
  far.SetTimeBucket(tb, INT32_MAX);  // no overflow, still one label per item
  EXPECT_EQ(far.IncomingMessages.Labels.size(), 3u);
  ChartsArrayDTO empty;
  // No items and no format function: the function is not called, and the eight lists come out as
  // [].
  empty.SetTimeBucket(timebucket::TimeBucket{"1h", nullptr, {}}, 0);
  EXPECT_EQ(ToJSON(empty), R"({"incomingMessages":{"labels":[],"data":[]},"incomingVolume":{"labels":[],"data":[]},)"
                           R"("outgoingMessages":{"labels":[],"data":[]},"outgoingVolume":{"labels":[],"data":[]}})");
}

// ---- the fixture: 3 hosts, five kinds, clients on both sides ----

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, which the callers' JSON parse then rejects
  // with an exception.
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string testdata(const std::string& name) {
  // Without the variable the path is relative to the working directory, so the test then has to
  // run four levels below the source root.
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  return std::string(src ? src : "../../../..") + "/src/pkg/api/testdata/" + name;
}

// jq's output for a filter over a JSON text.
std::string jq(const std::string& filter, const std::string& json) {
  std::string path = ::testing::TempDir() + "views_jq.json";
  {
    // The block ends the stream's life, which writes the text out before jq opens the file.
    std::ofstream f(path);
    f << json;
  }
  // The filter sits between single quotes in the command, so it must not contain one itself. With
  // -c the output is compact, which lets two results be compared as strings.
  std::string out = testing::RunCommand("jq -c '" + filter + "' " + path);
  std::remove(path.c_str());
  return out;
}

// Builds the same view on each call except for the last-seen time, which the caller chooses. It
// has to be recent, as older records would be left out of the topology and traffic parts.
SnapshotDTO fixture(int64_t seen) {
  std::vector<System> systems;
  for (std::string h : {"node-c", "node-a", "node-b"}) {
    System s;
    s.Hostname = h;
    s.Version = "1.0.0";
    s.Role = "Follower";
    // A fixed time in the past gives a fixed date and the status "Disconnected" whenever the test
    // runs.
    s.UpdatedAt = 1700000000000;
    s.Uptime = 90061;
    s.ProcessMemory = 1048576;
    s.ProcessMemoryAllocation = 2097152;
    s.MemoryUtilization = 12.5;
    s.OSThreads = 8;
    s.TotalCPUs = 4;
    s.CPUUtilization = 3;
    s.ActiveClients = 2;
    s.TotalStorage = 100000000000;
    s.AvailableStorage = 40000000000;
    s.StorageUtilization = 60;
    // A negative amount stands for memory that is not known and is printed as "N/A", so one of the
    // three rows covers that case.
    s.AvailableMemory = h == "node-b" ? -1 : 8000000000;
    systems.push_back(s);
  }
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  struct Ch {
    std::string kind, name, sender, receiver;
    int64_t in, out;
  };
  // The sender's messages are the incoming figure and the receiver's the outgoing one. Volumes are
  // a thousand times the messages, so 1500 messages carry 1,500,000 bytes.
  const std::vector<Ch> chans = {{"queues", "orders", "c1", "c2", 1500, 1400},
                                 {"events", "ticks", "c1", "c3", 20, 40},
                                 {"events_store", "audit", "c2", "c3", 7, 7},
                                 {"commands", "do", "c3", "c1", 2, 2},
                                 {"queries", "ask", "c2", "c3", 1, 1}};
  Topology t;
  t.Hosts = {"node-a", "node-b", "node-c"};
  const std::map<std::string, std::string> nodeOf = {{"c1", "node-a"}, {"c2", "node-b"}, {"c3", "node-c"}};
  for (const auto& c : chans) {
    Entity e = channel(c.kind, c.name, seen, c.in, c.in * 1000, c.out, c.out * 1000);
    e.SetClient("send", c.sender).SetClient("receive", c.receiver);
    ch.AddEntity(c.kind, e);
    // The clients' entities repeat the channel's figures, the sender's on its incoming side and
    // the receiver's on its outgoing side, so both levels of the view agree.
    Entity s = NewEntity(c.kind + "/" + c.name, c.sender);
    s.In.SetMessages(c.in).SetVolume(c.in * 1000).SetLastSeen(seen);
    s.LastSeen = seen;
    cl.AddEntity(c.kind + "/" + c.name, s);
    Entity r = NewEntity(c.kind + "/" + c.name, c.receiver);
    r.Out.SetMessages(c.out).SetVolume(c.out * 1000).SetLastSeen(seen);
    r.LastSeen = seen;
    cl.AddEntity(c.kind + "/" + c.name, r);
    // Each channel gives two records, one for either end, with the node taken from the table
    // above; an unknown client would make at() throw.
    t.AddRecord({c.sender, nodeOf.at(c.sender), c.name, "send", c.kind, seen});
    t.AddRecord({c.receiver, nodeOf.at(c.receiver), c.name, "receive", c.kind, seen});
  }
  return NewSnapshotDTO(systems, ch, cl, t);
}

TEST_F(ViewsTZ, FixtureGivesTheExpectedView) {
  // The stored view has its dates in UTC, so the zone set by the class is replaced before the view
  // is made.
  tz_.Set("UTC");
  int64_t seen = NowMs() - kAgo;
  std::string got = ToJSON(fixture(seen));
  // The parts that depend on the clock and the machine.
  std::string s = fmt::format("{}", seen);
  // Each last-seen time becomes 0, the value in the stored view. The loop ends because the
  // replacement does not contain the text searched for.
  for (size_t at; (at = got.find(s)) != std::string::npos;) got.replace(at, s.size(), "0");
  auto doc = nlohmann::ordered_json::parse(got);
  // The host name is checked against the configuration first and then overwritten, since the
  // stored view holds a fixed word in its place.
  EXPECT_EQ(doc["node"], config::GetHostname());
  doc["node"] = "NODE";
  doc["nodeType"] = "standalone";
  auto want = nlohmann::ordered_json::parse(readFile(testdata("snapshot_view.json")));
  EXPECT_EQ(doc, want) << doc.dump(2);
  // Keys and their order at every level, as jq reads them.
  std::string paths = "[paths | map(tostring) | join(\".\")]";
  std::string gotPaths = jq(paths, doc.dump()), wantPaths = jq(paths, want.dump());
  // Without jq both outputs would be empty and compare equal, so the test would pass without
  // checking the order.
  ASSERT_FALSE(wantPaths.empty()) << "jq did not run";
  EXPECT_EQ(gotPaths, wantPaths);
  EXPECT_EQ(jq("keys_unsorted", doc.dump()), jq("keys_unsorted", want.dump()));
}

// A node's view read from its groups in place is the view of the groups
// combined into empty ones (what a cluster of one node would build), and the
// groups stay as they were; a second node with the same groups doubles the
// counters and keeps the distinct clients.
TEST(Views, ReadingViewIsTheCombinedView) {
  int64_t seen = NowMs() - kAgo;
  EntitiesGroup ch = NewEntitiesGroup(), cl = NewEntitiesGroup();
  Entity q = channel("queues", "orders", seen, 10, 100, 4, 40);
  q.SetClient("send", "c1").SetClient("receive", "c1").SetClient("receive", "c2");
  ch.AddEntity("queues", q);
  // A channel never seen must be missing from the view while it stays in the group, which the
  // reading form may not change.
  ch.AddEntity("queues", channel("queues", "gone", 0, 0, 0));  // never seen
  ch.AddEntity("events", channel("events", "x", seen - 1000, 3, 30));
  ch.AddEntity("events_store", channel("events_store", "x", seen, 0, 0, 5, 50));
  ch.AddEntity("commands", channel("commands", "do", seen, 1, 1));  // no client family
  clients(cl, "queues", "orders", {{"c1", seen}, {"c2", seen - 5000}, {"", seen}});
  clients(cl, "events", "x", {{"c3", seen}});
  Topology t;
  t.Hosts = {"node-a"};
  t.AddRecord({"c1", "node-a", "orders", "send", "queues", seen});
  // Taken before the view is made; the same text afterwards shows that neither group was altered.
  const std::string chBefore = ch.String(), clBefore = cl.String();
  std::string reading = ToJSON(NewSnapshotDTOReading({}, ch, cl, t));
  EXPECT_EQ(ch.String(), chBefore);
  EXPECT_EQ(cl.String(), clBefore);
  // The ordinary way to build a view changes the groups it is given, so it works on copies
  // combined from the originals.
  EntitiesGroup cch = NewEntitiesGroup(), ccl = NewEntitiesGroup();
  cch.CombineWith(ch);
  ccl.CombineWith(cl);
  EXPECT_EQ(reading, ToJSON(NewSnapshotDTO({}, cch, ccl, t)));
  EXPECT_EQ(reading.find("\"gone\""), std::string::npos);
  // Filled into the memory of views no longer wanted, with more channels and
  // clients (a channel there has clients, here none) or with none at all.
  EntitiesGroup none = NewEntitiesGroup();
  // Each old view is a copy that the call may overwrite. One holds more than the new view and one
  // holds nothing, so leftovers of the first or lists not yet made in the second would show in the
  // JSON.
  for (SnapshotDTO old : {fixture(seen - 7000), NewSnapshotDTOReading({}, none, none, t)})
    EXPECT_EQ(ToJSON(NewSnapshotDTOReading({}, ch, cl, t, &old)), reading);

  // The same groups are added once more, as a second node would send them: 10 messages become 20
  // and an outgoing volume of 40 becomes 80, while c1 and c2 are still two clients.
  cch.CombineWith(ch);
  ccl.CombineWith(cl);
  SnapshotDTO two = NewSnapshotDTO({}, cch, ccl, t);
  const ChannelDTO& orders = two.Queues.ChannelsList.at(0);
  EXPECT_EQ(orders.Incoming.Messages, 20);
  EXPECT_EQ(orders.Outgoing.Volume, 80);
  EXPECT_EQ(orders.Total().Clients, 2);
  ASSERT_TRUE(orders.Clients);
  EXPECT_EQ(orders.Clients->at(0).Incoming.Messages, 2);
}

// A topology that merging into a new one leaves as it is, and the ways one
// can fall short: the answer is true exactly when the merge is the identity.
TEST(Views, MergesToItself) {
  const std::string self = OSHostname();
  // Gives a topology that passes, made anew for each case: one host, three different keys and
  // times 300, 300 and 100. Equal times are allowed, and each case then breaks one rule.
  auto base = [&] {
    Topology t;
    t.Hosts = {self};
    t.AddRecord({"c1", "n", "orders", "send", "queues", 300});
    t.AddRecord({"c2", "n", "orders", "receive", "queues", 300});
    t.AddRecord({"c1", "n", "ticks", "receive", "events", 100});
    return t;
  };
  // In the passing case with three hosts the empty name sorts before this machine's and the one
  // with "~" after it, so the list is in order whatever the machine is called. Its reversed form
  // is the unsorted case.
  struct Case {
    const char* what;
    std::function<void(Topology&)> change;
    bool want;
  } cases[] = {
      {"merged", [](Topology&) {}, true},
      {"no records", [](Topology& t) { t.Records.clear(); }, true},
      {"other hosts around", [&](Topology& t) { t.Hosts = {"", self, self + "~"}; }, true},
      {"own host missing", [](Topology& t) { t.Hosts = {"elsewhere"}; }, false},
      {"hosts unsorted", [&](Topology& t) { t.Hosts = {self + "~", self}; }, false},
      {"host twice", [&](Topology& t) { t.Hosts = {self, self}; }, false},
      {"older first", [](Topology& t) { std::swap(t.Records[0], t.Records[2]); }, false},
      {"key twice", [](Topology& t) { t.Records[1] = t.Records[0]; }, false},
      // The key joins the fields without a separator.
      {"same key, other split",
       [](Topology& t) {
         // The client "c1" on node "n" becomes "c" on node "1n". The fields differ, but joined
         // they read "c1n" in both records, so the merge takes them for one.
         t.Records[1] = t.Records[0];
         t.Records[1].ClientID = "c";
         t.Records[1].Node = "1n";
       },
       false},
  };
  for (const auto& c : cases) {
    Topology t = base();
    c.change(t);
    // The real merge is run next to the check. Comparing the binary forms proves that the expected
    // answer is right for the merge itself and not only for the function that predicts it.
    Topology merged = NewTopology();
    merged.Merge(t);
    EXPECT_EQ(MergesToItself(t), c.want) << c.what;
    EXPECT_EQ(merged.ToBinary() == t.ToBinary(), c.want) << c.what;
  }
}

// The records' own JSON, the form nodes exchange.
TEST(ModelJSON, KeysInTableOrder) {
  // Fixed times and names throughout, so the text can be compared with the stored file without
  // replacing anything first.
  Snapshot s;
  s.Pk = 3;
  s.Time = 1700000000000;
  s.Host = "node-a";
  System sys;
  sys.Hostname = "node-a";
  sys.Role = "Leader";
  sys.ProcessMemory = 1048576;
  sys.CPUUtilization = 0.25;
  sys.StartTime = 1700000000;
  sys.Uptime = 61.5;
  sys.TotalCPUs = 2;
  sys.AvailableMemory = -1;
  s.SetSystem(sys);
  Topology t;
  t.Hosts = {"node-a"};
  t.AddRecord({"c1", "node-a", "orders", "send", "queues", 1700000000000});
  s.SetTopology(t);
  EntitiesGroup g;
  g.Created = 1700000000000;
  Entity e;
  e.Time = 1700000000000;
  e.Type = "queues";
  e.Name = "orders";
  // Values are set by side and by name here, as the figures of an entity can also be addressed
  // through strings. The last-seen time is half a second after the others, so a mix-up between
  // them would show.
  e.SetClient("send", "c1").SetValues("send", "messages", 2).SetValues("send", "last_seen", 1700000000500);
  g.AddEntity("queues", e);
  s.SetChannelEntities(g);
  auto got = nlohmann::ordered_json::parse(ToJSON(s));
  auto want = nlohmann::ordered_json::parse(readFile(testdata("snapshot.json")));
  EXPECT_EQ(got, want) << got.dump(2);
  std::string paths = "[paths | map(tostring) | join(\".\")]";
  // The paths are joined with dots and listed in document order, which shows a moved key at any
  // depth.
  std::string wantPaths = jq(paths, want.dump());
  // An empty result means that jq gave no output; two empty strings would otherwise pass as equal.
  ASSERT_FALSE(wantPaths.empty()) << "jq did not run";
  EXPECT_EQ(jq(paths, ToJSON(s)), wantPaths);
  EXPECT_EQ(jq(".system | keys_unsorted", ToJSON(s)), jq(".system | keys_unsorted", want.dump()));
}

}  // namespace
}  // namespace torvan::pkg::api
