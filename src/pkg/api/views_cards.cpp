// Statistics cards and the most recently active channels of a snapshot view.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "pkg/api/texts.h"
#include "pkg/api/views.h"

namespace torvan::pkg::api {

namespace {

// Builds the summary parts of a snapshot view from its three family views: four statistics cards
// and a list of the ten channels with the latest activity. UpdateStatCards passes the snapshot's
// counters and families to the four card builders; each makes its sections through threeSections,
// sets the headline texts, then has shares turn the numbers gathered in the card into percentages.
// CreateTopChannels works apart from the cards and reads only the families' channel lists. Both
// copy figures as they stand, so they must run again after the counters or lists change.
StatCardSectionDTO section(const char* title) { return StatCardSectionDTO{}.SetTitle(title); }

// Each section's share of the card's sum (first or second numbers).
void shares(StatCardDTO& c, bool bySecond) {
  // The sum was gathered by addSection, so the sections must be added before this runs. With
  // second numbers 3, 1 and 0 the sum is 4 and the sections show 75.0%, 25.0% and 0.0%. Each is
  // rounded by itself: three equal parts show 33.3% each, 99.9% together.
  int64_t sum = bySecond ? c.secondaryItemValue : c.primaryItemValue;
  auto one = [&](std::optional<StatCardSectionDTO>& s, int64_t first, int64_t second) {
    if (!s) return;
    int64_t n = bySecond ? second : first;
    // A sum of 0 would make this 0/0 and print a NaN, hence the fixed text.
    s->SetValue(sum > 0 ? fmt::format("{:.1f}%", static_cast<double>(n) / static_cast<double>(sum) * 100) : "0%");
  };
  one(c.Queues, c.queuesPrimaryItemValue, c.queuesSecondaryItemValue);
  one(c.PubSub, c.pubsubPrimaryItemValue, c.pubsubSecondaryItemValue);
  one(c.CommandsQueries, c.commandsQueriesPrimaryItemValue, c.commandsQueriesSecondaryItemValue);
}

// Calls numbers and caption once for each family; the headline texts and the shares are left to
// the caller.
StatCardDTO threeSections(const FamilyDTO& q, const FamilyDTO& p, const FamilyDTO& c,
                          const std::function<std::pair<int64_t, int64_t>(const FamilyDTO&)>& numbers,
                          const std::function<std::string(const FamilyDTO&)>& caption) {
  StatCardDTO card;
  auto [q1, q2] = numbers(q);
  auto [p1, p2] = numbers(p);
  auto [c1, c2] = numbers(c);
  card.AddQueuesFamily(q1, q2).AddPubSubFamily(p1, p2).AddCommandsQueriesFamily(c1, c2);
  // The three Add calls above filled these optionals; dereferencing them earlier would be
  // undefined behaviour.
  card.Queues->SetCaption(caption(q));
  card.PubSub->SetCaption(caption(p));
  card.CommandsQueries->SetCaption(caption(c));
  return card;
}

// Messages alone decides: without messages the volume is not looked at. The fixed text also covers
// values never filled, whose empty texts would give "(/)".
std::string trafficCaption(const BaseValuesDTO& v) {
  if (v.Messages > 0) return fmt::format("({}/{})", v.MessagesHumanized(), v.VolumeHumanized());
  return "(0/0)";
}

}  // namespace

namespace {
// A new section of a card with its two numbers, added to the card's sums.
void addSection(StatCardDTO& card, std::optional<StatCardSectionDTO>& sec, const char* title, int64_t& first,
                int64_t& second, int64_t a, int64_t b) {
  // The section and its two numbers are replaced but the sums grow, so adding the same family
  // twice to one card would count it twice in the sum and shrink all shares.
  sec = section(title);
  card.primaryItemValue = SatAdd(card.primaryItemValue, a);
  card.secondaryItemValue = SatAdd(card.secondaryItemValue, b);
  first = a;
  second = b;
}
}  // namespace

StatCardDTO& StatCardDTO::AddQueuesFamily(int64_t first, int64_t second) {
  addSection(*this, Queues, "Queues", queuesPrimaryItemValue, queuesSecondaryItemValue, first, second);
  return *this;
}

StatCardDTO& StatCardDTO::AddPubSubFamily(int64_t first, int64_t second) {
  addSection(*this, PubSub, "PubSub", pubsubPrimaryItemValue, pubsubSecondaryItemValue, first, second);
  return *this;
}

StatCardDTO& StatCardDTO::AddCommandsQueriesFamily(int64_t first, int64_t second) {
  addSection(*this, CommandsQueries, "Commands & Queries", commandsQueriesPrimaryItemValue,
             commandsQueriesSecondaryItemValue, first, second);
  return *this;
}

StatCardDTOs& StatCardDTOs::AddChannels(const std::string& active, const std::string& total, const FamilyDTO& q,
                                        const FamilyDTO& p, const FamilyDTO& c) {
  StatCardDTO card = threeSections(
      q, p, c, [](const FamilyDTO& f) { return std::pair{f.ActiveChannels, f.Channels}; },
      [](const FamilyDTO& f) { return fmt::format("({}/{})", f.ActiveChannels, f.Channels); });
  card.PrimaryItemCaption = "Active";
  card.PrimaryItemValue = active;
  card.SecondaryItemCaption = "Total";
  card.SecondaryItemValue = total;
  // The shares go by all channels, not the active ones: families with 2 of 3 and 0 of 1 active
  // show 75.0% and 25.0%.
  shares(card, true);
  Channels = std::move(card);
  return *this;
}

StatCardDTOs& StatCardDTOs::AddClients(const std::string& total, const FamilyDTO& q, const FamilyDTO& p,
                                       const FamilyDTO& c) {
  StatCardDTO card = threeSections(
      q, p, c, [](const FamilyDTO& f) { return std::pair{f.Clients, int64_t{0}}; },
      [](const FamilyDTO& f) { return fmt::format("({})", f.Clients); });
  card.PrimaryItemCaption = "Total";
  card.PrimaryItemValue = total;
  // The second numbers are all 0 here, so the shares must come from the first. They are parts of
  // the families' added client counts; total is only printed.
  shares(card, false);
  Clients = std::move(card);
  return *this;
}

namespace {
// The incoming and the outgoing card, from one side of each family.
StatCardDTO trafficCard(const std::string& messages, const std::string& volume, const FamilyDTO& q,
                        const FamilyDTO& p, const FamilyDTO& c, BaseValuesDTO FamilyDTO::*side) {
  StatCardDTO card = threeSections(
      q, p, c, [&](const FamilyDTO& f) { return std::pair{(f.*side).Messages, (f.*side).Volume}; },
      [&](const FamilyDTO& f) { return trafficCaption(f.*side); });
  card.PrimaryItemCaption = "Messages";
  card.PrimaryItemValue = messages;
  card.SecondaryItemCaption = "Volume";
  card.SecondaryItemValue = volume;
  // Shares go by volume, not messages: 1 message of volume 900 against 99 messages of volume 100
  // gives 90.0% and 10.0%.
  shares(card, true);
  return card;
}
}  // namespace

StatCardDTOs& StatCardDTOs::AddIncoming(const std::string& messages, const std::string& volume, const FamilyDTO& q,
                                        const FamilyDTO& p, const FamilyDTO& c) {
  Incoming = trafficCard(messages, volume, q, p, c, &FamilyDTO::Incoming);
  return *this;
}

StatCardDTOs& StatCardDTOs::AddOutgoing(const std::string& messages, const std::string& volume, const FamilyDTO& q,
                                        const FamilyDTO& p, const FamilyDTO& c) {
  Outgoing = trafficCard(messages, volume, q, p, c, &FamilyDTO::Outgoing);
  return *this;
}

SnapshotDTO& SnapshotDTO::UpdateStatCards() {
  StatsCards.AddChannels(fmt::format("{}", ActiveChannels), fmt::format("{}", Channels), Queues, Pubsub,
                         CommandsQueries);
  StatsCards.AddClients(fmt::format("{}", Clients), Queues, Pubsub, CommandsQueries);
  StatsCards.AddIncoming(Incoming.MessagesHumanized(), Incoming.VolumeHumanized(), Queues, Pubsub, CommandsQueries);
  StatsCards.AddOutgoing(Outgoing.MessagesHumanized(), Outgoing.VolumeHumanized(), Queues, Pubsub, CommandsQueries);
  return *this;
}

// The match is exact and case-sensitive.
std::string KindDisplayName(std::string_view kind) {
  if (kind == "queues") return "Queue";
  if (kind == "events") return "Events";
  if (kind == "events_store") return "Events-Store";
  if (kind == "commands") return "Commands";
  if (kind == "queries") return "Queries";
  return "Unknown";
}

TopChannelDTO NewTopChannelDTO(const ChannelDTO& ch) {
  TopChannelDTO t;
  t.Type = KindDisplayName(ch.Type);
  t.Channel = ch.Name;
  t.LastActivity = ch.LastActivityHuman();
  t.Sent = fmt::format("{}/{}", ch.Incoming.MessagesHumanized(), ch.Incoming.VolumeHumanized());
  t.Delivered = fmt::format("{}/{}", ch.Outgoing.MessagesHumanized(), ch.Outgoing.VolumeHumanized());
  // The right-hand number adds the two sides' counts, so a client present on both counts twice,
  // unlike in TotalClients.
  t.Clients = fmt::format("{}/{}", CountText(ch.ActiveClientsCount()),
                          CountText(SatAdd(ch.Incoming.Clients, ch.Outgoing.Clients)));
  // Built from the display name, so it differs from ChannelDTO::ChannelKey(): type "queues" and
  // name "orders" give "Queue-orders" here and "queues-orders" there.
  t.ChannelKey = fmt::format("{}-{}", t.Type, ch.Name);
  return t;
}

SnapshotDTO& SnapshotDTO::CreateTopChannels() {
  // Pointers spare copying whole channels with their client lists; they hold because no channel
  // list changes before the rows are made.
  std::vector<const ChannelDTO*> all;
  for (const FamilyDTO* f : {&Queues, &Pubsub, &CommandsQueries})
    for (const auto& c : f->ChannelsList) all.push_back(&c);
  // Stable, so channels with equal LastActivity keep the order queues, pubsub, commands and
  // queries, and within a family their list order.
  std::stable_sort(all.begin(), all.end(),
                   [](const ChannelDTO* a, const ChannelDTO* b) { return a->LastActivity > b->LastActivity; });
  // Cut before the rows are built, so texts are made for ten channels at most. Channels without
  // activity are not filtered out and can fill the last places.
  if (all.size() > 10) all.resize(10);
  TopChannels.clear();
  for (const ChannelDTO* c : all) TopChannels.push_back(NewTopChannelDTO(*c));
  return *this;
}

}  // namespace torvan::pkg::api
