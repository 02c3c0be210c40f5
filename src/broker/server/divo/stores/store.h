// The streaming server's state behind three interfaces: Store for the whole
// state (identity, clients, channels), MsgStore for the messages of one
// channel and SubStore for the subscriptions of one channel. The memory, file
// and SQL stores implement them; the clustered and encryption wrappers sit in
// front of any of them. The server and the clustering see only these
// interfaces.
//
// Every implementation is safe for concurrent use by many tasks (the publish
// loop, subscription handling, timers and monitoring call at once).
//
// Ownership: a message handed to MsgStore::Store becomes the store's; the
// stores give the very same record back to later readers, so nobody changes a
// message after storing it or after a lookup returned it (hence MsgPtr is a
// pointer to const). A Channel is created and owned by its root store, which
// closes its stores; the server keeps a reference for the channel's lifetime.
//
// Lock order: a root store's lock before the locks of its channels' stores and
// before its limits trie; the stores' locks come after every lock of the
// server core.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "broker/client/divo/pb/protocol.h"
#include "broker/server/divo/spb/protocol.h"
#include "broker/server/divo/stores/limits.h"

namespace torvan::broker::server::divo::stores {

namespace pb = ::torvan::broker::client::divo::pb;
namespace spb = ::torvan::broker::server::divo::spb;
using base::Error;
using base::Result;

// Store type names (Name()); the clustered wrapper reports "RAFT_" followed
// by the inner store's name, the encryption wrapper the inner name unchanged.
inline constexpr std::string_view TypeFile = "FILE";
inline constexpr std::string_view TypeMemory = "MEMORY";
inline constexpr std::string_view TypeSQL = "SQL";

// The package's error values: one shared value per text, recognised by
// identity (err == TooManyChannelsError, or err.Is(...) through wrapping).
inline const Error TooManyChannelsError = Error::New("too many channels");
inline const Error TooManySubscriptionsError = Error::New("too many subscriptions per channel");
inline const Error NotSupportedError = Error::New("not supported");
inline const Error AlreadyExistsError = Error::New("already exists");
inline const Error NotFoundError = Error::New("not found");
inline const Error NoStateRecoveredError = Error::New("no server state recovered but channels present");
inline const Error PaddedEOFError = Error::New("end of file padded with zeros");
// The cause of every error that says a stored record is damaged (checksum,
// size or encoding wrong), as opposed to an error of the file system.
inline const Error DamagedRecordError = Error::New("damaged record");
inline const Error EncryptionKeyRequiredError = Error::New("encryption key required");
inline const Error CipherNotSupportedError = Error::New("encryption cipher not supported");

using MsgPtr = std::shared_ptr<const pb::MsgProto>;

class MsgStore;
class SubStore;

// The two stores of one channel.
struct Channel {
  std::shared_ptr<SubStore> Subs;
  std::shared_ptr<MsgStore> Msgs;
};
using ChannelPtr = std::shared_ptr<Channel>;

// A stored client: a ClientInfo and nothing more.
struct Client : spb::ClientInfo {
  Client() = default;
  explicit Client(const spb::ClientInfo& info) : spb::ClientInfo(info) {}
};
using ClientPtr = std::shared_ptr<Client>;

// Sequences delivered to a subscription and not yet acknowledged.
using PendingAcks = std::set<uint64_t>;

struct RecoveredSubscription {
  std::shared_ptr<spb::SubState> Sub;
  PendingAcks Pending;
};
using RecoveredSubscriptionPtr = std::shared_ptr<RecoveredSubscription>;

struct RecoveredChannel {
  ChannelPtr Channel;  // already open
  std::vector<RecoveredSubscriptionPtr> Subscriptions;
};
using RecoveredChannelPtr = std::shared_ptr<RecoveredChannel>;

// What Recover found. Recover returns no record at all when nothing was
// stored.
struct RecoveredState {
  std::shared_ptr<spb::ServerInfo> Info;
  std::vector<ClientPtr> Clients;
  std::map<std::string, RecoveredChannelPtr> Channels;
};
using RecoveredStatePtr = std::shared_ptr<RecoveredState>;

struct FirstAndLast {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const FirstAndLast&) const = default;
};

struct MsgStoreState {
  int64_t count = 0;   // stored messages
  uint64_t bytes = 0;  // their byte total, counted the store's way
  bool operator==(const MsgStoreState&) const = default;
};

// The root store.
class Store {
 public:
  virtual ~Store() = default;
  // Stores a new client; returns the stored record (a copy of the given one).
  virtual Result<ClientPtr> AddClient(const spb::ClientInfo& info) = 0;
  // Closes every channel's stores and the store's own resources; a second
  // call does nothing and returns no error.
  virtual Error Close() = 0;
  // Creates and registers a channel with empty stores under that channel's
  // limits. AlreadyExistsError, then TooManyChannelsError, or a storage error.
  virtual Result<ChannelPtr> CreateChannel(const std::string& channel) = 0;
  // Closes the channel's stores and removes it with all its data;
  // NotFoundError when unknown.
  virtual Error DeleteChannel(const std::string& channel) = 0;
  virtual Error DeleteClient(const std::string& clientID) = 0;
  // A copy of the limits of an existing channel; nothing when the store has
  // no such channel (whatever a wildcard entry would match).
  virtual std::optional<ChannelLimits> GetChannelLimits(const std::string& channel) = 0;
  // Fault-tolerance mode: true when this process holds (or already held) the
  // store's exclusive lock; false with no error when another holds it now;
  // an error on any other failure (NotSupportedError by default).
  virtual Result<bool> GetExclusiveLock() = 0;
  // Persists the server's identity.
  virtual Error Init(const spb::ServerInfo& info) = 0;
  virtual std::string Name() = 0;
  // Everything stored; nullptr with no error when nothing was stored.
  virtual Result<RecoveredStatePtr> Recover() = 0;
  // Replaces the limits (validated and built first; the caller's record is
  // not changed).
  virtual Error SetLimits(const StoreLimits& limits) = 0;
};
using StorePtr = std::shared_ptr<Store>;

// The messages of one channel.
class MsgStore {
 public:
  virtual ~MsgStore() = default;
  // Stops the store's timers and releases its resources; idempotent.
  virtual Error Close() = 0;
  // Removes every message and resets the counters.
  virtual Error Empty() = 0;
  virtual Result<FirstAndLast> FirstAndLastSequence() = 0;
  // The message at the first sequence, or nullptr.
  virtual Result<MsgPtr> FirstMsg() = 0;
  virtual Result<uint64_t> FirstSequence() = 0;
  // Makes buffered writes durable.
  virtual Error Flush() = 0;
  // The sequence at which a subscription starting at `timestamp` (ns since
  // the Unix epoch) begins: the first message stamped at or after it, one
  // past the last when every message is older.
  virtual Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) = 0;
  // The message at the last sequence, or nullptr.
  virtual Result<MsgPtr> LastMsg() = 0;
  virtual Result<uint64_t> LastSequence() = 0;
  // The stored message with that sequence; nullptr with no error when the
  // store does not hold it.
  virtual Result<MsgPtr> Lookup(uint64_t seq) = 0;
  virtual Result<MsgStoreState> State() = 0;
  // Stores a message whose Sequence the caller has set. A sequence not above
  // the last one is not stored again and is returned with no error.
  // Otherwise the message is appended, the limits are enforced (oldest
  // messages dropped, never the newest) and its sequence returned.
  virtual Result<uint64_t> Store(MsgPtr m) = 0;
};
using MsgStorePtr = std::shared_ptr<MsgStore>;

// The subscriptions of one channel.
class SubStore {
 public:
  virtual ~SubStore() = default;
  // A delivered message was acknowledged.
  virtual Error AckSeqPending(uint64_t subid, uint64_t seqno) = 0;
  // A message was delivered and awaits acknowledgement.
  virtual Error AddSeqPending(uint64_t subid, uint64_t seqno) = 0;
  virtual Error Close() = 0;
  // Checks the subscription limit, assigns the next ID into sub.ID and
  // records the subscription.
  virtual Error CreateSub(spb::SubState& sub) = 0;
  virtual Error DeleteSub(uint64_t subid) = 0;
  virtual Error Flush() = 0;
  // Records the new state of an existing subscription (same ID).
  virtual Error UpdateSub(const spb::SubState& sub) = 0;
};
using SubStorePtr = std::shared_ptr<SubStore>;

}  // namespace torvan::broker::server::divo::stores
