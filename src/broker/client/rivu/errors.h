// The client's fixed error values, compared by identity (err.Is(ErrTimeout)).
// A server "-ERR" line becomes a protocol error "rivu: <description>" that
// also answers Is() for the fixed value whose text equals its lower-cased text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;

// An inline variable is one object for the whole program, which comparison by identity relies on;
// a plain const in a header would give each source file its own. The text matters too: a server
// line is matched against it in lower case, so rewording an entry can break that match.
#define RIVU_ERR(name, text) inline const base::Error name = base::Error::New(text)
// Same as above, but the error also carries the kTimeout kind, so callers can recognise a timeout
// without knowing the exact value.
#define RIVU_TIMEOUT_ERR(name, text) \
  inline const base::Error name = base::Error::New(text, base::Error::kTimeout)

// The flush calls return this for a closed connection, and also when their waiter is closed during
// the wait because the transport went away.
RIVU_ERR(ErrConnectionClosed, "rivu: connection closed");
RIVU_ERR(ErrConnectionDraining, "rivu: connection draining");
RIVU_ERR(ErrDrainTimeout, "rivu: draining connection timed out");
RIVU_ERR(ErrConnectionReconnecting, "rivu: connection reconnecting");
RIVU_ERR(ErrSecureConnRequired, "rivu: secure connection required");
RIVU_ERR(ErrSecureConnWanted, "rivu: secure connection not available");
RIVU_ERR(ErrBadSubscription, "rivu: invalid subscription");
RIVU_ERR(ErrTypeSubscription, "rivu: invalid subscription type");
RIVU_ERR(ErrBadSubject, "rivu: invalid subject");
RIVU_ERR(ErrBadQueueName, "rivu: invalid queue name");
RIVU_ERR(ErrSlowConsumer, "rivu: slow consumer, messages dropped");
RIVU_TIMEOUT_ERR(ErrTimeout, "rivu: timeout");
// FlushTimeout returns this for a zero or negative timeout, before any PING is sent.
RIVU_ERR(ErrBadTimeout, "rivu: timeout invalid");
// A server description "Authorization Violation" becomes "rivu: Authorization Violation", whose
// lower-case form equals this text, so Is(ErrAuthorization) holds.
RIVU_ERR(ErrAuthorization, "rivu: authorization violation");
RIVU_ERR(ErrAuthExpired, "rivu: authentication expired");
RIVU_ERR(ErrAuthRevoked, "rivu: authentication revoked");
RIVU_ERR(ErrAccountAuthExpired, "rivu: account authentication expired");
RIVU_ERR(ErrNoServers, "rivu: no servers available for connection");
RIVU_ERR(ErrJsonParse, "rivu: connect message, json parse error");
RIVU_ERR(ErrChanArg, "rivu: argument needs to be a channel type");
RIVU_ERR(ErrMaxPayload, "rivu: maximum payload exceeded");
RIVU_ERR(ErrMaxMessages, "rivu: maximum messages delivered");
RIVU_ERR(ErrSyncSubRequired, "rivu: illegal call on an async subscription");
RIVU_ERR(ErrMultipleTLSConfigs, "rivu: multiple tls.Configs not allowed");
RIVU_ERR(ErrNoInfoReceived, "rivu: protocol exception, INFO not received");
RIVU_ERR(ErrReconnectBufExceeded, "rivu: outbound buffer limit exceeded");
RIVU_ERR(ErrInvalidConnection, "rivu: invalid connection");
RIVU_ERR(ErrInvalidMsg, "rivu: invalid message or message nil");
RIVU_ERR(ErrInvalidArg, "rivu: invalid argument");
RIVU_ERR(ErrInvalidContext, "rivu: invalid context");
// FlushWithContext requires a deadline, so that a PONG that does not come cannot hold the caller
// without limit.
RIVU_ERR(ErrNoDeadlineContext, "rivu: context requires a deadline");
RIVU_ERR(ErrNoEchoNotSupported, "rivu: no echo option not supported by this server");
RIVU_ERR(ErrClientIDNotSupported, "rivu: client ID not supported by this server");
RIVU_ERR(ErrClientIPNotSupported, "rivu: client IP not supported by this server");
RIVU_ERR(ErrUserButNoSigCB, "rivu: user callback defined without a signature handler");
RIVU_ERR(ErrNkeyButNoSigCB, "rivu: nkey defined without a signature handler");
RIVU_ERR(ErrNoUserCB, "rivu: user callback not defined");
RIVU_ERR(ErrNkeyAndUser, "rivu: user callback and nkey defined");
RIVU_ERR(ErrNkeysNotSupported, "rivu: nkeys not supported by the server");
// The ping timer raises this once unanswered PINGs exceed MaxPingsOut. With a limit of 2, two
// ticks send a PING and the third reports the connection stale; a PONG sets the count back to
// zero.
RIVU_ERR(ErrStaleConnection, "rivu: stale connection");
RIVU_ERR(ErrTokenAlreadySet, "rivu: token and token handler both set");
RIVU_ERR(ErrMsgNotBound, "rivu: message is not bound to subscription/connection");
RIVU_ERR(ErrMsgNoReply, "rivu: message does not have a reply");
// RTT returns this while the connection is reconnecting, and ErrConnectionClosed once it is
// closed.
RIVU_ERR(ErrDisconnected, "rivu: server is disconnected");
RIVU_ERR(ErrHeadersNotSupported, "rivu: headers not supported by this server");
RIVU_ERR(ErrBadHeaderMsg, "rivu: message could not decode headers");
// A synchronous stream publish retries on this error and, when its tries run out, reports
// ErrNoStreamResponse instead.
RIVU_ERR(ErrNoResponders, "rivu: no responders available for request");
RIVU_ERR(ErrMaxConnectionsExceeded, "rivu: server maximum connections exceeded");
RIVU_ERR(ErrConnectionNotTLS, "rivu: connection is not tls");
RIVU_ERR(ErrNoMessages, "rivu: no messages");
RIVU_ERR(ErrRequestsPending, "rivu: requests pending");
RIVU_ERR(ErrNotValidNkeyUserSeed, "rivu: Not a valid nkey user seed");
// This text and the next lack the "rivu: " prefix that protocol errors carry, so a server line
// cannot match them.
RIVU_ERR(ErrMixingWebsocket, "mixing of websocket and non websocket URLs is not allowed");
RIVU_ERR(ErrInvalidSemver, "invalid semver");

#undef RIVU_ERR
#undef RIVU_TIMEOUT_ERR

// The error of a server "-ERR" line: text "rivu: <description>"; Is() also
// matches the fixed error whose text equals that text in lower case.
base::Error NewProtoErr(std::string_view description);

}  // namespace torvan::broker::client::rivu
