#include "services/broker/stats.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace torvan::services::broker {

void Queue::Calc() {
  Sent = Waiting = Delivered = 0;
  Subscribers = static_cast<int>(clients.size());
  if (LastSequence < FirstSequence) {
    Subscribers = 0;
    return;
  }
  // The streaming server reports first = last = 0 for a channel that never
  // held a message; the formulas below would count one message for it.
  if (Messages == 0 && FirstSequence == 0 && LastSequence == 0) return;
  Sent = LastSequence - FirstSequence + 1;
  if (clients.empty()) {
    Waiting = LastSequence - FirstSequence + 1;
    return;
  }
  int64_t pending = 0, highest = 0;
  for (const Client& c : clients) {
    if (LastSequence >= c.LastSequenceSent) pending += c.Pending;
    if (c.LastSequenceSent >= FirstSequence) Delivered += c.LastSequenceSent - FirstSequence + 1;
    highest = std::max(highest, c.LastSequenceSent);
  }
  Waiting = LastSequence + pending - highest;
}

void Queues::Add(Queue q) {
  Sent += q.Sent;
  Waiting += q.Waiting;
  Delivered += q.Delivered;
  queues.push_back(std::move(q));
  TotalQueues = static_cast<int>(queues.size());
}

Queues Queues::Filter(std::string_view names) const {
  if (names.empty()) return *this;
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    size_t end = names.find(';', start);
    items.push_back(names.substr(start, end == names.npos ? names.npos : end - start));
    if (end == names.npos) break;
    start = end + 1;
  }
  Queues out;
  out.Now = base::WallClock::now();
  for (const Queue& q : queues)
    for (std::string_view item : items)
      if (item == q.Name) out.Add(q);
  return out;
}

namespace {

template <typename T>
void Field(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

base::Result<Channels> DecodeChannels(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return base::Unexpected(base::Error::New("channel page: not a JSON object"));
    Channels page;
    Field(j, "cluster_id", page.cluster_id);
    Field(j, "server_id", page.server_id);
    Field(j, "offset", page.offset);
    Field(j, "limit", page.limit);
    Field(j, "count", page.count);
    Field(j, "total", page.total);
    auto chans = j.find("channels");
    if (chans != j.end() && !chans->is_null()) {
      page.channels.reserve(chans->size());
      for (const auto& cj : chans->get_ref<const nlohmann::json::array_t&>()) {
        Channel& c = page.channels.emplace_back();
        Field(cj, "name", c.name);
        Field(cj, "msgs", c.msgs);
        Field(cj, "bytes", c.bytes);
        Field(cj, "first_seq", c.first_seq);
        Field(cj, "last_seq", c.last_seq);
        auto subs = cj.find("subscriptions");
        if (subs == cj.end() || subs->is_null()) continue;
        c.subscriptions.reserve(subs->size());
        for (const auto& sj : subs->get_ref<const nlohmann::json::array_t&>()) {
          ChannelSubscription& s = c.subscriptions.emplace_back();
          Field(sj, "client_id", s.client_id);
          Field(sj, "queue_name", s.queue_name);
          Field(sj, "is_offline", s.is_offline);
          Field(sj, "last_sent", s.last_sent);
          Field(sj, "pending_count", s.pending_count);
          Field(sj, "is_stalled", s.is_stalled);
        }
      }
    }
    return page;
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("channel page: {}", e.what()));
  }
}

base::Result<Channels> DecodeChannels(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Unexpected(base::Error::New("channel page: invalid JSON"));
  return DecodeChannels(j);
}

Queues ConvertChannels(const Channels& page, std::string_view prefix) {
  Queues out;
  out.Now = base::WallClock::now();
  for (const Channel& c : page.channels) {
    if (!std::string_view(c.name).starts_with(prefix)) continue;
    if (c.last_seq < c.first_seq) continue;
    Queue q;
    q.Name = c.name.substr(prefix.size());
    q.Messages = c.msgs;
    q.Bytes = c.bytes;
    q.FirstSequence = c.first_seq;
    q.LastSequence = c.last_seq;
    for (const ChannelSubscription& s : c.subscriptions) {
      if (s.queue_name.empty()) continue;
      q.clients.push_back(Client{s.client_id, !s.is_offline, s.last_sent, s.is_stalled, s.pending_count});
    }
    q.Calc();
    out.Add(std::move(q));
  }
  return out;
}

std::string FormatTime(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void to_json(nlohmann::json& j, const Client& c) {
  j = nlohmann::json{{"client_id", c.ClientId},
                     {"active", c.Active},
                     {"last_sequence_sent", c.LastSequenceSent},
                     {"is_stalled", c.IsStalled},
                     {"pending", c.Pending}};
}

void to_json(nlohmann::json& j, const Queue& q) {
  j = nlohmann::json{{"name", q.Name},       {"messages", q.Messages},       {"bytes", q.Bytes},
                     {"first_sequence", q.FirstSequence}, {"last_sequence", q.LastSequence},
                     {"sent", q.Sent},       {"subscribers", q.Subscribers}, {"waiting", q.Waiting},
                     {"delivered", q.Delivered}};
}

void to_json(nlohmann::json& j, const Queues& q) {
  j = nlohmann::json{{"now", FormatTime(q.Now)},
                     {"total_queues", q.TotalQueues},
                     {"sent", q.Sent},
                     {"waiting", q.Waiting},
                     {"delivered", q.Delivered},
                     {"queues", q.queues}};
}

}  // namespace torvan::services::broker
