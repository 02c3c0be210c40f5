// A bounded random-input decode run over the 17 server records: random bytes
// and mutations of valid encodings. Nothing may crash or read past its input
// (a TORVAN_ASAN build checks the latter).
#include <tuple>

#include <gtest/gtest.h>

#include "broker/client/divo/pb/fuzz_rounds.h"
#include "broker/server/divo/spb/protocol.h"

namespace torvan::broker::server::divo::spb {
namespace {

TEST(Fuzz, RandomInputsNeverCrashAndRoundTrip) {
  client::divo::pb::FuzzRecords<
      std::tuple<ServerInfo, ClientInfo, ClientDelete, SubState, SubStateUpdate, SubStateDelete, CtrlMsg, Batch,
                 AddSubscription, SubSentAndAck, AddClient, RaftOperation, RaftJoinRequest, RaftJoinResponse,
                 RaftSnapshot, ChannelSnapshot, SubscriptionSnapshot>>(1515);
}

}  // namespace
}  // namespace torvan::broker::server::divo::spb
