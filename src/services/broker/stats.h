// Queue and events-store statistics built from the streaming server's
// channel page ("/streaming/channelsz").
//
//   auto q = ConvertChannels(page, kQueuesPrefix);    // queues only, prefix removed
//   Queues some = q->Filter("orders;payments");       // exact names, in page order
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::services::broker {

namespace base = torvan::base;

inline constexpr std::string_view kQueuesPrefix = "_QUEUES_.";
inline constexpr std::string_view kEventsStorePrefix = "_EVENTS_STORE_.";

// One queue-group subscription of a channel.
struct Client {
  std::string ClientId;
  bool Active = false;
  int64_t LastSequenceSent = 0;
  bool IsStalled = false;
  int64_t Pending = 0;
};

struct Queue {
  std::string Name;
  int64_t Messages = 0;
  int64_t Bytes = 0;
  int64_t FirstSequence = 0;
  int64_t LastSequence = 0;
  int64_t Sent = 0;
  int Subscribers = 0;
  int64_t Waiting = 0;
  int64_t Delivered = 0;
  std::vector<Client> clients;  // not part of the JSON form

  // Fills Sent, Subscribers, Waiting and Delivered from the sequences and
  // the clients. A channel that never held a message (no messages, first
  // and last sequence 0) counts nothing sent and nothing waiting.
  // Subscribers: the online clients. Delivered: Sent less Waiting, within 0
  // and Sent, so that Sent = Delivered + Waiting.
  void Calc();
};

struct Queues {
  base::WallTime Now{};
  int TotalQueues = 0;
  int64_t Sent = 0;
  int64_t Waiting = 0;
  int64_t Delivered = 0;
  std::vector<Queue> queues;  // JSON key "queues"

  // The queues whose name equals one of the ";"-separated names exactly, in
  // this record's order; a name given twice yields its queue twice. An empty
  // list returns the record unchanged.
  Queues Filter(std::string_view names) const;
  // Appends a queue and adds its counters to the totals.
  void Add(Queue q);
};

// The decoded channel page; only the fields the statistics use are kept.
struct ChannelSubscription {
  std::string client_id;
  std::string queue_name;
  bool is_offline = false;
  int64_t last_sent = 0;
  int64_t pending_count = 0;
  bool is_stalled = false;
};
struct Channel {
  std::string name;
  int64_t msgs = 0;
  int64_t bytes = 0;
  int64_t first_seq = 0;
  int64_t last_seq = 0;
  std::vector<ChannelSubscription> subscriptions;
};
struct Channels {
  std::string cluster_id;
  std::string server_id;
  int64_t offset = 0;
  int64_t limit = 0;
  int64_t count = 0;
  int64_t total = 0;
  std::vector<Channel> channels;
};

// Decodes the channel page's JSON text; a value of the wrong type for a
// field that is used is an error, other fields are skipped.
base::Result<Channels> DecodeChannels(std::string_view text);

// The channels whose name starts with `prefix`, as queues named without it.
// Channels whose last sequence is below their first (all messages gone) are
// left out. With `readers`, a queue's Subscribers is what it says for the
// queue's name (the clients reading it now) in place of the page's online
// group members.
using ReaderCount = std::function<int(std::string_view name)>;
Queues ConvertChannels(const Channels& page, std::string_view prefix, const ReaderCount& readers = nullptr);

// RFC 3339 with nanoseconds in UTC ("2026-01-02T03:04:05.123456789Z").
std::string FormatTime(base::WallTime t);

// JSON forms as written by the client and management APIs; with
// nlohmann::ordered_json the members keep the order of the records.
template <typename J>
void to_json(J& j, const Client& c) {
  j = J::object();
  j["client_id"] = c.ClientId;
  j["active"] = c.Active;
  j["last_sequence_sent"] = c.LastSequenceSent;
  j["is_stalled"] = c.IsStalled;
  j["pending"] = c.Pending;
}
template <typename J>
void to_json(J& j, const Queue& q) {
  j = J::object();
  j["name"] = q.Name;
  j["messages"] = q.Messages;
  j["bytes"] = q.Bytes;
  j["first_sequence"] = q.FirstSequence;
  j["last_sequence"] = q.LastSequence;
  j["sent"] = q.Sent;
  j["subscribers"] = q.Subscribers;
  j["waiting"] = q.Waiting;
  j["delivered"] = q.Delivered;
}
template <typename J>
void to_json(J& j, const Queues& q) {
  j = J::object();
  j["now"] = FormatTime(q.Now);
  j["total_queues"] = q.TotalQueues;
  j["sent"] = q.Sent;
  j["waiting"] = q.Waiting;
  j["delivered"] = q.Delivered;
  J list = J::array();
  for (const Queue& e : q.queues) list.push_back(J(e));
  j["queues"] = std::move(list);
}

}  // namespace torvan::services::broker
