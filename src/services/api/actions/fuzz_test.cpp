// Bounded random-input runs over everything the management API reads from a
// request or a message: action bodies through the envelope reader and every
// record's parser, queue-stream messages, and message bodies turned into
// values. Mutated and deeply nested text must give an error or a value,
// never a crash, inside a task's stack.
#include <random>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/go.h"
#include "base/text.h"
#include "services/api/actions/client.h"

namespace torvan::services::api::actions {
namespace {

using rec::Json;

const char* const kSeeds[] = {
    R"({"type":"create_channel","data":{"type":"queues","name":"q"}})",
    R"({"type":"delete_channel","data":{"type":"queues","channel":"q"}})",
    R"({"type":"get_charts_array","data":{"channel":"queues/q","time_range":"1h","time_zone":-120}})",
    R"({"type":"send_queue_message","data":{"channel":"q","body":{"a":[1,2,{"b":null}]},"tags":"a=1,b=2","maxReceiveCount":3}})",
    R"({"type":"purge_queue_channel","data":{"channel":"q"}})",
    R"({"type":"send_pubsub_message","data":{"channel":"e","body":"text","isEvents":true}})",
    R"({"type":"receive_queue_messages","data":{"channel":"q","isPeek":true,"count":5}})",
    R"({"type":"send_cqrs_message_request","data":{"channel":"c","body":[{"x":1}],"isCommands":true,"timeout":5}})",
    R"({"type":"send_cqrs_message_response","data":{"replyChannel":"r","body":{},"executed":true}})",
    R"({"requestType":"stream_queue_messages","channel":"q","visibilitySeconds":5,"waitSeconds":1})",
    R"({"requestType":"ack_queue_messages","refSequence":7})",
};

std::string Mutate(std::mt19937& rng, std::string s) {
  static const char kJsonBytes[] = "{}[],:\"\\0123456789.eE-+tfnul ";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    size_t at = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[at] = static_cast<char>(rng()); break;
      case 1: s[at] = kJsonBytes[rng() % (sizeof kJsonBytes - 1)]; break;
      case 2: s.erase(at, 1 + rng() % 8); break;
      case 3: s.insert(at, 1, kJsonBytes[rng() % (sizeof kJsonBytes - 1)]); break;
      case 4: {
        // A value nested n levels deep in place of one byte.
        static const size_t kDepths[] = {2, 63, 64, 65, 600, 10000, 100000};
        size_t n = kDepths[rng() % std::size(kDepths)];
        bool obj = rng() % 2;
        std::string open, close;
        for (size_t d = 0; d < n; ++d) {
          open += obj ? "{\"k\":" : "[";
          close += obj ? "}" : "]";
        }
        s.replace(at, 1, open + "1" + close);
        break;
      }
      default: s.resize(at); break;
    }
  }
  return s;
}

// Every reader that a body or a message reaches, as the management API runs
// them; returns whether the text was refused as too deep.
bool ReadAll(const std::string& text) {
  // A message body, as the feeds and the receive action show it.
  Json shown = detectAndConvertToAny(text);
  if (shown.is_object() || shown.is_array()) (void)detectAndConvertToBytesArray(shown);
  rec::StreamQueueMessagesRequest s;
  (void)s.ParseRequest(text);
  auto env = rec::ReadRequest(text);
  if (!env) return env.error().Text().starts_with("json nested too deeply");
  rec::CreateChannelRequest a;
  rec::DeleteChannelRequest b;
  rec::GetChartsArrayDataRequest c;
  rec::PurgeQueueChannelRequest d;
  rec::ReceiveQueueMessagesRequest e;
  rec::SendQueueMessageRequest f;
  rec::SendPubSubMessageRequest g;
  rec::SendCQRSMessageRequest h;
  rec::SendCQRSMessageResponse i;
  (void)a.ParseRequest(*env), (void)b.ParseRequest(*env), (void)c.ParseRequest(*env);
  (void)d.ParseRequest(*env), (void)e.ParseRequest(*env), (void)i.ParseRequest(*env);
  if (!f.ParseRequest(*env)) (void)detectAndConvertToBytesArray(*f.Body);
  if (!g.ParseRequest(*env)) (void)detectAndConvertToBytesArray(*g.Body);
  if (!h.ParseRequest(*env)) (void)detectAndConvertToBytesArray(*h.Body);
  return false;
}

// The run happens in a task, on a task's stack, as a request's work does.
TEST(Fuzz, ActionBodiesAndMessages) {
  auto done = base::MakeChan<std::string>(1);
  ASSERT_TRUE(base::Go([done] {
    std::mt19937 rng(70);
    std::string failure;
    for (int round = 0; round < 3000 && failure.empty(); ++round) {
      std::string text = Mutate(rng, kSeeds[rng() % std::size(kSeeds)]);
      bool deep = !base::JSONDepthWithin(text, rec::kMaxDepth);
      bool refused = ReadAll(text);
      // Too deep for the envelope means refused with the depth error, unless
      // the text is no JSON object to begin with.
      if (refused && !deep) failure = "refused as too deep: " + text.substr(0, 200);
      Json shown = detectAndConvertToAny(text);
      if (deep && !shown.is_string()) failure = "a deep body became a value: " + text.substr(0, 200);
    }
    (void)done.TrySend(failure);
  }));
  auto r = done.RecvUntil(base::DeadlineIn(std::chrono::seconds(240)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "");
}

// The sizes the management API has to refuse, and the largest it takes.
TEST(Fuzz, NestingAtTheBound) {
  auto nested = [](size_t n, std::string_view leaf) {
    return std::string(n, '[') + std::string(leaf) + std::string(n, ']');
  };
  auto body = [&](size_t n) {
    return R"({"type":"send_queue_message","data":{"channel":"q","body":)" + nested(n, "1") + "}}";
  };
  // Two levels are the envelope and its data.
  auto env = rec::ReadRequest(body(rec::kMaxDepth - 2));
  ASSERT_TRUE(env) << env.error().Text();
  rec::SendQueueMessageRequest r;
  EXPECT_FALSE(r.ParseRequest(*env));
  // A queue-stream message is one object: 63 levels inside it pass the
  // bound (and fail as the wrong kind), 64 do not.
  rec::StreamQueueMessagesRequest s;
  EXPECT_EQ(s.ParseRequest(R"({"channel":)" + nested(rec::kMaxDepth - 1, "1") + "}").Text(),
            "error unmarshalling request: cannot unmarshal array into field channel of type string");
  for (size_t n : {rec::kMaxDepth - 1, size_t{600}, size_t{10000}, size_t{100000}}) {
    auto deep = rec::ReadRequest(body(n));
    ASSERT_FALSE(deep) << n;
    EXPECT_EQ(deep.error().Text(), "json nested too deeply: more than 64 levels");
    EXPECT_EQ(s.ParseRequest(R"({"channel":)" + nested(n + 1, "1") + "}").Text(),
              "error unmarshalling request: json nested too deeply: more than 64 levels");
  }
  // A message body: an object within the bound is a value, a deeper one text.
  auto objects = [](size_t n) {
    std::string s;
    for (size_t d = 0; d < n; ++d) s += R"({"k":)";
    return s + "1" + std::string(n, '}');
  };
  EXPECT_TRUE(detectAndConvertToAny(objects(rec::kMaxDepth)).is_object());
  EXPECT_EQ(detectAndConvertToAny(objects(rec::kMaxDepth + 1)), Json(objects(rec::kMaxDepth + 1)));
}

}  // namespace
}  // namespace torvan::services::api::actions
