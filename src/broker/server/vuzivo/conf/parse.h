// Parser of the message server's configuration language: builds the value
// tree of one file, resolving variables (enclosing blocks first, then the
// environment) and includes. In pedantic mode every value stored in a map or a
// list is a Token that also carries its item (line and position), the file it
// came from and whether a variable reference used it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "broker/server/vuzivo/conf/lex.h"

namespace torvan::broker::server::vuzivo::conf {

class Value;
class Map;
struct Token;
using Array = std::vector<Value>;

enum class Kind { Nil, String, Bool, Integer, Float, DateTime, Array, Map, Token };

// One value of the tree. Lists, maps and tokens are shared on copy.
class Value {
 public:
  using Rep = std::variant<std::monostate, std::string, bool, int64_t, double, base::WallTime,
                           std::shared_ptr<Array>, std::shared_ptr<Map>, std::shared_ptr<Token>>;

  Value() = default;
  Value(std::string s) : rep_(std::move(s)) {}
  Value(const char* s) : rep_(std::string(s)) {}
  Value(bool b) : rep_(b) {}
  Value(int64_t i) : rep_(i) {}
  Value(int i) : rep_(static_cast<int64_t>(i)) {}
  Value(double d) : rep_(d) {}
  Value(base::WallTime t) : rep_(t) {}
  Value(std::shared_ptr<Array> a) : rep_(std::move(a)) {}
  Value(std::shared_ptr<Map> m) : rep_(std::move(m)) {}
  Value(std::shared_ptr<Token> t) : rep_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool isNil() const { return kind() == Kind::Nil; }
  bool isString() const { return kind() == Kind::String; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Integer; }
  bool isFloat() const { return kind() == Kind::Float; }
  bool isDateTime() const { return kind() == Kind::DateTime; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isToken() const { return kind() == Kind::Token; }

  // Accessors; call only after checking the kind.
  const std::string& str() const { return std::get<std::string>(rep_); }
  bool boolean() const { return std::get<bool>(rep_); }
  int64_t integer() const { return std::get<int64_t>(rep_); }
  double flt() const { return std::get<double>(rep_); }
  base::WallTime time() const { return std::get<base::WallTime>(rep_); }
  const std::shared_ptr<Array>& array() const { return std::get<std::shared_ptr<Array>>(rep_); }
  const std::shared_ptr<Map>& map() const { return std::get<std::shared_ptr<Map>>(rep_); }
  const std::shared_ptr<Token>& token() const { return std::get<std::shared_ptr<Token>>(rep_); }

  // The plain value: a token's value, anything else itself.
  const Value& plain() const;

  const Rep& rep() const { return rep_; }

 private:
  Rep rep_;
};

// Name of a value kind, as messages print it ("%T").
std::string_view kindName(Kind k);

// Map from key text to value. A later value for a key replaces the earlier
// one in place; iteration follows the order in which keys were first set.
class Map {
 public:
  void set(const std::string& key, Value v);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// A value with where it came from (pedantic mode).
struct Token {
  conf::item item;
  conf::Value value;
  bool usedVariable = false;
  std::string sourceFile;

  const conf::Value& Value() const { return value; }
  int Line() const { return item.line; }
  int Position() const { return item.pos; }
  const std::string& SourceFile() const { return sourceFile; }
  bool IsUsedVariable() const { return usedVariable; }
};

using MapPtr = std::shared_ptr<Map>;

// Parses a text in plain mode (values without tokens); includes are resolved
// against the working directory.
base::Result<MapPtr> Parse(std::string_view data);

// Reads and parses a file in plain mode. A read failure gives
// "error opening config file: %v".
base::Result<MapPtr> ParseFile(const std::string& path);

// Reads and parses a file in pedantic mode. A read failure is returned as the
// system reports it.
base::Result<MapPtr> ParseFileWithChecks(const std::string& path);

// Pedantic parse of a text as if read from `path` (includes relative to it).
base::Result<MapPtr> ParseWithChecks(std::string_view data, const std::string& path);

// The directory part of a path, cleaned: where includes are looked up.
std::string dirOf(std::string_view p);

}  // namespace torvan::broker::server::vuzivo::conf
