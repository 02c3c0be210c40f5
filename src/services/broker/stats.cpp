/*
 * Turns the streaming server's channel page into queue statistics. DecodeChannels runs a streaming
 * JSON reader that writes straight into a Channels record, and ConvertChannels then picks the
 * channels with a prefix, computes each queue's counters with Calc and sums them through Add. Calc
 * has to run before Add, because Add only sums what is already in the queue. Filter builds a
 * smaller record through the same Add, so its totals cover just the chosen queues.
 */
#include "services/broker/stats.h"

#include <algorithm>
#include <ctime>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace torvan::services::broker {

void Queue::Calc() {
  // Zeroed first because the early returns below leave these counters as they are, and a repeated
  // call must not keep old values.
  Sent = Waiting = Delivered = 0;
  // A durable group whose members all left stays on the page as an offline
  // entry: nobody reads through it.
  Subscribers = static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.Active; }));
  if (LastSequence < FirstSequence) {
    Subscribers = 0;
    return;
  }
  // The streaming server reports first = last = 0 for a channel that never
  // held a message; the formulas below would count one message for it.
  if (Messages == 0 && FirstSequence == 0 && LastSequence == 0) return;
  // Both ends count: sequences 3 to 4 are 2 messages.
  Sent = LastSequence - FirstSequence + 1;
  // Without clients the general formula would subtract a highest of 0 and give LastSequence
  // itself, so sequences 3 to 4 would show 4 waiting instead of 2.
  if (clients.empty()) {
    Waiting = LastSequence - FirstSequence + 1;
    return;
  }
  // The group's progress is the furthest sequence sent to any member; what lies beyond it, plus
  // what members hold unacknowledged, waits. With last 10 and members at 6 (pending 2) and 8
  // (pending 1), Waiting is 10 + 3 - 8 = 5.
  int64_t pending = 0, highest = 0;
  for (const Client& c : clients) {
    if (LastSequence >= c.LastSequenceSent) pending += c.Pending;
    highest = std::max(highest, c.LastSequenceSent);
  }
  Waiting = LastSequence + pending - highest;
  // Delivered is what was sent and waits no more: taken for good by a
  // reader. Every member of the group reports the group's progress, so a sum
  // over them would count one message once per member; and what the group
  // handed out without an acknowledgement (a peek, a pull whose caller went
  // away, a message held now) still waits.
  Delivered = std::clamp<int64_t>(Sent - Waiting, 0, Sent);
}

// The counters are read before the move, and the queue must have been through Calc by then.
void Queues::Add(Queue q) {
  Sent += q.Sent;
  Waiting += q.Waiting;
  Delivered += q.Delivered;
  queues.push_back(std::move(q));
  TotalQueues = static_cast<int>(queues.size());
}

Queues Queues::Filter(std::string_view names) const {
  // The copy keeps Now as well; a filtered record gets a fresh time below.
  if (names.empty()) return *this;
  std::vector<std::string_view> items;
  // Splits without trimming, and a trailing ";" yields an empty last item. The items are views
  // into `names`, used only during this call.
  for (size_t start = 0;;) {
    size_t end = names.find(';', start);
    items.push_back(names.substr(start, end == names.npos ? names.npos : end - start));
    if (end == names.npos) break;
    start = end + 1;
  }
  Queues out;
  out.Now = base::WallClock::now();
  // Queues form the outer loop, so the result follows this record's order and not that of `names`.
  for (const Queue& q : queues)
    for (std::string_view item : items)
      if (item == q.Name) out.Add(q);
  return out;
}

namespace {

// Decodes the page straight from the text, without building a JSON tree:
// the tree of a page of 100,000 channels is many times the size of the text.
class PageReader {
 public:
  using json = nlohmann::json;
  explicit PageReader(Channels& out) : out_(out) {}

  bool null() { return Scalar(Kind::kNull, [] {}); }
  // Scalar runs Lookup before the store callback, so target_ already holds the pointer type that
  // std::get asks for. The other setters rely on the same order.
  bool boolean(bool v) {
    return Scalar(Kind::kBool, [&] { *std::get<bool*>(target_) = v; });
  }
  bool number_integer(json::number_integer_t v) { return Number(static_cast<int64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Number(static_cast<int64_t>(v)); }
  // Fractions are cut towards zero, so 2.9 is stored as 2.
  bool number_float(json::number_float_t v, const json::string_t&) { return Number(static_cast<int64_t>(v)); }
  bool string(json::string_t& v) {
    return Scalar(Kind::kString, [&] { *std::get<std::string*>(target_) = std::move(v); });
  }
  bool binary(json::binary_t&) { return Fail("unexpected binary value"); }
  // Kept until the value that follows arrives; Lookup combines it with the top frame to find the
  // field.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  // A list element is appended before its frame is pushed, since Lookup reaches the current
  // channel or subscription through back(). An object under a known key is a type error; under an
  // unknown key it is skipped with all its content.
  bool start_object(size_t) {
    if (stack_.empty()) return Push(Frame::kRoot);
    switch (stack_.back()) {
      case Frame::kSkip: return Push(Frame::kSkip);
      case Frame::kChannels:
        out_.channels.emplace_back();
        return Push(Frame::kChannel);
      case Frame::kSubs:
        out_.channels.back().subscriptions.emplace_back();
        return Push(Frame::kSub);
      default:
        if (Lookup() != Kind::kUnknown) return TypeError();
        return Push(Frame::kSkip);
    }
  }
  bool start_array(size_t) {
    if (stack_.empty()) return Fail("not a JSON object");
    Frame top = stack_.back();
    if (top == Frame::kSkip) return Push(Frame::kSkip);
    if (top == Frame::kChannels || top == Frame::kSubs) return TypeError();
    if (top == Frame::kRoot && key_ == "channels") return Push(Frame::kChannels);
    if (top == Frame::kChannel && key_ == "subscriptions") return Push(Frame::kSubs);
    if (Lookup() != Kind::kUnknown) return TypeError();
    return Push(Frame::kSkip);
  }
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) { return Fail(e.what()); }

  const std::string& error() const { return err_; }

 private:
  // Each open object or array has one frame on the stack. Below a kSkip frame only further kSkip
  // frames are pushed, so nested keys that look like known fields match nothing.
  enum class Frame { kRoot, kChannels, kChannel, kSubs, kSub, kSkip };
  enum class Kind { kUnknown, kNull, kString, kInt, kBool, kList };

  bool Push(Frame f) {
    stack_.push_back(f);
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }
  bool Fail(std::string e) {
    // The first error is kept, and returning false makes the parser stop.
    if (err_.empty()) err_ = std::move(e);
    return false;
  }
  bool TypeError() { return Fail(fmt::format("wrong type for \"{}\"", key_)); }

  // The field the current key names in the current object, and its kind.
  Kind Lookup() {
    if (stack_.empty()) return Kind::kUnknown;
    // Each helper points target_ at the field and returns its kind. The pointer is used at once,
    // before another emplace_back could move the vector's elements.
    auto str = [&](std::string& f) { return target_ = &f, Kind::kString; };
    auto num = [&](int64_t& f) { return target_ = &f, Kind::kInt; };
    auto flag = [&](bool& f) { return target_ = &f, Kind::kBool; };
    const std::string& k = key_;
    switch (stack_.back()) {
      case Frame::kRoot:
        if (k == "cluster_id") return str(out_.cluster_id);
        if (k == "server_id") return str(out_.server_id);
        if (k == "offset") return num(out_.offset);
        if (k == "limit") return num(out_.limit);
        if (k == "count") return num(out_.count);
        if (k == "total") return num(out_.total);
        if (k == "channels") return Kind::kList;
        return Kind::kUnknown;
      case Frame::kChannel: {
        Channel& c = out_.channels.back();
        if (k == "name") return str(c.name);
        if (k == "msgs") return num(c.msgs);
        if (k == "bytes") return num(c.bytes);
        if (k == "first_seq") return num(c.first_seq);
        if (k == "last_seq") return num(c.last_seq);
        if (k == "subscriptions") return Kind::kList;
        return Kind::kUnknown;
      }
      case Frame::kSub: {
        ChannelSubscription& sub = out_.channels.back().subscriptions.back();
        if (k == "client_id") return str(sub.client_id);
        if (k == "queue_name") return str(sub.queue_name);
        if (k == "is_offline") return flag(sub.is_offline);
        if (k == "last_sent") return num(sub.last_sent);
        if (k == "pending_count") return num(sub.pending_count);
        if (k == "is_stalled") return flag(sub.is_stalled);
        return Kind::kUnknown;
      }
      default: return Kind::kUnknown;
    }
  }

  // Shared path of all scalar values: the store callback runs only when the current key names a
  // field of the same kind.
  template <typename F>
  bool Scalar(Kind got, F&& store) {
    if (stack_.empty()) return Fail("not a JSON object");
    Frame top = stack_.back();
    if (top == Frame::kSkip) return true;
    if (top == Frame::kChannels || top == Frame::kSubs) return Fail("wrong type in a list");
    Kind want = Lookup();
    if (want == Kind::kUnknown || got == Kind::kNull) return true;  // null keeps the default
    if (want != got) return TypeError();
    store();
    return true;
  }
  bool Number(int64_t v) {
    return Scalar(Kind::kInt, [&] { *std::get<int64_t*>(target_) = v; });
  }

  Channels& out_;
  std::vector<Frame> stack_;
  std::string key_;
  std::variant<std::string*, int64_t*, bool*> target_;
  std::string err_;
};

}  // namespace

base::Result<Channels> DecodeChannels(std::string_view text) {
  Channels page;
  PageReader reader(page);
  // Parsing is strict by default, so text after the closing brace also fails.
  bool ok = nlohmann::json::sax_parse(text, &reader);
  if (!ok) {
    std::string why = reader.error().empty() ? "invalid JSON" : reader.error();
    return base::Unexpected(base::Errorf("channel page: {}", why));
  }
  return page;
}

Queues ConvertChannels(const Channels& page, std::string_view prefix, const ReaderCount& readers) {
  Queues out;
  out.Now = base::WallClock::now();
  for (const Channel& c : page.channels) {
    if (!std::string_view(c.name).starts_with(prefix)) continue;
    if (c.last_seq < c.first_seq) continue;
    Queue q;
    // Only the leading prefix goes: "_QUEUES_._QUEUES_.x" becomes "_QUEUES_.x".
    q.Name = c.name.substr(prefix.size());
    q.Messages = c.msgs;
    q.Bytes = c.bytes;
    q.FirstSequence = c.first_seq;
    q.LastSequence = c.last_seq;
    for (const ChannelSubscription& s : c.subscriptions) {
      // A subscription outside a queue group is no client, so a channel with only such readers
      // shows all its messages as waiting.
      if (s.queue_name.empty()) continue;
      q.clients.push_back(Client{s.client_id, !s.is_offline, s.last_sent, s.is_stalled, s.pending_count});
    }
    q.Calc();
    // Must follow Calc, which sets Subscribers from the page's clients and would overwrite this
    // count.
    if (readers) q.Subscribers = readers(q.Name);
    out.Add(std::move(q));
  }
  return out;
}

std::string FormatTime(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division rounds towards zero, so times before 1970 leave a negative remainder. For -1 ns, secs
  // 0 and frac -1 become -1 and 999999999, which prints as 23:59:59.999999999 of the day before.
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

}  // namespace torvan::services::broker
