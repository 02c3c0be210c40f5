// The layered configuration store: one file's values (keys matched without
// regard to case) under environment variables bound to keys, decoded into the
// record with lenient conversions of text to numbers, booleans and lists.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"

namespace torvan::config {

std::string LowerKey(std::string_view key);
// The variables bound so far: lower-case key -> variable name.
std::map<std::string, std::string> BoundVariables();

using GetEnvFn = std::function<const char*(const char*)>;

class Store {
 public:
  Store();
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  // The formats the store reads, in the order the directory search tries them
  // ("hcl" and "tfvars" are known names without a reader).
  static const std::vector<std::string>& SearchExtensions();
  static bool HasReader(std::string_view format);

  // Replaces the file layer with `text` read in `format`.
  Error ReadText(std::string_view text, std::string_view format);
  bool HasFile() const;
  // One warning for each key of the file layer that is no configuration key
  // nor section, naming the nearest known one.
  std::vector<std::string> UnknownKeys() const;

  // Decodes the layers into `c`: a set, non-empty variable bound to a key
  // wins over the file; keys found in neither keep the record's value.
  // With `use_env` false only the file layer applies.
  Error Decode(Config& c, const GetEnvFn& getenv, bool use_env = true) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvan::config
