// The JSON records of the persistent-stream API: stream, consumer and account
// configuration and state, the publish acknowledgement, the management
// requests and replies, the six policy enumerations and the wall-clock time
// type they carry.
//
//   ConsumerConfig cc;  cc.Durable = "d";
//   auto body = Marshal(cc);                 // Result<std::string>
//   StreamInfo si;  auto e = Unmarshal(payload, si);
//
// Writing follows each record's field table: keys in the listed order, an
// "omit" field left out when empty, other absent records, lists and maps as
// null. Reading matches keys without regard to case, ignores unknown keys and
// leaves missing fields empty. Plain values: no locks, no sharing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace torvan::broker::client::rivu {

namespace base = torvan::base;

// ----------------------------------------------------------------- policies

enum class DeliverPolicy : int { All = 0, Last = 1, New = 2, ByStartSequence = 3, ByStartTime = 4, LastPerSubject = 5 };
enum class AckPolicy : int { None = 0, All = 1, Explicit = 2 };
enum class ReplayPolicy : int { Instant = 0, Original = 1 };
enum class RetentionPolicy : int { Limits = 0, Interest = 1, WorkQueue = 2 };
enum class DiscardPolicy : int { Old = 0, New = 1 };
enum class StorageType : int { File = 0, Memory = 1 };

// The marker of a policy the caller left open (subscription options).
inline constexpr int kPolicyNotSet = 99;

// Text forms ("AckExplicit", "Not Initialized", "Unknown AckPolicy", ...).
std::string String(AckPolicy p);
std::string String(RetentionPolicy p);
std::string String(DiscardPolicy p);
std::string String(StorageType p);
// The decimal number: these types have no text form.
std::string String(DeliverPolicy p);
std::string String(ReplayPolicy p);

// A policy as its JSON text (quotes included), or the policy's error.
base::Result<std::string> MarshalJSON(DeliverPolicy p);
base::Result<std::string> MarshalJSON(AckPolicy p);
base::Result<std::string> MarshalJSON(ReplayPolicy p);
base::Result<std::string> MarshalJSON(RetentionPolicy p);
base::Result<std::string> MarshalJSON(DiscardPolicy p);
base::Result<std::string> MarshalJSON(StorageType p);
// Reads the raw JSON token (quotes included) into p. An unknown deliver
// policy leaves p as it was and is no error.
base::Error UnmarshalJSON(std::string_view raw, DeliverPolicy& p);
base::Error UnmarshalJSON(std::string_view raw, AckPolicy& p);
base::Error UnmarshalJSON(std::string_view raw, ReplayPolicy& p);
base::Error UnmarshalJSON(std::string_view raw, RetentionPolicy& p);
base::Error UnmarshalJSON(std::string_view raw, DiscardPolicy& p);
base::Error UnmarshalJSON(std::string_view raw, StorageType& p);

// --------------------------------------------------------------------- time

// A point in time with nanosecond precision from year 1 to 9999, and the
// zone offset it is shown in. Wider than a nanosecond system clock, whose
// range ends in 1677 and 2262: the zero time is year 1, January 1, UTC.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec = 0;         // 0..999,999,999
  int32_t offset = 0;       // zone offset in seconds east of UTC (display only)

  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixNano(int64_t ns);
  static Time FromWall(base::WallTime t);
  static Time Now();
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t ToUnixNano() const { return sec * 1000000000 + nsec; }  // in range 1678..2262 only
  Time UTC() const { return {sec, nsec, 0}; }
  // The same instant shown in the process's local zone.
  Time Local() const;
  // Same instant (the offsets may differ).
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  // "2006-01-02T15:04:05.999999999Z07:00", trailing fraction zeros dropped.
  std::string RFC3339Nano() const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" ("UTC" as the name at offset 0).
  std::string String() const;
};
// RFC 3339 with an optional fraction of up to nine digits and "Z" or ±hh:mm.
base::Result<Time> ParseRFC3339(std::string_view text);


// ------------------------------------------------------------------ records

struct APIError {
  int64_t Code = 0;         // "code"
  uint16_t ErrorCode = 0;   // "err_code"
  std::string Description;  // "description", omit
  // "rivu: " + Description.
  std::string Error() const { return "rivu: " + Description; }
};

struct Placement {
  std::string Cluster;
  std::vector<std::string> Tags;
};

struct ExternalStream {
  std::string APIPrefix;      // "api"
  std::string DeliverPrefix;  // "deliver", omit
};

struct StreamSource {
  std::string Name;
  uint64_t OptStartSeq = 0;
  std::optional<Time> OptStartTime;
  std::string FilterSubject;
  std::optional<ExternalStream> External;
  std::string Domain;  // never written or read: turned into External before sending
};

struct RePublish {
  std::string Source;       // "src", omit
  std::string Destination;  // "dest"
  bool HeadersOnly = false;
};

struct StreamConfig {
  std::string Name;
  std::string Description;
  std::vector<std::string> Subjects;
  RetentionPolicy Retention = RetentionPolicy::Limits;
  int64_t MaxConsumers = 0;
  int64_t MaxMsgs = 0;
  int64_t MaxBytes = 0;
  DiscardPolicy Discard = DiscardPolicy::Old;
  bool DiscardNewPerSubject = false;
  base::Duration MaxAge{0};
  int64_t MaxMsgsPerSubject = 0;
  int32_t MaxMsgSize = 0;
  StorageType Storage = StorageType::File;
  int64_t Replicas = 0;
  bool NoAck = false;
  std::string Template;
  base::Duration Duplicates{0};
  std::optional<rivu::Placement> Placement;
  std::optional<StreamSource> Mirror;
  std::vector<StreamSource> Sources;
  bool Sealed = false;
  bool DenyDelete = false;
  bool DenyPurge = false;
  bool AllowRollup = false;
  std::optional<rivu::RePublish> RePublish;
  bool AllowDirect = false;
  bool MirrorDirect = false;
};

struct StreamState {
  uint64_t Msgs = 0;
  uint64_t Bytes = 0;
  uint64_t FirstSeq = 0;
  Time FirstTime;
  uint64_t LastSeq = 0;
  Time LastTime;
  int64_t Consumers = 0;
  std::vector<uint64_t> Deleted;
  int64_t NumDeleted = 0;
  uint64_t NumSubjects = 0;
  std::map<std::string, uint64_t> Subjects;
};

struct PeerInfo {
  std::string Name;
  bool Current = false;
  bool Offline = false;
  base::Duration Active{0};
  uint64_t Lag = 0;
};

struct ClusterInfo {
  std::string Name;
  std::string Leader;
  std::vector<PeerInfo> Replicas;
};

struct StreamSourceInfo {
  std::string Name;
  uint64_t Lag = 0;
  base::Duration Active{0};
  std::optional<ExternalStream> External;
  std::optional<APIError> Error;
};

struct StreamAlternate {
  std::string Name;
  std::string Domain;
  std::string Cluster;
};

struct StreamInfo {
  StreamConfig Config;
  Time Created;
  StreamState State;
  std::optional<ClusterInfo> Cluster;
  std::optional<StreamSourceInfo> Mirror;
  std::vector<StreamSourceInfo> Sources;
  std::vector<StreamAlternate> Alternates;
};

struct ConsumerConfig {
  std::string Durable;
  std::string Name;
  std::string Description;
  rivu::DeliverPolicy DeliverPolicy = rivu::DeliverPolicy::All;
  uint64_t OptStartSeq = 0;
  std::optional<Time> OptStartTime;
  rivu::AckPolicy AckPolicy = rivu::AckPolicy::None;
  base::Duration AckWait{0};
  int64_t MaxDeliver = 0;
  std::vector<base::Duration> BackOff;
  std::string FilterSubject;
  rivu::ReplayPolicy ReplayPolicy = rivu::ReplayPolicy::Instant;
  uint64_t RateLimit = 0;
  std::string SampleFrequency;
  int64_t MaxWaiting = 0;
  int64_t MaxAckPending = 0;
  bool FlowControl = false;
  base::Duration Heartbeat{0};
  bool HeadersOnly = false;
  int64_t MaxRequestBatch = 0;
  base::Duration MaxRequestExpires{0};
  int64_t MaxRequestMaxBytes = 0;
  std::string DeliverSubject;
  std::string DeliverGroup;
  base::Duration InactiveThreshold{0};
  int64_t Replicas = 0;
  bool MemoryStorage = false;
};

struct SequenceInfo {
  uint64_t Consumer = 0;
  uint64_t Stream = 0;
  std::optional<Time> Last;
};

struct SequencePair {
  uint64_t Consumer = 0;
  uint64_t Stream = 0;
};

struct ConsumerInfo {
  std::string Stream;
  std::string Name;
  Time Created;
  ConsumerConfig Config;
  SequenceInfo Delivered;
  SequenceInfo AckFloor;
  int64_t NumAckPending = 0;
  int64_t NumRedelivered = 0;
  int64_t NumWaiting = 0;
  uint64_t NumPending = 0;
  std::optional<ClusterInfo> Cluster;
  bool PushBound = false;
};

struct AccountLimits {
  int64_t MaxMemory = 0;
  int64_t MaxStore = 0;
  int64_t MaxStreams = 0;
  int64_t MaxConsumers = 0;
  int64_t MaxAckPending = 0;
  int64_t MemoryMaxStreamBytes = 0;
  int64_t StoreMaxStreamBytes = 0;
  bool MaxBytesRequired = false;
};

struct Tier {
  uint64_t Memory = 0;
  uint64_t Store = 0;
  int64_t Streams = 0;
  int64_t Consumers = 0;
  AccountLimits Limits;
};

struct APIStats {
  uint64_t Total = 0;
  uint64_t Errors = 0;
};

struct AccountInfo {
  rivu::Tier Tier;  // embedded
  std::string Domain;
  APIStats API;
  std::map<std::string, rivu::Tier> Tiers;
};

// The stream publish acknowledgement; valid only with a non-empty Stream.
struct PubAck {
  std::string Stream;
  uint64_t Sequence = 0;
  bool Duplicate = false;
  std::string Domain;
};

// ---------------------------------------------------------- requests, replies

struct apiResponse {
  std::string Type;
  std::optional<APIError> Error;
};

struct apiPaged {
  int64_t Total = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
};

struct apiPagedRequest {
  int64_t Offset = 0;
};

struct createConsumerRequest {
  std::string Stream;
  std::optional<ConsumerConfig> Config;
};

struct consumersRequest {
  apiPagedRequest paged;
};

struct streamNamesRequest {
  apiPagedRequest paged;
  std::string Subject;
};

struct streamRequest {
  std::string Subject;
};

struct StreamInfoRequest {
  apiPagedRequest paged;
  bool DeletedDetails = false;
  std::string SubjectsFilter;
};

struct StreamPurgeRequest {
  uint64_t Sequence = 0;
  std::string Subject;
  uint64_t Keep = 0;
};

struct apiMsgGetRequest {
  uint64_t Seq = 0;
  std::string LastFor;
  std::string NextFor;
};

struct msgDeleteRequest {
  uint64_t Seq = 0;
  bool NoErase = false;
};

struct pubAckResponse {
  apiResponse resp;
  std::optional<PubAck> ack;
};

struct accountInfoResponse {
  apiResponse resp;
  AccountInfo info;
};

struct consumerResponse {
  apiResponse resp;
  std::optional<ConsumerInfo> info;
};

struct successResponse {  // consumer, stream and message deletion
  apiResponse resp;
  bool Success = false;
};

struct consumerListResponse {
  apiResponse resp;
  apiPaged paged;
  std::vector<ConsumerInfo> Consumers;
};

struct consumerNamesListResponse {
  apiResponse resp;
  apiPaged paged;
  std::vector<std::string> Consumers;
};

struct streamCreateResponse {
  apiResponse resp;
  std::optional<StreamInfo> info;
};

struct streamInfoResponse {
  apiResponse resp;
  apiPaged paged;
  std::optional<StreamInfo> info;
};

struct streamListResponse {
  apiResponse resp;
  apiPaged paged;
  std::vector<StreamInfo> Streams;
};

struct streamNamesResponse {
  apiResponse resp;
  apiPaged paged;
  std::vector<std::string> Streams;
};

struct streamPurgeResponse {
  apiResponse resp;
  bool Success = false;
  uint64_t Purged = 0;
};

struct storedMsg {
  std::string Subject;
  uint64_t Sequence = 0;
  std::string Header;  // "hdrs", base64
  std::string Data;    // "data", base64
  rivu::Time Time;
};

struct apiMsgGetResponse {
  apiResponse resp;
  std::optional<storedMsg> Message;
};

// ------------------------------------------------------------------- codec

// The JSON text of a record; a policy that cannot be written fails it.
template <class T>
base::Result<std::string> Marshal(const T& v);
// Reads a JSON document into v; a document that is not JSON, a value of the
// wrong kind or a policy that cannot be read fails it.
template <class T>
base::Error Unmarshal(std::string_view text, T& v);

// True when text parses as JSON at all.
bool IsValidJSON(std::string_view text);

}  // namespace torvan::broker::client::rivu
