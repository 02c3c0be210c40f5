/*
 * Pins down the error catalogue and the pattern names, so that a change to a text, its order or a
 * number shows up as a failure. One test walks a hand-written table beside Catalogue() and
 * compares both text and address at each position. Another shows that matching goes by identity,
 * through wrapping, and not by equal text. The last checks the display names along with the
 * numbers just outside their range. The tests share only the constant entries, so they can run in
 * any order.
 */
#include "pkg/entities/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace torvan::pkg::entities {
namespace {

// The catalogue texts, character for character (trailing blanks included).
TEST(Catalogue, TextsExact) {
  // Each row holds the address of the entry and not a copy, because the loop below checks which
  // object the catalogue lists as well as what it says. The texts are written out again on
  // purpose: taking them from the entries would compare them with themselves. Rows must stand in
  // catalogue order.
  const std::pair<const Error*, const char*> want[] = {
      {&ErrInvalidClientID, "Error 101: invalid clientID value, cannot be empty"},
      {&ErrInvalidChannel, "Error 102: invalid channel value, cannot be empty"},
      {&ErrInvalidKey, "Error 103: invalid key"},
      {&ErrInvalidObjectCasting, "Error 104: invalid object casting"},
      {&ErrUnmarshalUnknownType, "Error 105: error on unmarshal of unknown type"},
      {&ErrMarshalUnknownType, "Error 106: error on marshal of unknown type"},
      {&ErrInvalidWildcards, "Error 107: invalid channel value, no wildcards are allowed"},
      {&ErrInvalidWhitespace, "Error 108: invalid channel value, no white spaces are allowed"},
      {&ErrInvalidSetTimeout, "Error 109: invalid set timeout value, cannot be 0 or negative"},
      {&ErrMessageEmpty, "Error 110: invalid message, cannot be empty"},
      {&ErrInvalidSubscriptionType, "Error 111: invalid subscription type, cannot be undefined or 0"},
      {&ErrInvalidStartSequenceValue, "Error 112: invalid subscription type start at sequence value, cannot by 0 or negative"},
      {&ErrInvalidStartAtTimeValue, "Error 113: invalid subscription type start at time value, cannot by 0 or negative"},
      {&ErrInvalidStartAtTimeDeltaValue, "Error 114: invalid subscription type start at time delta value, cannot by 0 or negative"},
      {&ErrRequestEmpty, "Error 115: invalid request, cannot be empty"},
      {&ErrInvalidCacheTTL, "Error 116: invalid cache ttl value, cannot be 0 or negative"},
      {&ErrInvalidRequestID, "Error 117: invalid request id, cannot be empty"},
      {&ErrInvalidEventStoreParams, "Error 118: event store parameters were set but subscribe type is not event store"},
      {&ErrInvalidEndOfChannel, "Error 119: invalid channel value, cannot end with `.`"},
      {&ErrInvalidQueueName, "Error 120: invalid queue name value, cannot be empty, contains wildcards ,white spaces and end with dot"},
      {&ErrCannotSubscribeToQueue, "Error 121: cannot subscribe to a queue"},
      {&ErrInvalidMaxMessages, "Error 122: max messages should be between 1 and max message setting in torvan config  "},
      {&ErrCannotAckCurrentMessage, "Error 123: cannot ack the current message"},
      {&ErrNoActiveMessageToAck, "Error 124: no active message to ack"},
      {&ErrInvalidAckSeq, "Error 125: ack sequence cannot be 0 or negative"},
      {&ErrNoActiveMessageToSend, "Error 126: no active message to send"},
      {&ErrInvalidVisibility, "Error 127: invalid visibility time, cannot be negative or exceed setting in torvan config"},
      {&ErrSubscriptionIsActive, "Error 128: subscription to queue is already active"},
      {&ErrVisibilityExpired, "Error 129: current visibility timer expired"},
      {&ErrSendToQueue, "Error 130: error during send message to queue"},
      {&ErrInvalidQueueMessage, "Error 131: invalid queue message"},
      {&ErrInvalidStreamRequestType, "Error 132: invalid stream queue messages request type"},
      {&ErrInvalidExpiration, "Error 133: invalid expiration seconds, exceed max expiration seconds setting in torvan config"},
      {&ErrInvalidMaxReceiveCount, "Error 134: invalid max received count, cannot be negative or exceed max receive count setting in torvan config"},
      {&ErrInvalidDelay, "Error 135: invalid delay seconds, exceed max delay seconds setting in torvan config"},
      {&ErrInvalidWaitTimeout, "Error 136: invalid wait timeout, value cannot be negative or exceed max wait timeout seconds setting in torvan config"},
      {&ErrNoActiveMessageToReject, "Error 137: no active message to reject"},
      {&ErrNoNewMessageQueue, "Error 138: no new message in queue, wait time expired"},
      {&ErrInvalidMaxItems, "Error 139: invalid max items, value must be at least 1"},
      {&ErrInvalidWaitTime, "Error 140: invalid wait time, value must be at least 1 second"},
      {&ErrServerCrashed, "Error 200: server crushed and recovered"},
      {&ErrLoadTLSKeys, "Error 201: error on loading TLS keys"},
      {&ErrMarshalObject, "Error 202: marshal object error"},
      {&ErrWriteWebSocket, "Error 203: error on write to web-socket"},
      {&ErrInvalidWebSocketDataType, "Error 204: invalid web-socket data type received, must be 1"},
      {&ErrConnectionClosedByServer, "Error 205: connection was closed by server"},
      {&ErrInvalidRequestType, "Error 206: invalid request type"},
      {&ErrInvalidSubscribeType, "Error 207: invalid subscribe type"},
      {&ErrInvalidClusterID, "Error 300: invalid cluster id value, cannot be empty"},
      {&ErrRequestTimeout, "Error 301: timeout for request message"},
      {&ErrConnectionNotAvailable, "Error 302: connection not available, please retry"},
      {&ErrInvalidResponseFormat, "Error 303: invalid response format"},
      {&ErrInvalidTransportObject, "Error 304: invalid transport object"},
      {&ErrInvalidKind, "Error 305: invalid kind, should be events, events_store, commands or queries"},
      {&ErrInvalidBodySize, "Error 306: invalid msg body size length, cannot by negative"},
      {&ErrMarshalError, "Error 310:  marshal object error"},
      {&ErrInvalidTimeFrame, "Error 312: invalid time frame"},
      {&ErrInvalidChannelName, "Error 320: invalid channel"},
      {&ErrDuplicatedClientID, "Error 400: duplicated clientID"},
      {&ErrPersistenceServerNotReady, "Error 402: server persistence server is not ready"},
      {&ErrServerIsNotReady, "Error 405: server server is not ready"},
      {&ErrOnLoadingService, "Error 406: error on loading service"},
      {&ErrOnLoadingDependedService, "Error 407: error on loading depended service"},
      {&ErrChannelDisconnected, "Error 408: channel disconnected by server"},
      {&ErrShutdownMode, "Error 409: server is in shutdown mode"},
      {&ErrPoolAccountSlow, "Error 410: pool account is slow, dropping messages"},
      {&ErrReportStats, "Error 411: report stats error "},
      {&ErrNoAuthToken, "Error 412: authentication error, no auth token was found "},
      {&ErrAccessDenied, "Error 412: access denied to resource"},
      {&ErrInvalidAuthorizationProvider, "Error 413: invalid or no authorization provider found"},
      {&ErrNoEnforcer, "Error 414: access denied, no enforcer to validate"},
      {&ErrInvalidAccessParameters, "Error 415: access denied, invalid access parameters"},
      {&ErrNoValidVerifyEntity, "Error 420: authentication verification failed, no valid verify entity configured "},
      {&ErrAuthVerificationFailed, "Error 421: authentication verification failed, "},
      {&ErrInvalidSignatureType, "Error 422: authentication configuration error, invalid signature type"},
      {&ErrLoadingKeyFile, "Error 423: authentication configuration error, error loading key file, "},
      {&ErrNoVerifyKey, "Error 424: authentication configuration error, no verify key provided"},
      {&ErrInvalidRoutingData, "Error 431: invalid routing data or no routing provider found"},
  };
  // This has to be an ASSERT, which ends the test on failure. The loop uses the table's length to
  // index Catalogue(), so with a longer table, say 79 rows against 78 entries, it would read past
  // the end of the array.
  ASSERT_EQ(std::size(want), Catalogue().size());
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(want[i].first->Text(), want[i].second);
    // Compares pointers, so a catalogue slot that held a different object with the same text would
    // fail here although the line above passes. It also fixes the order: index 67 must be
    // ErrNoAuthToken and index 68 ErrAccessDenied, the two that share number 412.
    EXPECT_EQ(Catalogue()[i], want[i].first);
  }
}

// Shows what callers may rely on when they match errors: an entry equals itself and is found
// inside a wrapper, but neither a shared number nor an identical text makes two errors the same.
TEST(Catalogue, IdentityNotText) {
  // The two 412 entries are distinct values; each is itself wherever it travels.
  EXPECT_FALSE(ErrNoAuthToken.Is(ErrAccessDenied));
  // The wrapper has a text of its own that does not contain the entry's text, so the match on the
  // next line can only come from the cause attached to it.
  Error wrapped = Error::Wrap("service: broker service, error: x", ErrOnLoadingService);
  EXPECT_TRUE(wrapped.Is(ErrOnLoadingService));
  // A new error made from the very same text is a different value. An error that was turned into
  // text and rebuilt therefore no longer matches its entry.
  EXPECT_FALSE(Error::New(ErrOnLoadingService.Text()).Is(ErrOnLoadingService));
  // Collects addresses, not texts, so an entry listed twice collapses into one element. With one
  // repeat among the 78 slots the set would hold 77, and the size check would fail without any
  // help from the table above.
  std::set<const void*> distinct;
  for (const Error* e : Catalogue()) distinct.insert(e);
  EXPECT_EQ(distinct.size(), Catalogue().size());
  // Tricky characters survive.
  EXPECT_TRUE(ErrInvalidMaxMessages.Text().ends_with("config  "));
  // "Error 310:" is ten characters long, so the first twelve take in exactly the two blanks that
  // follow the colon.
  EXPECT_EQ(ErrMarshalError.Text().substr(0, 12), "Error 310:  ");
  // The backticks around the dot are literal characters of the text.
  EXPECT_TRUE(ErrInvalidEndOfChannel.Text().ends_with("with `.`"));
}

// Uses plain numbers instead of the KindType constants, so the table states the numbering by
// itself and does not move along if the enum is renumbered.
TEST(KindNames, Table) {
  // Covers all six named numbers and then the nearest value on either side, 6 and -1, which must
  // give empty text instead of reading outside the names.
  const std::pair<int, std::string_view> cases[] = {{0, "none"}, {1, "Events"}, {2, "Events Store"}, {3, "Commands"},
                                                    {4, "Queries"}, {5, "Queues"}, {6, ""}, {-1, ""}};
  // The number is added to the failure message because the expected name alone does not identify
  // the row: 6 and -1 both expect empty text.
  for (auto [k, name] : cases) EXPECT_EQ(KindNames(k), name) << k;
}

}  // namespace
}  // namespace torvan::pkg::entities
