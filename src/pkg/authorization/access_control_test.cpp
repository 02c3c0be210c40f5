/*
 * Pins down which resource and action each message kind asks for, which lines a rule writes, and
 * how lists and policy texts are decoded or refused. Cases with the same shape sit in tables, and
 * the others are checked one by one. Where RE2 supplies the end of an error text, only the part
 * before it is compared, so its wording is free to change. An error tests true when set, so
 * EXPECT_FALSE on one means success.
 */
#include "pkg/authorization/access_control.h"

#include <gtest/gtest.h>

namespace torvan::pkg::authorization {
namespace {

namespace pb = torvan::protobuf;
using V = std::vector<std::string>;

// Comparing Parameters covers resource, client, channel and both flags at once, because the flags
// show up as trailing words.
TEST(Records, OnePerMessageKind) {
  pb::Event ev;
  ev.ClientID = "c";
  ev.Channel = "ch";
  // A copy that differs in the Store flag alone, so the changed resource word can come from
  // nothing else.
  pb::Event store = ev;
  store.Store = true;
  pb::Request cmd;
  cmd.ClientID = "c";
  cmd.Channel = "ch";
  cmd.RequestTypeData = pb::Request_RequestType::Command;
  pb::Request query = cmd;
  query.RequestTypeData = pb::Request_RequestType::Query;
  pb::Request unknown = cmd;
  unknown.RequestTypeData = pb::Request_RequestType::RequestTypeUnknown;
  auto sub = [](pb::Subscribe_SubscribeType t) {
    pb::Subscribe s;
    s.ClientID = "c";
    s.Channel = "ch";
    s.SubscribeTypeData = t;
    return s;
  };
  // Takes any message type with these two fields, so one helper serves all five queue messages.
  auto queue = [](auto m) {
    m.ClientID = "c";
    m.Channel = "ch";
    return m;
  };
  pb::Response resp;
  resp.ClientID = "responder";
  resp.ReplyChannel = "_INBOX.x";
  // Filled in although the expected values leave it out: the request's identifier must not reach
  // the record.
  resp.RequestID = "r";

  struct Case {
    const char* name;
    ControlRecord rec;
    V params;
  };
  // The two "type 0" rows expect an empty resource with the action still present. The last row has
  // no overload of its own, so the template answers with an empty record: three empty values and
  // no action word.
  for (const Case& c : std::vector<Case>{
           {"event", CreateAccessControlRecord(ev), {"events", "c", "ch", "write"}},
           {"event store", CreateAccessControlRecord(store), {"events_store", "c", "ch", "write"}},
           {"command", CreateAccessControlRecord(cmd), {"commands", "c", "ch", "write"}},
           {"query", CreateAccessControlRecord(query), {"queries", "c", "ch", "write"}},
           {"request type 0", CreateAccessControlRecord(unknown), {"", "c", "ch", "write"}},
           {"sub events", CreateAccessControlRecord(sub(pb::Subscribe_SubscribeType::Events)), {"events", "c", "ch", "read"}},
           {"sub store", CreateAccessControlRecord(sub(pb::Subscribe_SubscribeType::EventsStore)), {"events_store", "c", "ch", "read"}},
           {"sub commands", CreateAccessControlRecord(sub(pb::Subscribe_SubscribeType::Commands)), {"commands", "c", "ch", "read"}},
           {"sub queries", CreateAccessControlRecord(sub(pb::Subscribe_SubscribeType::Queries)), {"queries", "c", "ch", "read"}},
           {"sub type 0", CreateAccessControlRecord(sub(pb::Subscribe_SubscribeType::SubscribeTypeUndefined)), {"", "c", "ch", "read"}},
           {"queue send", CreateAccessControlRecord(queue(pb::QueueMessage{})), {"queues", "c", "ch", "write"}},
           {"queue pull", CreateAccessControlRecord(queue(pb::ReceiveQueueMessagesRequest{})), {"queues", "c", "ch", "read"}},
           {"queue stream", CreateAccessControlRecord(queue(pb::StreamQueueMessagesRequest{})), {"queues", "c", "ch", "read"}},
           {"ack all", CreateAccessControlRecord(queue(pb::AckAllQueueMessagesRequest{})), {"queues", "c", "ch", "write"}},
           {"downstream", CreateAccessControlRecord(queue(pb::QueuesDownstreamRequest{})), {"queues", "c", "ch", "read"}},
           {"reply", CreateAccessControlRecord(resp), {"responses", "responder", "_INBOX.x", "write"}},
           {"other", CreateAccessControlRecord(pb::Result{}), {"", "", ""}},
       }) {
    EXPECT_EQ(c.rec.Parameters(), c.params) << c.name;
  }
  EXPECT_EQ(CreateAccessControlRecord(ev).Rule(), "p,events,c,ch,write");
}

TEST(Records, Validate) {
  EXPECT_FALSE((ControlRecord{"queues", "^a.*", "q", true, false}).Validate());
  // rfind with start 0 can only match at the beginning, which makes it a prefix test. "(" is an
  // unclosed group and "[" below an unclosed class.
  EXPECT_EQ((ControlRecord{"queues", "(", "q", true, false}).Validate().Text().rfind("invalid clinet_id regular expression, error: ", 0), 0u);
  EXPECT_EQ((ControlRecord{"queues", "a", "[", true, false}).Validate().Text().rfind("invalid channel regular expression, error: ", 0), 0u);
  // Both patterns compile here, so the check reaches the resource, which is tested last.
  EXPECT_EQ((ControlRecord{"responses", "a", "b", false, true}).Validate().Text(),
            "invalid resource, should be events or events_store or commands, or queries or queues");
}

TEST(Rules, LinesInFlagOrder) {
  // The '%' in the channel shows that patterns are copied as they are and not read as a format.
  ControlRule r{.Events = true, .Queues = true, .ClientID = "^app", .Channel = "a%b", .Read = true, .Write = true};
  EXPECT_EQ(r.Rules(), (V{"events,^app,a%b,.*", "queues,^app,a%b,.*"}));
  // Positional values follow the member order: five pattern flags, client, channel, Read, Write.
  // With the last two false, the lines say "deny".
  ControlRule all{true, true, true, true, true, "c", "ch", false, false};
  EXPECT_EQ(all.Rules(), (V{"events,c,ch,deny", "events_store,c,ch,deny", "commands,c,ch,deny", "queries,c,ch,deny",
                            "queues,c,ch,deny"}));
  // Read alone gives no line, because lines come from the pattern flags.
  EXPECT_TRUE((ControlRule{.ClientID = "c", .Channel = "ch", .Read = true}.Rules().empty()));
  ControlRule ro{.Commands = true, .ClientID = "c", .Channel = "ch", .Read = true};
  ControlRule wo{.Queries = true, .ClientID = "c", .Channel = "ch", .Write = true};
  AccessControlList list{{r, ro, wo}};
  // The first rule gives two lines and the others one each, so four lines are joined by three
  // breaks, in list order.
  EXPECT_EQ(list.RuleSet(), "events,^app,a%b,.*\nqueues,^app,a%b,.*\ncommands,c,ch,read\nqueries,c,ch,write");
}

TEST(Rules, ValidateTexts) {
  struct Case {
    ControlRule r;
    std::string err;
  };
  // "a{2,1}" fails because its minimum repeat count is above its maximum.
  for (const Case& c : std::vector<Case>{
           {{.ClientID = "", .Channel = "x"}, "invalid clinet_id regular expression cannot be empty"},
           {{.ClientID = "(", .Channel = "x"}, "invalid clinet_id regular expression, error: "},
           {{.ClientID = "a", .Channel = ""}, "invalid channel regular expression cannot be empty"},
           {{.ClientID = "a", .Channel = "a{2,1}"}, "invalid channel regular expression, error: "},
           {{.ClientID = "a", .Channel = "b"}, ""},
       }) {
    std::string got = c.r.Validate().Text();
    EXPECT_EQ(got.substr(0, c.err.size()), c.err) << got;
    // Needed for the row without an error: an empty expected prefix fits whatever text comes back,
    // so the line above cannot fail there.
    EXPECT_EQ(got.empty(), c.err.empty());
  }
  EXPECT_EQ(AccessControlList{}.Validate().Text(), "empty access control list");
  // The first rule is valid and the second is not, which shows that the index counts from 0.
  AccessControlList two{{ControlRule{.ClientID = "a", .Channel = "b"}, ControlRule{.ClientID = "a", .Channel = ""}}};
  EXPECT_EQ(two.Validate().Text(), "error on rule: 1, error: invalid channel regular expression cannot be empty");
}

TEST(List, PlainAndBase64DecodeAlike) {
  // Covers keys in mixed case, an unknown key that is ignored, and a null that leaves Read false.
  const std::string json =
      R"([{"events":true,"QUEUES":true,"clientid":"^app","Channel":"orders","Read":true,"Write":true,"Extra":1},)"
      R"({"Commands":true,"ClientID":"x","Channel":"y","Read":null}])";
  auto [plain, e1] = UnmarshalAccessControlList(json);
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_EQ(plain.rules.size(), 2u);
  EXPECT_EQ(plain.rules[0], (ControlRule{true, false, false, false, true, "^app", "orders", true, true}));
  // base64 of the same text, wrapped at 76 columns as base64(1) writes it.
  std::string b64 = "W3siZXZlbnRzIjp0cnVlLCJRVUVVRVMiOnRydWUsImNsaWVudGlkIjoiXmFwcCIsIkNoYW5uZWwi\n"
                    "OiJvcmRlcnMiLCJSZWFkIjp0cnVlLCJXcml0ZSI6dHJ1ZSwiRXh0cmEiOjF9LHsiQ29tbWFuZHMi\n"
                    "OnRydWUsIkNsaWVudElEIjoieCIsIkNoYW5uZWwiOiJ5IiwiUmVhZCI6bnVsbH1d\n";
  // The line breaks inside the text must be skipped for this to decode.
  auto [encoded, e2] = UnmarshalAccessControlList(b64);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(encoded.rules, plain.rules);

  // Marshal's output starts with '[', so it comes back through the plain JSON path.
  auto [again, e3] = UnmarshalAccessControlList(plain.Marshal());
  ASSERT_FALSE(e3);
  EXPECT_EQ(again.rules, plain.rules);
  // Compares the whole text, which fixes the key order and shows that false fields are written
  // too.
  EXPECT_EQ(AccessControlList{{plain.rules[1]}}.Marshal(),
            R"([{"Events":false,"EventsStore":false,"Commands":true,"Queries":false,"Queues":false,"ClientID":"x","Channel":"y","Read":false,"Write":false}])");
}

TEST(List, DecodingErrors) {
  // In order: no text, broken JSON, an object in place of the array, a string for a flag, and a
  // number for a rule. "W3s=" passes the base64 step, so its failure comes from the JSON step
  // after it.
  for (std::string bad : {"", "{", R"({"Events":true})", R"([{"Events":"yes"}])", "[1]", "W3s="}) {
    auto [list, err] = UnmarshalAccessControlList(bad);
    EXPECT_TRUE(err) << bad;
  }
  // The number 7 is no text, so the second rule fails and only the first is returned.
  auto [partial, err] = UnmarshalAccessControlList(R"([{"ClientID":"a","Channel":"b"},{"ClientID":7}])");
  ASSERT_TRUE(err);
  EXPECT_EQ(partial.rules.size(), 1u) << "the rules before the failure";
  EXPECT_EQ(DecodeStdBase64("Zm9v"), "foo");
  EXPECT_EQ(DecodeStdBase64("Zm8="), "fo");
  // "Zm9" and "Zm8" are not a multiple of four, "Zm=8" has data after padding, '-' is outside the
  // standard alphabet, and the last one has four '=' where two are the limit.
  for (std::string bad : {"Zm9", "Zm8", "Zm=8", "Zm-v", "Zm9v===="}) EXPECT_FALSE(DecodeStdBase64(bad)) << bad;
}

TEST(Policy, LineFormatAndPatterns) {
  // One text mixes "\r\n" and "\n" breaks and holds an empty line; none of that is an error.
  EXPECT_FALSE(validatePolicy("events,^app,^orders$,.*\r\nqueues,a,b,read\n\ncommands,x,y,deny"));
  EXPECT_FALSE(validatePolicy("events,a,b,c,.*")) << "five fields pass the line test";
  // The space breaks the run of non-space characters, and "app,b,read" has two commas where the
  // format needs three.
  EXPECT_EQ(validatePolicy("events,a,b,read\nevents,my app,b,read").Text(),
            "error at line 1, worng csv line format: events,my app,b,read");
  EXPECT_EQ(validatePolicy("events,a,b").Text(), "error at line 0, worng csv line format: events,a,b");
  // "events,a,b,read" and "x,y,z,write" both match, and a line may hold only one.
  EXPECT_EQ(validatePolicy("events,a,b,read x,y,z,write").Text(),
            "error at line 0, worng csv line format: events,a,b,read x,y,z,write");
  // The empty line counts, so the bad line is 2; its fields are events, a, (, read, which puts "("
  // at position 2.
  std::string e = validatePolicy("events,a,b,read\n\nevents,a,(,read").Text();
  EXPECT_EQ(e.rfind("error at line: 2, position: 2, field: (, error: ", 0), 0u) << e;
}

}  // namespace
}  // namespace torvan::pkg::authorization
