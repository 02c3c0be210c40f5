/*
 * Keeps keyed values of arbitrary type in memory, each with an optional expiry time, and can write
 * them out as JSON and read them back. A Cache is a handle on one State, whose mutex readers take
 * shared and writers take exclusively. An expired item is hidden from lookups but stays in the map
 * until a sweep, a deletion or an overwrite. Where the eviction callback applies, it is called
 * only after the lock is released. A background task can run the sweep at an interval, and it ends
 * with its context or after the last handle is gone.
 */
#include "pkg/cache/cache.h"

#include <cmath>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/go.h"
#include "base/text.h"
#include "base/timer.h"

namespace torvan::pkg::cache {

namespace detail {

struct State {
  // Set before the state is shared with other tasks; ExpiryFor reads it without taking mu.
  base::Duration default_expiration{};
  ItemMap items;
  mutable base::RWMutex mu;  // guards items and on_evicted
  std::function<void(const std::string&, const std::any&)> on_evicted;
  base::Duration janitor_interval{};  // 0: no janitor
};

}  // namespace detail

namespace {

// Lookups treat 0 and negative expiry times as "never".
bool ExpiredAt(const Item& it, int64_t now) { return it.Expiration > 0 && now > it.Expiration; }

// Turns a lifetime into the absolute nanosecond time stored in an Item. With a default of 5
// minutes, kDefaultExpiration gives now + 300000000000; a lifetime that is still zero or negative
// after the substitution gives 0, which means no expiry.
int64_t ExpiryFor(const detail::State& s, base::Duration d) {
  if (d == kDefaultExpiration) d = s.default_expiration;
  return d > base::Duration::zero() ? NowUnixNano() + d.count() : 0;
}

}  // namespace

int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::WallClock::now().time_since_epoch()).count();
}

bool Item::Expired() const { return Expiration != 0 && NowUnixNano() > Expiration; }

base::RWMutex& Cache::Mu() const { return s_->mu; }

// The caller must hold mu, shared or exclusive, and may use the returned pointer only while
// holding it. An expired item is reported as absent but not erased, because readers hold only the
// shared lock.
const Item* Cache::FindLocked(std::string_view key, int64_t now) const {
  auto it = s_->items.find(key);
  if (it == s_->items.end() || ExpiredAt(it->second, now)) return nullptr;
  return &it->second;
}

void Cache::Set(std::string_view key, std::any value, base::Duration d) const {
  int64_t e = ExpiryFor(*s_, d);
  std::lock_guard l(s_->mu);
  // An existing entry is overwritten whether or not it has expired, and without the eviction
  // callback. Looking it up first means a std::string key is built only for a new entry.
  if (auto it = s_->items.find(key); it != s_->items.end())
    it->second = Item{std::move(value), e};
  else
    s_->items.emplace(std::string(key), Item{std::move(value), e});
}

base::Error Cache::Add(std::string_view key, std::any value, base::Duration d) const {
  int64_t e = ExpiryFor(*s_, d);
  std::lock_guard l(s_->mu);
  if (FindLocked(key, NowUnixNano())) return base::Errorf("Item {} already exists", key);
  // The key may still be in the map with an expired item, which FindLocked hides; operator[] then
  // reuses that entry instead of failing on the duplicate.
  Item& it = s_->items[std::string(key)];
  it.Object = std::move(value);
  it.Expiration = e;
  return {};
}

base::Error Cache::Replace(std::string_view key, std::any value, base::Duration d) const {
  int64_t e = ExpiryFor(*s_, d);
  std::lock_guard l(s_->mu);
  if (!FindLocked(key, NowUnixNano())) return base::Errorf("Item {} doesn't exist", key);
  // The lookup cannot miss: FindLocked has just found the key under this same exclusive lock.
  Item& it = s_->items.find(key)->second;
  it.Object = std::move(value);
  it.Expiration = e;
  return {};
}

std::optional<std::any> Cache::Get(std::string_view key) const {
  std::shared_lock l(s_->mu);
  const Item* it = FindLocked(key, NowUnixNano());
  if (!it) return std::nullopt;
  // The value is copied before the shared lock is released, so the caller's copy does not depend
  // on the entry staying in the map.
  return it->Object;
}

std::optional<Cache::ValueWithExpiration> Cache::GetWithExpiration(std::string_view key) const {
  std::shared_lock l(s_->mu);
  const Item* it = FindLocked(key, NowUnixNano());
  if (!it) return std::nullopt;
  // Expiration keeps its default value for an item that does not expire.
  ValueWithExpiration v{it->Object, {}};
  if (it->Expiration > 0)
    v.Expiration = base::WallTime(std::chrono::duration_cast<base::WallClock::duration>(
        std::chrono::nanoseconds(it->Expiration)));
  return v;
}

// Runs fn on the stored item under the exclusive lock, which makes a read-change-write step atomic
// for other callers. For that reason fn must not call methods that take mu. The return value only
// says whether fn ran; fn has to report its own failures, as AddAny and AddFloat do through a
// captured flag.
bool Cache::Mutate(std::string_view key, const std::function<void(Item&)>& fn) const {
  std::lock_guard l(s_->mu);
  auto it = s_->items.find(key);
  if (it == s_->items.end() || it->second.Expired()) return false;
  fn(it->second);
  return true;
}

namespace {

template <class... Ts>
struct Types {};
using Numbers = Types<signed char, short, int, long, long long, unsigned char, unsigned short, unsigned int,
                      unsigned long, unsigned long long, float, double>;

// Calls fn(T&) for the first T of the list that `a` holds; false when none.
template <class F, class... Ts>
bool VisitNumber(std::any& a, F&& fn, Types<Ts...>) {
  // The fold over || stops at the first type that fits. any_cast needs the exact stored type and
  // does no conversion, so each number type has to be in the list.
  return ([&] {
    if (Ts* p = std::any_cast<Ts>(&a)) {
      fn(*p);
      return true;
    }
    return false;
  }() || ...);
}

}  // namespace

// Converts n to the type already stored, so the item keeps its type: adding 2 to a stored double
// adds 2.0. When the key is missing the lambda does not run and number stays true, which is why
// found is checked first.
base::Error Cache::AddAny(std::string_view key, int64_t n, bool subtract) const {
  bool number = true;
  bool found = Mutate(key, [&](Item& it) {
    number = VisitNumber(
        it.Object, [&](auto& v) { v = detail::Add(v, static_cast<std::remove_reference_t<decltype(v)>>(n), subtract); },
        Numbers{});
  });
  if (!found) return subtract ? base::Error::New("Item not found") : base::Errorf("Item {} not found", key);
  if (!number) return base::Errorf("The value for {} is not an integer", key);
  return {};
}

// Accepts only a stored float or double. For a float, n is narrowed to float before the addition,
// so the arithmetic is done in the stored type.
base::Error Cache::AddFloat(std::string_view key, double n, bool subtract) const {
  bool is_float = true;
  bool found = Mutate(key, [&](Item& it) {
    if (auto* f = std::any_cast<float>(&it.Object))
      *f = detail::Add(*f, static_cast<float>(n), subtract);
    else if (auto* d = std::any_cast<double>(&it.Object))
      *d = detail::Add(*d, n, subtract);
    else
      is_float = false;
  });
  if (!found) return base::Errorf("Item {} not found", key);
  if (!is_float) return base::Errorf("The value for {} does not have type float32 or float64", key);
  return {};
}

void Cache::Delete(std::string_view key) const {
  std::function<void(const std::string&, const std::any&)> cb;
  std::any removed;
  bool existed = false;
  {
    std::lock_guard l(s_->mu);
    auto it = s_->items.find(key);
    if (it != s_->items.end()) {
      existed = true;
      if (s_->on_evicted) {
        // The callback is copied and the value moved out while the lock is held, since OnEvicted
        // may replace the one and the erase below destroys the other.
        cb = s_->on_evicted;
        removed = std::move(it->second.Object);
      }
      s_->items.erase(it);
    }
  }
  // Called with the lock released, so the callback may itself use the cache.
  if (existed && cb) cb(std::string(key), removed);
}

namespace detail {

// Removes all items that had expired at one instant, taken before the lock. Callbacks run after
// the whole sweep, so when the first one is called the other expired items are already gone from
// the map.
void DeleteExpiredOf(State& s) {
  std::vector<std::pair<std::string, std::any>> evicted;
  std::function<void(const std::string&, const std::any&)> cb;
  int64_t now = NowUnixNano();
  {
    std::lock_guard l(s.mu);
    cb = s.on_evicted;
    for (auto it = s.items.begin(); it != s.items.end();) {
      if (ExpiredAt(it->second, now)) {
        // Without a callback nothing is collected, so the loop at the end never calls an empty
        // function.
        if (cb) evicted.emplace_back(it->first, std::move(it->second.Object));
        it = s.items.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [k, v] : evicted) cb(k, v);
}

}  // namespace detail

void Cache::DeleteExpired() const { detail::DeleteExpiredOf(*s_); }

void Cache::OnEvicted(std::function<void(const std::string&, const std::any&)> fn) const {
  std::lock_guard l(s_->mu);
  s_->on_evicted = std::move(fn);
}

ItemMap Cache::Items() const {
  std::shared_lock l(s_->mu);
  int64_t now = NowUnixNano();
  ItemMap out;
  out.reserve(s_->items.size());
  for (const auto& [k, it] : s_->items)
    if (!ExpiredAt(it, now)) out.emplace(k, it);
  return out;
}

size_t Cache::ItemCount() const {
  std::shared_lock l(s_->mu);
  // Counts expired items that have not been removed yet, so it can be larger than the size of what
  // Items returns.
  return s_->items.size();
}

void Cache::Flush() const {
  std::lock_guard l(s_->mu);
  // Drops all items without calling the eviction callback.
  s_->items = ItemMap();
}

// ---- Save and Load ----

namespace {

constexpr int kFormatVersion = 1;

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t w = base::DecodeRune(s, i, &r);
    // A width of 0 marks bytes that do not decode; going on with it would keep i in place for
    // ever.
    if (w == 0) return false;
    i += w;
  }
  return true;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  // Reading the bytes as unsigned char keeps the shift in range 0..15: byte 0xc3 gives 12 and 3,
  // written "c3". A negative char would index outside the digits.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Inverse of Hex, accepting only what Hex writes: lower-case digits in pairs. "c3" gives 12 << 4 |
// 3 = 195; "C3" and "c" give nullopt, and empty text gives an empty string.
std::optional<std::string> Unhex(std::string_view s) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = v(s[i]), lo = v(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Text that may not be UTF-8: plain under `name`, else hex under name + "_hex".
void PutText(nlohmann::json& o, const char* name, const std::string& s) {
  if (ValidUTF8(s))
    o[name] = s;
  else
    o[std::string(name) + "_hex"] = Hex(s);
}

template <class T>
nlohmann::json FloatValue(T f) {
  // JSON has no notation for NaN or the infinities, so they are stored as strings, which
  // DecodeNumber turns back.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return static_cast<double>(f);
}

// The entry of one stored value, or false for a type Save does not know.
template <class... Ts>
bool EncodeNumber(const std::any& a, nlohmann::json& e, Types<Ts...>) {
  return ([&] {
    if (const Ts* p = std::any_cast<Ts>(&a)) {
      e["type"] = TypeName<Ts>::value;
      if constexpr (std::is_floating_point_v<Ts>)
        e["value"] = FloatValue(*p);
      else
        e["value"] = *p;
      return true;
    }
    return false;
  }() || ...);
}

bool EncodeValue(const std::any& a, nlohmann::json& e) {
  if (const bool* b = std::any_cast<bool>(&a)) {
    e["type"] = "bool";
    e["value"] = *b;
    return true;
  }
  if (const std::string* s = std::any_cast<std::string>(&a)) {
    // JSON strings must be UTF-8, and dump throws on other bytes, so such strings go out as hex
    // under the type "bytes". DecodeEntry reads both kinds back as std::string.
    if (ValidUTF8(*s)) {
      e["type"] = "string";
      e["value"] = *s;
    } else {
      e["type"] = "bytes";
      e["value"] = Hex(*s);
    }
    return true;
  }
  return EncodeNumber(a, e, Numbers{});
}

template <class T>
std::optional<T> DecodeNumber(const nlohmann::json& v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s == "NaN") return std::numeric_limits<T>::quiet_NaN();
      if (s == "+Inf") return std::numeric_limits<T>::infinity();
      if (s == "-Inf") return -std::numeric_limits<T>::infinity();
      return std::nullopt;
    }
    if (!v.is_number()) return std::nullopt;
    return static_cast<T>(v.get<double>());
  } else {
    // Tested before is_number_integer, which is also true for unsigned values; reading
    // 18446744073709551615 as int64_t would lose its value. The range check refuses what T cannot
    // hold, such as 256 for unsigned char, instead of cutting it down.
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (!std::in_range<T>(u)) return std::nullopt;
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (!std::in_range<T>(i)) return std::nullopt;
      return static_cast<T>(i);
    }
    return std::nullopt;
  }
}

template <class... Ts>
std::optional<std::any> DecodeTypedNumber(std::string_view type, const nlohmann::json& v, Types<Ts...>) {
  std::optional<std::any> out;
  bool known = ([&] {
    if (type != TypeName<Ts>::value) return false;
    // A known type with an unfit value ends the search with out still empty, so the caller sees
    // the same failure as for an unknown type.
    if (auto n = DecodeNumber<Ts>(v)) out = *n;
    return true;
  }() || ...);
  (void)known;
  return out;
}

// Rebuilds one item from its JSON object and checks each field's JSON type before reading it. A
// plain "key" is preferred to "key_hex". An entry whose value does not fit its type falls through
// the branches to the last error, which names the type; index is the zero-based place in the
// array.
base::Result<std::pair<std::string, Item>> DecodeEntry(const nlohmann::json& e, size_t index) {
  auto bad = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("cache file: item {}: {}", index, why));
  };
  if (!e.is_object()) return bad("not an object");
  std::string key;
  if (auto k = e.find("key"); k != e.end() && k->is_string()) {
    key = k->get<std::string>();
  } else if (auto kh = e.find("key_hex"); kh != e.end() && kh->is_string()) {
    auto raw = Unhex(kh->get_ref<const std::string&>());
    if (!raw) return bad("bad key_hex");
    key = std::move(*raw);
  } else {
    return bad("missing key");
  }
  auto ex = e.find("expiration");
  if (ex == e.end() || !ex->is_number_integer()) return bad("missing or bad expiration");
  auto ty = e.find("type");
  auto va = e.find("value");
  if (ty == e.end() || !ty->is_string() || va == e.end()) return bad("missing type or value");
  const std::string& type = ty->get_ref<const std::string&>();
  Item it;
  it.Expiration = ex->get<int64_t>();
  if (type == "bool" && va->is_boolean()) {
    it.Object = va->get<bool>();
  } else if (type == "string" && va->is_string()) {
    it.Object = va->get<std::string>();
  } else if (type == "bytes" && va->is_string()) {
    auto raw = Unhex(va->get_ref<const std::string&>());
    if (!raw) return bad("bad bytes value");
    it.Object = std::move(*raw);
  } else if (auto n = DecodeTypedNumber(type, *va, Numbers{})) {
    it.Object = std::move(*n);
  } else {
    return bad(fmt::format("bad value of type \"{}\"", type));
  }
  return std::pair{std::move(key), std::move(it)};
}

}  // namespace

base::Error Cache::Save(std::ostream& out) const {
  nlohmann::json items = nlohmann::json::array();
  {
    // The lock covers only the building of the JSON array. Writing happens after release, so a
    // slow stream does not hold up other callers.
    std::shared_lock l(s_->mu);
    for (const auto& [k, it] : s_->items) {
      nlohmann::json e = nlohmann::json::object();
      PutText(e, "key", k);
      // One value of an unknown type fails the whole save, before anything is written to out.
      if (!EncodeValue(it.Object, e)) return base::Errorf("cannot save item {}: unsupported value type", k);
      e["expiration"] = it.Expiration;
      items.push_back(std::move(e));
    }
  }
  nlohmann::json doc = {{"version", kFormatVersion}, {"items", std::move(items)}};
  out << doc.dump();
  if (!out) return base::Error::New("cache save: write failed");
  return {};
}

base::Error Cache::SaveFile(const std::string& path) const {
  return base::Blocking([&]() -> base::Error {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return base::Errorf("open {}: cannot create file", path);
    if (base::Error e = Save(f)) return e;
    // Closing flushes what the stream still buffers, so a write error may show only now; the check
    // must come after it.
    f.close();
    if (!f) return base::Errorf("close {}: write failed", path);
    return {};
  });
}

base::Error Cache::Load(std::istream& in) const {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    return base::Errorf("cache file: {}", e.what());
  }
  if (!doc.is_object()) return base::Error::New("cache file: not an object");
  auto ver = doc.find("version");
  if (ver == doc.end() || !ver->is_number_integer() || ver->get<int64_t>() != kFormatVersion)
    return base::Errorf("cache file: unsupported version (want {})", kFormatVersion);
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return base::Error::New("cache file: missing items");
  // All entries are decoded before the lock is taken and the map touched, so one bad entry leaves
  // the cache as it was.
  std::vector<std::pair<std::string, Item>> decoded;
  decoded.reserve(items->size());
  for (size_t i = 0; i < items->size(); i++) {
    auto e = DecodeEntry((*items)[i], i);
    if (!e) return e.error();
    decoded.push_back(std::move(*e));
  }
  std::lock_guard l(s_->mu);
  int64_t now = NowUnixNano();
  for (auto& [k, it] : decoded) {
    // An item already in the cache and not expired wins over the loaded one. The same rule settles
    // a key that appears twice in the input: the first entry stays unless it has already expired.
    auto cur = s_->items.find(k);
    if (cur == s_->items.end())
      s_->items.emplace(std::move(k), std::move(it));
    else if (ExpiredAt(cur->second, now))
      cur->second = std::move(it);
  }
  return {};
}

base::Error Cache::LoadFile(const std::string& path) const {
  return base::Blocking([&]() -> base::Error {
    std::ifstream f(path, std::ios::binary);
    if (!f) return base::Errorf("open {}: cannot read file", path);
    return Load(f);
  });
}

// ---- construction and the janitor ----

namespace detail {

void RunJanitor(const base::Context& ctx, const std::shared_ptr<State>& s, base::Duration interval) {
  s->janitor_interval = interval;
  // The task holds the state weakly: dropping the last handle ends it too.
  std::weak_ptr<State> weak = s;
  base::Go([ctx, weak, interval] {
    base::Ticker ticker(interval);
    for (;;) {
      base::Chan<base::TimePoint>::RecvCase tick(ticker.C());
      base::Chan<base::Unit>::RecvCase done(ctx.Done());
      // Index 0 is the tick; any other result means the context is done. The cache stays usable
      // after that, only without sweeps.
      if (base::Select({&tick, &done}) != 0) break;
      // The strong reference lives for one sweep only. Keeping it across the wait would hold the
      // state alive after the last handle is gone; as it is, the next tick finds the lock empty
      // and the task ends.
      auto st = weak.lock();
      if (!st) break;
      DeleteExpiredOf(*st);
    }
    ticker.Stop();
  });
}

}  // namespace detail

Cache NewCacheWithJanitor(const base::Context& ctx, base::Duration default_expiration,
                          base::Duration cleanup_interval, ItemMap items) {
  auto s = std::make_shared<detail::State>();
  s->default_expiration = default_expiration == base::Duration::zero() ? kNoExpiration : default_expiration;
  // Filled without taking mu, which is allowed only because no other task can reach the state yet;
  // it must stay ahead of RunJanitor.
  s->items = std::move(items);
  // A zero or negative interval starts no task, so expired items then stay in memory until
  // DeleteExpired is called or they are deleted or overwritten.
  if (cleanup_interval > base::Duration::zero()) detail::RunJanitor(ctx, s, cleanup_interval);
  return Cache(std::move(s));
}

}  // namespace torvan::pkg::cache
