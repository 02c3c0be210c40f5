// The subject index: subscriptions stored under their "."-separated subjects,
// matched against literal subjects with the wildcards "*" (one token) and ">"
// (one or more trailing tokens). Match results are cached per subject; a cache
// hit takes no index lock and every result is immutable once returned.
#pragma once

#include "base/sync.h"
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace torvan::broker::server::vuzivo::server {

class Client;
struct StreamImport;

// Hash for string-keyed maps looked up by string_view.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;  // an account's stream import (accounts code)

// One subscription of a connection, or a bare permission entry (no client).
struct Subscription {
  std::shared_ptr<Client> client;  // owning connection; null for permission entries
  std::shared_ptr<StreamImport> im;  // set for shadow subscriptions of stream imports
  std::string imPrefix;            // the import's prefix ("" or ending with ".")
  std::vector<std::shared_ptr<Subscription>> shadow;
  std::string subject;
  std::string queue;
  bool hasQueue = false;  // a queue subscription (queue present, even if empty)
  std::string sid;
  int64_t nm = 0;   // messages delivered (under the owner's mutex)
  int64_t max = 0;  // auto-unsubscribe limit, 0 for none
  std::atomic<int32_t> qw{1};      // weight of a remote queue subscription
  std::atomic<int32_t> closed{0};  // 1 once the owner closed it

  bool isQueue() const { return hasQueue; }
};
using SubPtr = std::shared_ptr<Subscription>;

struct SublistResult {
  std::vector<SubPtr> psubs;
  std::vector<std::vector<SubPtr>> qsubs;
  bool empty() const { return psubs.empty() && qsubs.empty(); }
};
using ResultPtr = std::shared_ptr<const SublistResult>;

struct SublistStats {
  uint32_t NumSubs = 0;
  uint32_t NumCache = 0;
  uint64_t NumInserts = 0;
  uint64_t NumRemoves = 0;
  uint64_t NumMatches = 0;
  double CacheHitRate = 0;
  uint32_t MaxFanout = 0;
  double AvgFanout = 0;
  uint64_t totFanout = 0;
  uint64_t cacheCnt = 0;

  void add(const SublistStats& o);
  std::string ToJSON() const;
};

inline const base::Error ErrInvalidSubject = base::Error::New("sublist: invalid subject");
inline const base::Error ErrNotFound = base::Error::New("sublist: no matches found");

class Sublist {
 public:
  static constexpr int32_t kCacheDisabled = -22;
  static constexpr int32_t kCacheMax = 1024;
  static constexpr int32_t kCacheSweepTo = 512;
  static constexpr size_t kPlistMin = 256;

  explicit Sublist(bool withCache);
  ~Sublist();
  Sublist(const Sublist&) = delete;
  Sublist& operator=(const Sublist&) = delete;

  base::Error Insert(const SubPtr& sub);
  base::Error Remove(const SubPtr& sub);
  base::Error RemoveBatch(std::span<const SubPtr> subs);
  void RemoveAllForClient(const Client* c);
  ResultPtr Match(std::string_view subject);
  void UpdateRemoteQSub(const SubPtr& sub);

  uint32_t Count() const;
  int CacheCount() const { return cacheNum_.load(std::memory_order_relaxed); }
  bool CacheEnabled() const { return CacheCount() != kCacheDisabled; }
  uint64_t GenID() const { return genid_.load(std::memory_order_acquire); }
  SublistStats Stats() const;
  void All(std::vector<SubPtr>& out) const;
  void localSubs(std::vector<SubPtr>& out) const;

  // The shared result of a match of nothing.
  static const ResultPtr& EmptyResult();

 private:
  struct Level;
  struct Node;
  struct Cache;

  base::Error removeLocked(const SubPtr& sub);
  void cacheInsert(std::string_view subject, const SubPtr& sub);
  void cacheRemove(std::string_view subject);
  void sweepCache();
  void collect(Level* l, std::span<const std::string_view> toks, SublistResult& r) const;
  static void addNodeToResult(const Node* n, SublistResult& r);
  void visit(Level* l, const std::function<void(Node*)>& fn) const;

  mutable base::RWMutex mu_;
  std::atomic<uint64_t> genid_{0};
  std::atomic<uint64_t> matches_{0};
  std::atomic<uint64_t> cacheHits_{0};
  uint64_t inserts_ = 0;
  uint64_t removes_ = 0;
  std::unique_ptr<Level> root_;
  std::unique_ptr<Cache> cache_;
  std::atomic<int32_t> cacheNum_{0};
  std::atomic<int32_t> ccSweep_{0};
  uint32_t count_ = 0;
};

using SublistPtr = std::shared_ptr<Sublist>;
inline SublistPtr NewSublistWithCache() { return std::make_shared<Sublist>(true); }
inline SublistPtr NewSublistNoCache() { return std::make_shared<Sublist>(false); }
inline SublistPtr NewSublist(bool cache) { return std::make_shared<Sublist>(cache); }

// Subject rules.
bool IsValidSubject(std::string_view subject);
bool IsValidPublishSubject(std::string_view subject);
bool IsValidLiteralSubject(std::string_view subject);
bool subjectIsLiteral(std::string_view subject);
bool subjectIsSubsetMatch(std::string_view subject, std::string_view test);
bool isSubsetMatch(std::span<const std::string_view> tokens, std::string_view test);
bool matchLiteral(std::string_view literal, std::string_view subject);
// True when the text holds a byte that would break a protocol line
// (space, TAB, CR or LF).
bool hasProtocolBreak(std::string_view s);

}  // namespace torvan::broker::server::vuzivo::server
