// A bounded random-input decode run over the 13 client protocol records:
// random bytes and mutations of valid encodings. Nothing may crash or read
// past its input (a TORVAN_ASAN build checks the latter).
#include <tuple>

#include <gtest/gtest.h>

#include "broker/client/divo/pb/fuzz_rounds.h"
#include "broker/client/divo/pb/protocol.h"

namespace torvan::broker::client::divo::pb {
namespace {

TEST(Fuzz, RandomInputsNeverCrashAndRoundTrip) {
  FuzzRecords<std::tuple<PubMsg, PubAck, MsgProto, Ack, ConnectRequest, ConnectResponse, Ping, PingResponse,
                         SubscriptionRequest, SubscriptionResponse, UnsubscribeRequest, CloseRequest,
                         CloseResponse>>(1414);
}

}  // namespace
}  // namespace torvan::broker::client::divo::pb
