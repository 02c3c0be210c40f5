// The numbered error catalogue shared by every service, and the numbering
// of the messaging patterns. Entries are compared by identity (Error::Is);
// users return them unchanged or put their own words around the text.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace torvan::pkg::entities {

using base::Error;

// An inline const has one object for the whole program, so the address and identity of an entry
// are the same in each source file that includes this header. A plain const would give every
// source file its own copy, and neither Error::Is nor the pointers in Catalogue() could then be
// relied on to match across files.
inline const Error ErrInvalidClientID = Error::New("Error 101: invalid clientID value, cannot be empty");
// Channel faults are split over several entries so that a caller can tell by identity which rule
// failed: 102 for an empty value, 107 for wildcards, 108 for white space and 119 for a trailing
// dot.
inline const Error ErrInvalidChannel = Error::New("Error 102: invalid channel value, cannot be empty");
inline const Error ErrInvalidKey = Error::New("Error 103: invalid key");
inline const Error ErrInvalidObjectCasting = Error::New("Error 104: invalid object casting");
inline const Error ErrUnmarshalUnknownType = Error::New("Error 105: error on unmarshal of unknown type");
inline const Error ErrMarshalUnknownType = Error::New("Error 106: error on marshal of unknown type");
inline const Error ErrInvalidWildcards = Error::New("Error 107: invalid channel value, no wildcards are allowed");
inline const Error ErrInvalidWhitespace = Error::New("Error 108: invalid channel value, no white spaces are allowed");
// By its text the smallest accepted value is above zero, as with 112, 113, 114, 116 and 125.
// Entries 127, 134 and 136 word their lower limit differently: they refuse negatives but do not
// name 0.
inline const Error ErrInvalidSetTimeout = Error::New("Error 109: invalid set timeout value, cannot be 0 or negative");
inline const Error ErrMessageEmpty = Error::New("Error 110: invalid message, cannot be empty");
inline const Error ErrInvalidSubscriptionType = Error::New("Error 111: invalid subscription type, cannot be undefined or 0");
// This entry and the next two differ only in the start position they name: sequence, time or time
// delta. They stay separate so that Is can tell which one was refused.
inline const Error ErrInvalidStartSequenceValue = Error::New("Error 112: invalid subscription type start at sequence value, cannot by 0 or negative");
inline const Error ErrInvalidStartAtTimeValue = Error::New("Error 113: invalid subscription type start at time value, cannot by 0 or negative");
inline const Error ErrInvalidStartAtTimeDeltaValue = Error::New("Error 114: invalid subscription type start at time delta value, cannot by 0 or negative");
inline const Error ErrRequestEmpty = Error::New("Error 115: invalid request, cannot be empty");
inline const Error ErrInvalidCacheTTL = Error::New("Error 116: invalid cache ttl value, cannot be 0 or negative");
inline const Error ErrInvalidRequestID = Error::New("Error 117: invalid request id, cannot be empty");
inline const Error ErrInvalidEventStoreParams = Error::New("Error 118: event store parameters were set but subscribe type is not event store");
inline const Error ErrInvalidEndOfChannel = Error::New("Error 119: invalid channel value, cannot end with `.`");
// Unlike the channel entries, this single one covers an empty name, wildcards, white space and a
// trailing dot together, so its identity does not say which of them was broken.
inline const Error ErrInvalidQueueName = Error::New("Error 120: invalid queue name value, cannot be empty, contains wildcards ,white spaces and end with dot");
inline const Error ErrCannotSubscribeToQueue = Error::New("Error 121: cannot subscribe to a queue");
// The two blanks at the end belong to the text. The tests compare it character for character, so
// trimming them breaks the match.
inline const Error ErrInvalidMaxMessages = Error::New("Error 122: max messages should be between 1 and max message setting in torvan config  ");
inline const Error ErrCannotAckCurrentMessage = Error::New("Error 123: cannot ack the current message");
inline const Error ErrNoActiveMessageToAck = Error::New("Error 124: no active message to ack");
inline const Error ErrInvalidAckSeq = Error::New("Error 125: ack sequence cannot be 0 or negative");
inline const Error ErrNoActiveMessageToSend = Error::New("Error 126: no active message to send");
// The text points to a configured limit without giving its value, because the entry is a constant.
// A caller that wants to show the number should wrap the entry with Error::Wrap, which keeps Is
// true, and not build a new error from the text.
inline const Error ErrInvalidVisibility = Error::New("Error 127: invalid visibility time, cannot be negative or exceed setting in torvan config");
inline const Error ErrSubscriptionIsActive = Error::New("Error 128: subscription to queue is already active");
inline const Error ErrVisibilityExpired = Error::New("Error 129: current visibility timer expired");
inline const Error ErrSendToQueue = Error::New("Error 130: error during send message to queue");
inline const Error ErrInvalidQueueMessage = Error::New("Error 131: invalid queue message");
inline const Error ErrInvalidStreamRequestType = Error::New("Error 132: invalid stream queue messages request type");
inline const Error ErrInvalidExpiration = Error::New("Error 133: invalid expiration seconds, exceed max expiration seconds setting in torvan config");
inline const Error ErrInvalidMaxReceiveCount = Error::New("Error 134: invalid max received count, cannot be negative or exceed max receive count setting in torvan config");
inline const Error ErrInvalidDelay = Error::New("Error 135: invalid delay seconds, exceed max delay seconds setting in torvan config");
inline const Error ErrInvalidWaitTimeout = Error::New("Error 136: invalid wait timeout, value cannot be negative or exceed max wait timeout seconds setting in torvan config");
inline const Error ErrNoActiveMessageToReject = Error::New("Error 137: no active message to reject");
inline const Error ErrNoNewMessageQueue = Error::New("Error 138: no new message in queue, wait time expired");
inline const Error ErrInvalidMaxItems = Error::New("Error 139: invalid max items, value must be at least 1");
inline const Error ErrInvalidWaitTime = Error::New("Error 140: invalid wait time, value must be at least 1 second");
// The numbers jump here from 140 to 200, so a position in Catalogue() cannot be computed from the
// number. Entries 101 to 140 fill indexes 0 to 39, and this one sits at index 40.
inline const Error ErrServerCrashed = Error::New("Error 200: server crushed and recovered");
inline const Error ErrLoadTLSKeys = Error::New("Error 201: error on loading TLS keys");
// Close in wording to ErrMarshalError (310), yet a separate value: Is on one does not match the
// other.
inline const Error ErrMarshalObject = Error::New("Error 202: marshal object error");
inline const Error ErrWriteWebSocket = Error::New("Error 203: error on write to web-socket");
inline const Error ErrInvalidWebSocketDataType = Error::New("Error 204: invalid web-socket data type received, must be 1");
inline const Error ErrConnectionClosedByServer = Error::New("Error 205: connection was closed by server");
inline const Error ErrInvalidRequestType = Error::New("Error 206: invalid request type");
inline const Error ErrInvalidSubscribeType = Error::New("Error 207: invalid subscribe type");
inline const Error ErrInvalidClusterID = Error::New("Error 300: invalid cluster id value, cannot be empty");
inline const Error ErrRequestTimeout = Error::New("Error 301: timeout for request message");
inline const Error ErrConnectionNotAvailable = Error::New("Error 302: connection not available, please retry");
inline const Error ErrInvalidResponseFormat = Error::New("Error 303: invalid response format");
inline const Error ErrInvalidTransportObject = Error::New("Error 304: invalid transport object");
// The text lists four patterns and leaves out KindTypeQueue. Its spelling events_store also
// differs from the display name "Events Store" that KindNames gives for the same pattern.
inline const Error ErrInvalidKind = Error::New("Error 305: invalid kind, should be events, events_store, commands or queries");
inline const Error ErrInvalidBodySize = Error::New("Error 306: invalid msg body size length, cannot by negative");
// The two blanks after the colon are part of the text, and a test checks them on their own.
inline const Error ErrMarshalError = Error::New("Error 310:  marshal object error");
inline const Error ErrInvalidTimeFrame = Error::New("Error 312: invalid time frame");
inline const Error ErrInvalidChannelName = Error::New("Error 320: invalid channel");
inline const Error ErrDuplicatedClientID = Error::New("Error 400: duplicated clientID");
inline const Error ErrPersistenceServerNotReady = Error::New("Error 402: server persistence server is not ready");
inline const Error ErrServerIsNotReady = Error::New("Error 405: server server is not ready");
inline const Error ErrOnLoadingService = Error::New("Error 406: error on loading service");
inline const Error ErrOnLoadingDependedService = Error::New("Error 407: error on loading depended service");
inline const Error ErrChannelDisconnected = Error::New("Error 408: channel disconnected by server");
inline const Error ErrShutdownMode = Error::New("Error 409: server is in shutdown mode");
inline const Error ErrPoolAccountSlow = Error::New("Error 410: pool account is slow, dropping messages");
inline const Error ErrReportStats = Error::New("Error 411: report stats error ");
// Shares the number 412 with the next entry, so the number is no unique key. Code that has to tell
// a missing token from a refused resource must use Is, not the digits in the text. The blank at
// the end is part of the text.
inline const Error ErrNoAuthToken = Error::New("Error 412: authentication error, no auth token was found ");
inline const Error ErrAccessDenied = Error::New("Error 412: access denied to resource");
inline const Error ErrInvalidAuthorizationProvider = Error::New("Error 413: invalid or no authorization provider found");
inline const Error ErrNoEnforcer = Error::New("Error 414: access denied, no enforcer to validate");
inline const Error ErrInvalidAccessParameters = Error::New("Error 415: access denied, invalid access parameters");
inline const Error ErrNoValidVerifyEntity = Error::New("Error 420: authentication verification failed, no valid verify entity configured ");
// The text ends in a comma and a blank, so a reason can follow directly: with "expired" added it
// reads "authentication verification failed, expired". The longer text has to go through
// Error::Wrap with this entry as the cause, or Is no longer finds it.
inline const Error ErrAuthVerificationFailed = Error::New("Error 421: authentication verification failed, ");
inline const Error ErrInvalidSignatureType = Error::New("Error 422: authentication configuration error, invalid signature type");
// Open-ended like 421: the comma and blank at the end leave room for the detail of the failed
// load.
inline const Error ErrLoadingKeyFile = Error::New("Error 423: authentication configuration error, error loading key file, ");
inline const Error ErrNoVerifyKey = Error::New("Error 424: authentication configuration error, no verify key provided");
// The last of the 78 entries, at index 77. Adding one also means raising the array size in the
// return type of Catalogue(), extending the list it returns, and adding a row at the same position
// in the test table.
inline const Error ErrInvalidRoutingData = Error::New("Error 431: invalid routing data or no routing provider found");

// Every entry in catalogue order (for listing and tests).
const std::array<const Error*, 78>& Catalogue();

// The messaging patterns by number.
enum KindType : int {
  // Zero means no pattern, so a value-initialised KindType starts out as none. KindNames still has
  // a name for it, "none", while numbers outside the range give empty text.
  KindTypeNone = 0,
  KindTypeEvent = 1,
  KindTypeEventStore = 2,
  KindTypeCommand = 3,
  KindTypeQuery = 4,
  // The highest number that has a name. A new pattern numbered 6 needs its name in KindNames, and
  // the test that now expects empty text for 6 has to change with it.
  KindTypeQueue = 5,
};
// The display name of a pattern number; empty text outside 0 to 5.
std::string_view KindNames(int kind);

}  // namespace torvan::pkg::entities
