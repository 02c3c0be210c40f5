// ConcurrentMap: a map from text keys to values that many tasks read and write
// at once. Entries are spread over kShardCount shards by the 32-bit FNV-1a hash
// of the key; each shard has its own reader/writer lock, so tasks working on
// different keys seldom wait for each other.
//
//   auto m = ConcurrentMap<std::shared_ptr<Client>>::New();
//   m.Set("a", c);
//   if (auto v = m.Get("a")) use(*v);
//   m.Upsert("n", 1, [](bool exists, const int& old, const int& add) { return exists ? old + add : add; });
//
// Safe for concurrent use by many tasks. The map value is a handle: copies
// share the same shards. Operations on one key take only that key's shard
// lock; no operation holds two shard locks at once.
//
// Callbacks of Upsert, RemoveCb and IterCb run while the map holds a shard
// lock: they must not call back into the same map (the lock is not recursive).
//
// Iter and IterBuffered copy each shard's entries under its read lock, so a
// slow reader never holds a lock. Each shard's part of a pass is consistent;
// the pass as a whole is not one moment of the map. Entries come out in no
// fixed order. A reader that stops reading an Iter channel early leaves its
// feeding task waiting until it closes the channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/error.h"
#include "base/go.h"
#include "base/sync.h"

namespace torvan::pkg::cmap {

namespace base = torvan::base;

inline constexpr size_t kShardCount = 128;

// 32-bit FNV-1a of the key's bytes.
constexpr uint32_t Fnv32(std::string_view key) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// One entry as handed out by iteration.
template <class V>
struct Tuple {
  std::string Key;
  V Val;
};

namespace detail {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
}  // namespace detail

template <class V>
class ConcurrentMap {
 public:
  using Items_t = std::unordered_map<std::string, V, detail::StringHash, detail::StringEq>;
  // (key, value): called for each entry.
  using IterCbFn = std::function<void(const std::string& key, const V& v)>;
  // (key, value or empty, exists): true removes the key (when it exists).
  using RemoveCbFn = std::function<bool(const std::string& key, const V& v, bool exists)>;
  // (exists, value in the map or empty, new value): the value to store.
  using UpsertCbFn = std::function<V(bool exists, const V& in_map, const V& new_value)>;

  // One shard: its entries and the lock that guards them.
  struct alignas(64) Shared {
    Items_t items;
    mutable base::RWMutex mu;
  };

  // An empty map of kShardCount shards.
  static ConcurrentMap New() { return ConcurrentMap(); }

  ConcurrentMap() : shards_(std::make_shared<std::array<Shared, kShardCount>>()) {}

  // The shard that holds the key.
  Shared& GetShard(std::string_view key) const { return (*shards_)[Fnv32(key) % kShardCount]; }

  void Set(std::string_view key, V value) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    InsertOrAssign(s.items, key, std::move(value));
  }

  // Stores every entry; each key's shard lock is taken and released per entry.
  template <class Map>
  void MSet(const Map& data) const {
    for (const auto& [k, v] : data) Set(k, v);
  }

  // Stores the value only when the key is absent; true when it stored it.
  bool SetIfAbsent(std::string_view key, V value) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    if (s.items.find(key) != s.items.end()) return false;
    s.items.emplace(std::string(key), std::move(value));
    return true;
  }

  // Stores cb(exists, stored or empty, value) under the key and returns it.
  // The shard's write lock is held during the callback.
  V Upsert(std::string_view key, const V& value, const UpsertCbFn& cb) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) {
      V res = cb(false, V{}, value);
      s.items.emplace(std::string(key), res);
      return res;
    }
    V res = cb(true, it->second, value);
    it->second = res;
    return res;
  }

  // The value, or nullopt when the key is absent.
  std::optional<V> Get(std::string_view key) const {
    Shared& s = GetShard(key);
    std::shared_lock l(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool Has(std::string_view key) const {
    Shared& s = GetShard(key);
    std::shared_lock l(s.mu);
    return s.items.find(key) != s.items.end();
  }

  void Remove(std::string_view key) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    auto it = s.items.find(key);
    if (it != s.items.end()) s.items.erase(it);
  }

  // Calls cb(key, value or empty, exists) under the shard's write lock; removes
  // the key when cb answers true and the key exists. Returns cb's answer.
  bool RemoveCb(std::string_view key, const RemoveCbFn& cb) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    auto it = s.items.find(key);
    std::string k(key);
    if (it == s.items.end()) return cb(k, V{}, false);
    bool remove = cb(k, it->second, true);
    if (remove) s.items.erase(it);
    return remove;
  }

  // Removes the key and returns the value it had, or nullopt when absent.
  std::optional<V> Pop(std::string_view key) const {
    Shared& s = GetShard(key);
    std::lock_guard l(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.items.erase(it);
    return v;
  }

  // The sum of the shards' sizes, read one shard after the other.
  size_t Count() const {
    size_t n = 0;
    for (const Shared& s : *shards_) {
      std::shared_lock l(s.mu);
      n += s.items.size();
    }
    return n;
  }
  bool IsEmpty() const { return Count() == 0; }

  // A closed channel holding every entry present when it was made.
  base::Chan<Tuple<V>> IterBuffered() const {
    std::vector<std::vector<Tuple<V>>> parts = Snapshot();
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    auto ch = base::MakeChan<Tuple<V>>(total);
    for (auto& p : parts)
      for (auto& t : p) (void)ch.TrySend(std::move(t));
    ch.Close();
    return ch;
  }

  // The same entries on an unbuffered channel, fed by one task as the reader
  // takes them; the channel is closed after the last one.
  base::Chan<Tuple<V>> Iter() const {
    auto parts = std::make_shared<std::vector<std::vector<Tuple<V>>>>(Snapshot());
    auto ch = base::MakeChan<Tuple<V>>(0);
    base::Go([parts, ch] {
      for (auto& p : *parts)
        for (auto& t : p)
          if (!ch.Send(std::move(t))) return;
      ch.Close();
    });
    return ch;
  }

  // Removes every key seen by one snapshot pass, one Remove each.
  void Clear() const {
    for (auto& p : Snapshot())
      for (auto& t : p) Remove(t.Key);
  }

  // A plain copy of the entries of one snapshot pass.
  Items_t Items() const {
    Items_t out;
    for (auto& p : Snapshot())
      for (auto& t : p) out.emplace(std::move(t.Key), std::move(t.Val));
    return out;
  }

  // Calls cb for every entry, shard by shard, each shard's read lock held
  // while its callbacks run.
  void IterCb(const IterCbFn& cb) const {
    for (const Shared& s : *shards_) {
      std::shared_lock l(s.mu);
      for (const auto& [k, v] : s.items) cb(k, v);
    }
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    keys.reserve(Count());
    for (const Shared& s : *shards_) {
      std::shared_lock l(s.mu);
      for (const auto& kv : s.items) keys.push_back(kv.first);
    }
    return keys;
  }

  // A JSON object with one member per entry of one snapshot pass, members
  // sorted by key and "<", ">", "&", U+2028 and U+2029 escaped so the text can
  // sit inside HTML. Invalid UTF-8 becomes U+FFFD. Requires: V converts to
  // nlohmann::json.
  base::Result<std::string> MarshalJSON() const {
    nlohmann::json obj = nlohmann::json::object();
    try {
      for (auto& p : Snapshot())
        for (auto& t : p) obj[t.Key] = t.Val;
      return EscapeHTML(obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& e) {
      return base::Unexpected(base::Error::New(e.what()));
    }
  }

 private:
  static void InsertOrAssign(Items_t& items, std::string_view key, V&& value) {
    auto it = items.find(key);
    if (it != items.end())
      it->second = std::move(value);
    else
      items.emplace(std::string(key), std::move(value));
  }

  // Each shard's entries, copied under its read lock.
  std::vector<std::vector<Tuple<V>>> Snapshot() const {
    std::vector<std::vector<Tuple<V>>> parts(kShardCount);
    for (size_t i = 0; i < kShardCount; i++) {
      const Shared& s = (*shards_)[i];
      std::shared_lock l(s.mu);
      parts[i].reserve(s.items.size());
      for (const auto& [k, v] : s.items) parts[i].push_back(Tuple<V>{k, v});
    }
    return parts;
  }

  // JSON text only holds these characters inside strings, so replacing them
  // everywhere keeps the document valid.
  static std::string EscapeHTML(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); i++) {
      char c = in[i];
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
        out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::shared_ptr<std::array<Shared, kShardCount>> shards_;
};

}  // namespace torvan::pkg::cmap
