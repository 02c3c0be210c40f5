/*
 * Turns protocol messages into access requests, and an operator's rule list into the policy text
 * those requests are judged by. A list comes in as JSON, plain or wrapped in base64, is checked
 * rule by rule, and goes out as comma-separated lines, one for each resource flag a rule sets.
 * Decoding looks only at JSON types, so Validate must run before the patterns are relied on. A
 * separate check tests the shape and the patterns of policy text. Parse and pattern failures come
 * back as base::Error values, which test true when set.
 */
#include "pkg/authorization/access_control.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace torvan::pkg::authorization {

namespace {

// Compiles the pattern only to learn whether RE2 accepts it. RE2 accepts an empty pattern, so a
// caller that forbids one must test for it first.
base::Error CompileError(const std::string& pattern) {
  RE2::Options o;
  // RE2 would otherwise log each bad pattern itself; here the caller gets the text instead.
  o.set_log_errors(false);
  RE2 re(pattern, o);
  if (re.ok()) return {};
  return base::Errorf("error parsing regexp: {}: `{}`", re.error(), pattern);
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// Exactly one flag ends up set, since Write is the negation of read.
ControlRecord Make(std::string_view resource, const std::string& client, const std::string& channel, bool read) {
  return ControlRecord{std::string(resource), client, channel, read, !read};
}

}  // namespace

// A policy line has a single action field, so both flags together need one word, and neither flag
// still needs one.
std::string_view ActionWord(bool read, bool write) {
  if (read && write) return ".*";
  if (read) return "read";
  if (write) return "write";
  return "deny";
}

// ---- records ----

ControlRecord CreateAccessControlRecord(const protobuf::Event& m) {
  return Make(m.Store ? kEventsStore : kEvents, m.ClientID, m.Channel, false);
}

// A type that is neither command nor query leaves the resource empty, yet the record still asks to
// write. Validate refuses such a record.
ControlRecord CreateAccessControlRecord(const protobuf::Request& m) {
  std::string_view res;
  if (m.RequestTypeData == protobuf::Request_RequestType::Command) res = kCommands;
  else if (m.RequestTypeData == protobuf::Request_RequestType::Query) res = kQueries;
  return Make(res, m.ClientID, m.Channel, false);
}

ControlRecord CreateAccessControlRecord(const protobuf::Subscribe& m) {
  std::string_view res;
  switch (m.SubscribeTypeData) {
    case protobuf::Subscribe_SubscribeType::Events: res = kEvents; break;
    case protobuf::Subscribe_SubscribeType::EventsStore: res = kEventsStore; break;
    case protobuf::Subscribe_SubscribeType::Commands: res = kCommands; break;
    case protobuf::Subscribe_SubscribeType::Queries: res = kQueries; break;
    // As with requests, an undefined type leaves the resource empty while the action stays set.
    default: break;
  }
  return Make(res, m.ClientID, m.Channel, true);
}

ControlRecord CreateAccessControlRecord(const protobuf::QueueMessage& m) {
  return Make(kQueues, m.ClientID, m.Channel, false);
}
ControlRecord CreateAccessControlRecord(const protobuf::ReceiveQueueMessagesRequest& m) {
  return Make(kQueues, m.ClientID, m.Channel, true);
}
ControlRecord CreateAccessControlRecord(const protobuf::StreamQueueMessagesRequest& m) {
  return Make(kQueues, m.ClientID, m.Channel, true);
}
// Asks for write, unlike the pulling requests around it, because acknowledging changes the queue.
ControlRecord CreateAccessControlRecord(const protobuf::AckAllQueueMessagesRequest& m) {
  return Make(kQueues, m.ClientID, m.Channel, false);
}
ControlRecord CreateAccessControlRecord(const protobuf::QueuesDownstreamRequest& m) {
  return Make(kQueues, m.ClientID, m.Channel, true);
}
// Validate would refuse this record, as it accepts just the five pattern words.
ControlRecord CreateAccessControlRecord(const protobuf::Response& m) {
  return Make(kResponses, m.ClientID, m.ReplyChannel, false);
}

// Reports the first failure in the order client, channel, resource. Empty patterns pass here,
// unlike in ControlRule::Validate, because they compile.
base::Error ControlRecord::Validate() const {
  if (auto e = CompileError(ClientID)) return base::Errorf("invalid clinet_id regular expression, error: {}", e.Text());
  if (auto e = CompileError(Channel)) return base::Errorf("invalid channel regular expression, error: {}", e.Text());
  for (auto r : {kEvents, kEventsStore, kCommands, kQueries, kQueues})
    if (Resource == r) return {};
  return base::Error::New("invalid resource, should be events or events_store or commands, or queries or queues");
}

std::string ControlRecord::Rule() const { return Join({"p", Resource, ClientID, Channel, ActionWord(Read, Write)}); }

// Both flags give two separate words, five values in all, where Rule writes the single word ".*".
std::vector<std::string> ControlRecord::Parameters() const {
  std::vector<std::string> p{Resource, ClientID, Channel};
  if (Read) p.emplace_back("read");
  if (Write) p.emplace_back("write");
  return p;
}

// ---- rules and lists ----

std::vector<std::string> ControlRule::Rules() const {
  std::vector<std::string> out;
  // The order written here is the order of the lines. With Events, Queues and Read set, client
  // "^app" and channel "orders", the result is "events,^app,orders,read" and
  // "queues,^app,orders,read".
  for (auto [set, res] : {std::pair{Events, kEvents}, std::pair{EventsStore, kEventsStore},
                          std::pair{Commands, kCommands}, std::pair{Queries, kQueries}, std::pair{Queues, kQueues}})
    if (set) out.push_back(Join({res, ClientID, Channel, ActionWord(Read, Write)}));
  return out;
}

// The pattern flags are not checked: a rule with none set passes and later adds no policy line.
base::Error ControlRule::Validate() const {
  if (ClientID.empty()) return base::Error::New("invalid clinet_id regular expression cannot be empty");
  if (auto e = CompileError(ClientID)) return base::Errorf("invalid clinet_id regular expression, error: {}", e.Text());
  if (Channel.empty()) return base::Error::New("invalid channel regular expression cannot be empty");
  if (auto e = CompileError(Channel)) return base::Errorf("invalid channel regular expression, error: {}", e.Text());
  return {};
}

base::Error AccessControlList::Validate() const {
  if (rules.empty()) return base::Error::New("empty access control list");
  for (size_t i = 0; i < rules.size(); ++i)
    if (auto e = rules[i].Validate()) return base::Errorf("error on rule: {}, error: {}", i, e.Text());
  return {};
}

std::string AccessControlList::RuleSet() const {
  std::string out;
  // Tracks whether a line was written, not the rule's index, because a rule may give no lines and
  // must not leave a blank one.
  bool first = true;
  for (const auto& r : rules)
    for (const auto& line : r.Rules()) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
  return out;
}

std::string AccessControlList::Marshal() const {
  // The ordered type keeps the keys as listed below; the default json type would sort them.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : rules)
    a.push_back({{"Events", r.Events},
                 {"EventsStore", r.EventsStore},
                 {"Commands", r.Commands},
                 {"Queries", r.Queries},
                 {"Queues", r.Queues},
                 {"ClientID", r.ClientID},
                 {"Channel", r.Channel},
                 {"Read", r.Read},
                 {"Write", r.Write}});
  return a.dump();
}

namespace {

const char* JsonKind(const nlohmann::ordered_json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// A null element leaves the rule at its defaults. After an error, fields already read stay set in
// r, so the caller must drop it.
base::Error DecodeRule(const nlohmann::ordered_json& v, ControlRule& r) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::Errorf("json: cannot unmarshal {} into an access control rule", JsonKind(v));
  // Each entry sets one of the two pointers, and that choice also fixes the JSON type the field
  // accepts.
  struct Field {
    const char* name;
    bool* flag;
    std::string* text;
  };
  const Field fields[] = {{"Events", &r.Events, nullptr},     {"EventsStore", &r.EventsStore, nullptr},
                          {"Commands", &r.Commands, nullptr}, {"Queries", &r.Queries, nullptr},
                          {"Queues", &r.Queues, nullptr},     {"ClientID", nullptr, &r.ClientID},
                          {"Channel", nullptr, &r.Channel},   {"Read", &r.Read, nullptr},
                          {"Write", &r.Write, nullptr}};
  // Keys come in document order, so if "Events" and "events" both appear, the later one wins.
  for (const auto& [key, val] : v.items()) {
    const Field* f = nullptr;
    for (const auto& c : fields)
      if (key == c.name) f = &c;
    if (!f)
      for (const auto& c : fields)
        if (base::EqualFold(key, c.name)) f = &c;
    if (!f || val.is_null()) continue;
    // Nothing is converted: the number 1 is refused for a flag. The error gives the field's own
    // name, not the key as typed.
    if (f->flag && val.is_boolean()) *f->flag = val.get<bool>();
    else if (f->text && val.is_string()) *f->text = val.get<std::string>();
    else
      return base::Errorf("json: cannot unmarshal {} into rule field {} of type {}", JsonKind(val), f->name,
                          f->flag ? "bool" : "string");
  }
  return {};
}

}  // namespace

std::pair<AccessControlList, base::Error> UnmarshalAccessControlListJson(std::string_view json) {
  AccessControlList list;
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(json);
  } catch (const std::exception& e) {
    return {list, base::Errorf("json: {}", e.what())};
  }
  // A top-level null is an empty list without an error; AccessControlList::Validate is what
  // refuses it.
  if (j.is_null()) return {list, {}};
  if (!j.is_array()) return {list, base::Errorf("json: cannot unmarshal {} into an access control list", JsonKind(j))};
  for (const auto& v : j) {
    ControlRule r;
    if (auto e = DecodeRule(v, r)) return {list, e};
    list.rules.push_back(std::move(r));
  }
  return {list, {}};
}

// Gathers six bits per character and writes a byte once eight are waiting. "Zm8=" brings 18 bits:
// two bytes, "fo", and two spare bits that are dropped.
std::optional<std::string> DecodeStdBase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, chars = 0, pad = 0;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    ++chars;
    // Old bits run off the top of acc without harm, since fewer than eight are still waiting
    // before each shift.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // chars includes the padding: "Zm8=" has 4, and 4 / 4 * 3 - 1 = 2 bytes must have been written.
  if (chars % 4 != 0 || pad > 2 || (pad && (chars / 4 * 3 - pad) != out.size())) return std::nullopt;
  return out;
}

// A JSON array contains '[', which is outside the base64 alphabet, so a plain list reaches the
// second call. Once the base64 step succeeds, the original text is not tried as JSON, even if the
// decoded bytes fail to parse.
std::pair<AccessControlList, base::Error> UnmarshalAccessControlList(std::string_view data) {
  if (auto decoded = DecodeStdBase64(data)) return UnmarshalAccessControlListJson(*decoded);
  return UnmarshalAccessControlListJson(data);
}

base::Error validatePolicy(std::string_view policy) {
  // RE2 prefers earlier alternatives, so "read" ends a match although ".*" could run on to the end
  // of the line. That lets the loop below find a second entry behind it.
  static const RE2 kLine("(?ms)\\S+,\\S+,\\S+,(read|write|.*|deny)");
  std::string text;
  text.reserve(policy.size());
  for (size_t i = 0; i < policy.size(); ++i) {
    // Only a '\r' directly before '\n' is dropped; a lone one stays in its line.
    if (policy[i] == '\r' && i + 1 < policy.size() && policy[i + 1] == '\n') continue;
    text += policy[i];
  }
  size_t line_no = 0, start = 0;
  // With "<=", text ending in '\n' gets one last empty line, which is skipped. Otherwise start
  // becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty()) {
      std::vector<std::string_view> matches;
      size_t pos = 0;
      re2::StringPiece m;
      while (pos <= line.size() && kLine.Match(re2::StringPiece(line.data(), line.size()), pos, line.size(),
                                               RE2::UNANCHORED, &m, 1)) {
        matches.emplace_back(m.data(), m.size());
        // m points into line, so the pointer difference is the match's offset. An empty match
        // would step one further to keep the loop moving.
        size_t next = static_cast<size_t>(m.data() - line.data()) + m.size();
        pos = m.empty() ? next + 1 : next;
      }
      if (matches.size() != 1) return base::Errorf("error at line {}, worng csv line format: {}", line_no, line);
      std::string_view match = matches[0];
      // Splits at every comma in the match, so there may be more than four fields; field counts
      // from 0 for the error text.
      size_t field = 0, fs = 0;
      while (true) {
        size_t fe = match.find(',', fs);
        std::string f(match.substr(fs, fe == std::string_view::npos ? std::string_view::npos : fe - fs));
        if (auto e = CompileError(f))
          return base::Errorf("error at line: {}, position: {}, field: {}, error: {}", line_no, field, f, e.Text());
        if (fe == std::string_view::npos) break;
        fs = fe + 1;
        ++field;
      }
    }
    // Skipped empty lines count too, so the number reported fits the text as given.
    ++line_no;
    start = end + 1;
  }
  return {};
}

}  // namespace torvan::pkg::authorization
