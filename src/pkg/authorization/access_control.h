// Access-control records and rules. A ControlRecord says what one request
// asks (a client acting on a channel of a pattern); a ControlRule, written by
// the operator, says what is allowed; rules turn into policy lines
// "resource,client pattern,channel pattern,action" for the policy engine.
// Client identifiers and channels in rules are RE2 patterns, each matched
// against the whole value (as if written between "^" and "$").
//
// All types here are plain values; nothing waits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protobuf/torvan_go.h"

namespace torvan::pkg::authorization {

namespace base = torvan::base;

// The resource words of the five patterns, and of replies to commands and
// queries (which no rule names).
inline constexpr std::string_view kEvents = "events";
inline constexpr std::string_view kEventsStore = "events_store";
inline constexpr std::string_view kCommands = "commands";
inline constexpr std::string_view kQueries = "queries";
inline constexpr std::string_view kQueues = "queues";
inline constexpr std::string_view kResponses = "responses";

// One access request.
struct ControlRecord {
  std::string Resource;  // a resource word above; empty when the message gives none
  std::string ClientID;
  std::string Channel;
  bool Read = false;   // receives from the channel
  bool Write = false;  // sends to, or changes, the channel

  // ClientID and Channel must compile as patterns, Resource must be one of
  // the five pattern words.
  base::Error Validate() const;
  // "p,<resource>,<client>,<channel>,<action>".
  std::string Rule() const;
  // Resource, ClientID, Channel, then "read" and/or "write": the values the
  // policy engine is asked with (three when neither flag is set).
  std::vector<std::string> Parameters() const;
};

// The record of each message kind (see the table in access_control.cpp).
ControlRecord CreateAccessControlRecord(const protobuf::Event& m);
ControlRecord CreateAccessControlRecord(const protobuf::Request& m);
ControlRecord CreateAccessControlRecord(const protobuf::Subscribe& m);
ControlRecord CreateAccessControlRecord(const protobuf::QueueMessage& m);
ControlRecord CreateAccessControlRecord(const protobuf::ReceiveQueueMessagesRequest& m);
ControlRecord CreateAccessControlRecord(const protobuf::StreamQueueMessagesRequest& m);
ControlRecord CreateAccessControlRecord(const protobuf::AckAllQueueMessagesRequest& m);
ControlRecord CreateAccessControlRecord(const protobuf::QueuesDownstreamRequest& m);
// A reply to a command or query: resource "responses", the responder, the
// reply channel, write.
ControlRecord CreateAccessControlRecord(const protobuf::Response& m);
// Any other value: an empty record with neither action.
template <class T>
ControlRecord CreateAccessControlRecord(const T&) {
  return {};
}

// The action word of a rule or record: ".*" (both), "read", "write" or "deny".
std::string_view ActionWord(bool read, bool write);

// One rule of the access-control list. JSON keys are the field names,
// matched without regard to case when read.
struct ControlRule {
  bool Events = false;
  bool EventsStore = false;
  bool Commands = false;
  bool Queries = false;
  bool Queues = false;
  std::string ClientID;  // pattern; must not be empty
  std::string Channel;   // pattern; must not be empty
  bool Read = false;
  bool Write = false;  // neither: deny

  // One line per pattern flag set, in the order events, events_store,
  // commands, queries, queues; the patterns copied unchanged.
  std::vector<std::string> Rules() const;
  base::Error Validate() const;

  friend bool operator==(const ControlRule&, const ControlRule&) = default;
};

struct AccessControlList {
  std::vector<ControlRule> rules;

  // "empty access control list", or the first failing rule as
  // "error on rule: <i>, error: <text>" (counted from 0).
  base::Error Validate() const;
  // Every rule's lines in list order, joined with "\n".
  std::string RuleSet() const;
  // The JSON array of the rules, every field under its own name.
  std::string Marshal() const;
};

// Decodes base64 (standard alphabet, "=" padding; line breaks skipped) of
// JSON when the text is such, else the text as JSON. Returns the rules
// decoded before a failure beside the decoding error.
std::pair<AccessControlList, base::Error> UnmarshalAccessControlList(std::string_view data);
// The JSON array of rules alone (no base64 attempt).
std::pair<AccessControlList, base::Error> UnmarshalAccessControlListJson(std::string_view json);

// Checks a policy text line by line (counted from 0, empty lines skipped):
// each holds exactly one match of "(?ms)\S+,\S+,\S+,(read|write|.*|deny)"
// whose comma-separated fields all compile as patterns.
base::Error validatePolicy(std::string_view policy);

// Standard base64 with padding; "\r" and "\n" are skipped. Nothing when the
// text is not such.
std::optional<std::string> DecodeStdBase64(std::string_view s);

}  // namespace torvan::pkg::authorization
