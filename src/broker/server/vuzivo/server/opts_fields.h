// The fields of Options in declared order, with the configuration key that
// sets each one and its JSON name, for code that walks the record (monitoring
// pages, configuration reload) instead of listing fields by hand.
#pragma once

#include <string_view>
#include <vector>

namespace torvan::broker::server::vuzivo::server {

struct OptionField {
  std::string_view name;       // field name; the reload names a changed field by it in lower case
  std::string_view configKey;  // top-level key that sets it (empty: none; "*" below: a block)
  std::string_view jsonName;   // empty: never rendered
  bool omitEmpty = false;      // left out of JSON when it holds its zero value
  bool exported = true;        // false for internal fields (never rendered nor compared)
};

// Every field of Options, in declared order.
const std::vector<OptionField>& OptionsFields();

}  // namespace torvan::broker::server::vuzivo::server
