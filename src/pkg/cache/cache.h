// An in-memory key/value store with per-item expiry, kept tidy by a periodic
// cleaner task (the janitor). The query sender keeps responses in one.
//
//   Cache c = NewCacheWithJanitor(ctx, 60s, 10s);
//   c.Set("k", std::make_shared<Response>(r), 0s);      // 0: the default expiry
//   if (auto v = c.Get<std::shared_ptr<Response>>("k")) use(*v);
//
// Durations given to operations: positive expires the item that long after
// now, 0 (kDefaultExpiration) takes the cache's default, negative
// (kNoExpiration) never expires. An expired item stays stored (ItemCount
// counts it) until the janitor, DeleteExpired or Delete removes it, or Set
// overwrites it; lookups no longer find it.
//
// Values are stored unchanged and shared, not copied: readers get the same
// object (a shared_ptr stays the same pointee).
//
// Safe for concurrent use by many tasks: readers share a reader/writer lock,
// every change holds it exclusively. The eviction callback runs outside the
// lock in the task that deleted the items (the janitor's for expiry), so it
// may use the cache. The janitor stops when the context given at creation
// ends, or once the last Cache handle is gone.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace torvan::pkg::cache {

namespace base = torvan::base;

inline constexpr base::Duration kNoExpiration{-1};
inline constexpr base::Duration kDefaultExpiration{0};

// Unix time in nanoseconds, as the items' expiry times are kept.
int64_t NowUnixNano();

struct Item {
  std::any Object;
  int64_t Expiration = 0;  // Unix nanoseconds; 0: never expires
  // True when Expiration is not 0 and has passed.
  bool Expired() const;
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

using ItemMap = std::unordered_map<std::string, Item, detail::StringHash, detail::StringEq>;

// Names of the value types the typed counters and Save/Load know.
template <class T>
struct TypeName;
#define TORVAN_CACHE_TYPE_NAME(T, N) \
  template <>                        \
  struct TypeName<T> {               \
    static constexpr std::string_view value = N; \
  };
TORVAN_CACHE_TYPE_NAME(signed char, "int8")
TORVAN_CACHE_TYPE_NAME(short, "int16")
TORVAN_CACHE_TYPE_NAME(int, "int32")
TORVAN_CACHE_TYPE_NAME(long, "int64")
TORVAN_CACHE_TYPE_NAME(long long, "longlong")
TORVAN_CACHE_TYPE_NAME(unsigned char, "uint8")
TORVAN_CACHE_TYPE_NAME(unsigned short, "uint16")
TORVAN_CACHE_TYPE_NAME(unsigned int, "uint32")
TORVAN_CACHE_TYPE_NAME(unsigned long, "uint64")
TORVAN_CACHE_TYPE_NAME(unsigned long long, "ulonglong")
TORVAN_CACHE_TYPE_NAME(float, "float32")
TORVAN_CACHE_TYPE_NAME(double, "float64")
#undef TORVAN_CACHE_TYPE_NAME

namespace detail {
struct State;
void RunJanitor(const base::Context& ctx, const std::shared_ptr<State>& s, base::Duration interval);
template <class T>
concept Counter = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, long double>;
// v + n (or v - n) wrapping at T's width for integers.
template <Counter T>
T Add(T v, T n, bool subtract) {
  if constexpr (std::is_floating_point_v<T>) {
    return subtract ? v - n : v + n;
  } else {
    using U = std::make_unsigned_t<T>;
    U a = static_cast<U>(v), b = static_cast<U>(n);
    return static_cast<T>(static_cast<U>(subtract ? a - b : a + b));
  }
}
}  // namespace detail

class Cache {
 public:
  // Store or overwrite.
  void Set(std::string_view key, std::any value, base::Duration d) const;
  void SetDefault(std::string_view key, std::any value) const { Set(key, std::move(value), kDefaultExpiration); }
  // Store only when no unexpired item has the key, else "Item <key> already exists".
  base::Error Add(std::string_view key, std::any value, base::Duration d) const;
  // Store only when an unexpired item has the key, else "Item <key> doesn't exist".
  base::Error Replace(std::string_view key, std::any value, base::Duration d) const;

  // The value; nullopt when missing or expired.
  std::optional<std::any> Get(std::string_view key) const;
  // The value as a T (one copy of the T, under the read lock); nullopt when
  // missing, expired or of another type.
  template <class T>
  std::optional<T> Get(std::string_view key) const;

  struct ValueWithExpiration {
    std::any Object;
    base::WallTime Expiration;  // the zero time for an item that never expires
  };
  std::optional<ValueWithExpiration> GetWithExpiration(std::string_view key) const;

  // Adds n to a stored number of any arithmetic type (converted to that type;
  // integers wrap at their width), keeping its expiry. Errors: "Item <key> not
  // found", "The value for <key> is not an integer".
  base::Error Increment(std::string_view key, int64_t n) const { return AddAny(key, n, false); }
  // The same subtraction; a missing item gives "Item not found".
  base::Error Decrement(std::string_view key, int64_t n) const { return AddAny(key, n, true); }
  // Only float and double values: "The value for <key> does not have type
  // float32 or float64" otherwise.
  base::Error IncrementFloat(std::string_view key, double n) const { return AddFloat(key, n, false); }
  base::Error DecrementFloat(std::string_view key, double n) const { return AddFloat(key, n, true); }

  // The typed counters: the stored value must be exactly a T; returns the new
  // value. Errors: "Item <key> not found", "The value for <key> is not an
  // <type>" with `type` (TypeName<T> by default).
  template <detail::Counter T>
  base::Result<T> IncrementAs(std::string_view key, T n, std::string_view type = TypeName<T>::value) const {
    return AddTyped<T>(key, n, false, type);
  }
  template <detail::Counter T>
  base::Result<T> DecrementAs(std::string_view key, T n, std::string_view type = TypeName<T>::value) const {
    return AddTyped<T>(key, n, true, type);
  }
  // The named members, each with its own wrong-type text.
  base::Result<int> IncrementInt(std::string_view k, int n) const { return IncrementAs<int>(k, n, "int"); }
  base::Result<int8_t> IncrementInt8(std::string_view k, int8_t n) const { return IncrementAs(k, n, "int8"); }
  base::Result<int16_t> IncrementInt16(std::string_view k, int16_t n) const { return IncrementAs(k, n, "int16"); }
  base::Result<int32_t> IncrementInt32(std::string_view k, int32_t n) const { return IncrementAs(k, n, "int32"); }
  base::Result<int64_t> IncrementInt64(std::string_view k, int64_t n) const { return IncrementAs(k, n, "int64"); }
  base::Result<unsigned> IncrementUint(std::string_view k, unsigned n) const { return IncrementAs(k, n, "uint"); }
  base::Result<uintptr_t> IncrementUintptr(std::string_view k, uintptr_t n) const {
    return IncrementAs(k, n, "uintptr");
  }
  base::Result<uint8_t> IncrementUint8(std::string_view k, uint8_t n) const { return IncrementAs(k, n, "uint8"); }
  base::Result<uint16_t> IncrementUint16(std::string_view k, uint16_t n) const { return IncrementAs(k, n, "uint16"); }
  base::Result<uint32_t> IncrementUint32(std::string_view k, uint32_t n) const { return IncrementAs(k, n, "uint32"); }
  base::Result<uint64_t> IncrementUint64(std::string_view k, uint64_t n) const { return IncrementAs(k, n, "uint64"); }
  base::Result<float> IncrementFloat32(std::string_view k, float n) const { return IncrementAs(k, n, "float32"); }
  base::Result<double> IncrementFloat64(std::string_view k, double n) const { return IncrementAs(k, n, "float64"); }
  base::Result<int> DecrementInt(std::string_view k, int n) const { return DecrementAs<int>(k, n, "int"); }
  base::Result<int8_t> DecrementInt8(std::string_view k, int8_t n) const { return DecrementAs(k, n, "int8"); }
  base::Result<int16_t> DecrementInt16(std::string_view k, int16_t n) const { return DecrementAs(k, n, "int16"); }
  base::Result<int32_t> DecrementInt32(std::string_view k, int32_t n) const { return DecrementAs(k, n, "int32"); }
  base::Result<int64_t> DecrementInt64(std::string_view k, int64_t n) const { return DecrementAs(k, n, "int64"); }
  base::Result<unsigned> DecrementUint(std::string_view k, unsigned n) const { return DecrementAs(k, n, "uint"); }
  base::Result<uintptr_t> DecrementUintptr(std::string_view k, uintptr_t n) const {
    return DecrementAs(k, n, "uintptr");
  }
  base::Result<uint8_t> DecrementUint8(std::string_view k, uint8_t n) const { return DecrementAs(k, n, "uint8"); }
  base::Result<uint16_t> DecrementUint16(std::string_view k, uint16_t n) const { return DecrementAs(k, n, "uint16"); }
  base::Result<uint32_t> DecrementUint32(std::string_view k, uint32_t n) const { return DecrementAs(k, n, "uint32"); }
  base::Result<uint64_t> DecrementUint64(std::string_view k, uint64_t n) const { return DecrementAs(k, n, "uint64"); }
  base::Result<float> DecrementFloat32(std::string_view k, float n) const { return DecrementAs(k, n, "float32"); }
  base::Result<double> DecrementFloat64(std::string_view k, double n) const { return DecrementAs(k, n, "float64"); }

  // Removes one item; the eviction callback (if any) runs after the lock is
  // released when the item existed.
  void Delete(std::string_view key) const;
  // Removes every expired item, then calls the eviction callback for each.
  void DeleteExpired() const;
  // Sets or replaces the eviction callback (empty: none).
  void OnEvicted(std::function<void(const std::string& key, const std::any& value)> fn) const;

  // A copy of every unexpired item.
  ItemMap Items() const;
  // Stored items, expired ones not yet removed included.
  size_t ItemCount() const;
  // Removes every item; no callback runs.
  void Flush() const;

  // Save writes every stored item with its expiry time as versioned JSON:
  //   {"version":1,"items":[{"key":"k","type":"int64","value":5,"expiration":0},...]}
  // Known value types: bool, std::string and the arithmetic types of TypeName.
  // Another type fails with "cannot save item <key>: unsupported value type"
  // and writes nothing. Load reads that form; a damaged or unknown document is
  // an error and leaves the cache unchanged. Loaded items replace only keys
  // that are missing or expired. The file forms create or truncate the file
  // (permissions 0666 before the umask) and read through base::Blocking.
  base::Error Save(std::ostream& out) const;
  base::Error SaveFile(const std::string& path) const;
  base::Error Load(std::istream& in) const;
  base::Error LoadFile(const std::string& path) const;

 private:
  friend Cache NewCacheWithJanitor(const base::Context&, base::Duration, base::Duration, ItemMap);
  explicit Cache(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}

  // Runs fn(item) on the unexpired-by-Item::Expired item under the write
  // lock; false when missing or expired.
  bool Mutate(std::string_view key, const std::function<void(Item&)>& fn) const;
  const Item* FindLocked(std::string_view key, int64_t now) const;  // caller holds the lock
  base::RWMutex& Mu() const;
  base::Error AddAny(std::string_view key, int64_t n, bool subtract) const;
  base::Error AddFloat(std::string_view key, double n, bool subtract) const;

  template <class T>
  base::Result<T> AddTyped(std::string_view key, T n, bool subtract, std::string_view type) const {
    T out{};
    bool wrong_type = false;
    bool found = Mutate(key, [&](Item& it) {
      T* v = std::any_cast<T>(&it.Object);
      if (!v) {
        wrong_type = true;
        return;
      }
      *v = detail::Add<T>(*v, n, subtract);
      out = *v;
    });
    if (!found) return base::Unexpected(base::Errorf("Item {} not found", key));
    if (wrong_type) return base::Unexpected(base::Errorf("The value for {} is not an {}", key, type));
    return out;
  }

  std::shared_ptr<detail::State> s_;
};

// A cache whose default expiry is `default_expiration` (0 is stored as "never")
// holding `items`. When `cleanup_interval` is positive a janitor task removes
// expired items every interval until `ctx` ends.
Cache NewCacheWithJanitor(const base::Context& ctx, base::Duration default_expiration,
                          base::Duration cleanup_interval, ItemMap items = {});

template <class T>
std::optional<T> Cache::Get(std::string_view key) const {
  std::shared_lock l(Mu());
  const Item* it = FindLocked(key, NowUnixNano());
  if (!it) return std::nullopt;
  const T* v = std::any_cast<T>(&it->Object);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace torvan::pkg::cache
