// Route strings and the routing table.
//
// A route string names several destinations separated by ";", each optionally
// prefixed "events:", "events_store:", "queues:" or "route:" (a route key,
// expanded through the routing table); an unprefixed destination takes the
// kind of the message being routed:
//
//   Route r = Route::New();
//   r.Parse("a;events_store:s;route:orders.eu");
//   table.Parse(r);   // expands "orders.eu" through the table's entries
//
// A routing table is an ordered list of entries, each a regular expression
// (RE2 syntax, matched anywhere in the route key) and a route string template
// whose "{1}", "{2}", ... are filled from the dot-separated parts of the key.
// A RouteTable never changes once built; it is safe for concurrent use by many
// tasks. A Route belongs to its caller.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace torvan::pkg::routing {

namespace base = torvan::base;

// Kind names: the keys of Route::RoutesMap.
inline constexpr std::string_view kDefaultKind = "";
inline constexpr std::string_view kEventsKind = "events";
inline constexpr std::string_view kEventsStoreKind = "events_store";
inline constexpr std::string_view kQueuesKind = "queues";
inline constexpr std::string_view kRoutesKind = "routes";

// A filled template longer than this contributes nothing: placeholders filled
// from parts that themselves hold placeholders can otherwise double the text
// at every step, and route keys come from clients.
inline constexpr size_t kMaxFilledRouteLength = 64 << 10;

struct Route {
  // Kind name -> destinations, in the order first seen, without duplicates.
  std::map<std::string, std::vector<std::string>, std::less<>> RoutesMap;

  // A route with the five kinds, each with an empty list.
  static Route New();

  // Adds each ";"-separated segment's destination to its kind's list (kinds
  // missing from RoutesMap take nothing). Only adds; may be called again.
  Route& Parse(std::string_view route);
  // (kind, destination) of one segment; prefixes are case-sensitive and
  // nothing is trimmed.
  static std::pair<std::string_view, std::string_view> parseSegment(std::string_view segment);
  bool HasRoutes() const;
  // The first default destination, else the first of `kind`, else "".
  std::string Default(std::string_view kind) const;
};

struct RouteTableEntry {
  std::string Key;     // regular expression selecting route keys
  std::string Routes;  // route string template
  // Empty when the entry is usable; else "invalid routing table entry key,
  // cannot be empty", "invalid routing table entry key, regular expression
  // error: <compiler text>" or "invalid routing table entry routes data,
  // cannot be empty".
  base::Error Validate() const;
};

using EntryList = std::vector<RouteTableEntry>;

// Decodes the JSON form of a table: an array of objects with the members
// "Key" and "Routes" (names matched without regard to case, other members
// ignored). null or [] give an empty table; a null element is an entry with
// both members empty. Anything else is an error with the decoder's text.
base::Result<EntryList> DecodeTable(std::string_view json_text);
base::Result<EntryList> DecodeTableDocument(const nlohmann::json& doc);

class RouteTable {
 public:
  RouteTable();  // empty
  // Compiles every entry's Key once; a Key that does not compile matches
  // nothing.
  explicit RouteTable(EntryList entries);
  ~RouteTable();
  RouteTable(RouteTable&&) noexcept;
  RouteTable& operator=(RouteTable&&) noexcept;

  const EntryList& Entries() const { return routingTable_; }

  // Whether `pattern` compiles and matches anywhere in `text`.
  static bool matchRegex(std::string_view pattern, std::string_view text);
  // The template with "{i}" replaced by the i-th dot-separated part of the
  // route key, for i = 1..n in order over the whole current text (so a part
  // holding a higher placeholder is filled again). Other braces stay. Empty
  // when the text would exceed kMaxFilledRouteLength.
  static std::string processTemplate(std::string_view route_key, std::string_view tmpl);
  // The filled Routes of every entry whose Key matches, in table order.
  std::vector<std::string> getRoutes(std::string_view route_key) const;
  // Expands the route's route keys (those present when it starts, one level
  // deep) into it. Returns the route.
  Route& Parse(Route& route) const;

 private:
  struct KeySet;  // every compiling Key in one automaton, matched in one pass

  EntryList routingTable_;
  std::vector<std::unique_ptr<re2::RE2>> compiled_;  // null: does not compile
  std::unique_ptr<KeySet> set_;                      // null: match entry by entry
};

}  // namespace torvan::pkg::routing
