// JSON text as the live monitor writes it: members in the value's own order,
// texts with "<", ">" and "&" as \u escapes and invalid UTF-8 replaced by
// U+FFFD, floating-point numbers in their shortest exact form (plain below
// 1e21 and from 1e-6 up, else with an exponent), integers as integers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace torvan::pkg::monitor::jsontext {

// Compact when `indent` is empty; otherwise one `indent` per level.
std::string Write(const nlohmann::ordered_json& v, std::string_view indent = {});
std::string Write(const nlohmann::json& v, std::string_view indent = {});

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Whole-value parse, null on failure; object members sorted by name and
// every number held as a double (as a decoder into generic values does).
// Invalid UTF-8 inside the text is replaced first. Text nested deeper than
// base::kMaxJSONDepth is not parsed (false).
bool ParseGeneric(std::string_view text, nlohmann::json* out);

}  // namespace torvan::pkg::monitor::jsontext
