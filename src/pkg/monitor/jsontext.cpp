/*
 * Turns JSON values into text and client text into generic JSON values, with SeqLen as the UTF-8
 * check under both directions. Write starts WriteValue at depth 0; it recurses through the value
 * and appends to a single output string, passing texts and member names through Quote and
 * floating-point numbers through Float. ParseGeneric runs the other way: depth check, UTF-8
 * repair, parse, then integers to doubles.
 */
#include "pkg/monitor/jsontext.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace torvan::pkg::monitor::jsontext {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t SeqLen(std::string_view s, size_t i) {
  // Bytes are read as unsigned: where char is signed, 0xE2 would be negative and pass the ASCII
  // test below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads n - 1 bytes past i.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 gives 0x2, then 0x80, then 0x2028.
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0), values past the Unicode range (F4 90 80 80
  // gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = SeqLen(s, i);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a broken lead byte survives: E2
      // 41 becomes U+FFFD and "A".
      out += kReplacement;
      i++;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // Line and paragraph separators break script embedding; escape them.
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
}

void Float(std::string& out, double f) {
  if (!std::isfinite(f)) {  // not produced by a decoder; keep the text valid
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  // Zero is excluded by hand, since it is below 1e-6 and would otherwise be written with an
  // exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7"
    size_t n = s.size();
    // to_chars pads exponents to two digits. Only a padded negative one needs trimming: "1e-10"
    // has '1' in that place, and positive exponents start at 21.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

template <class J>
void WriteValue(std::string& out, const J& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; k++) out += indent;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: Float(out, v.template get<double>()); return;
    case nlohmann::json::value_t::string: Quote(out, v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
      // Empty containers return early, so indented output has no line break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Quote(out, it.key());
        out += indent.empty() ? ":" : ": ";
        WriteValue(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    default: out += "null"; return;  // binary and discarded values are never built here
  }
}

// Replaces integers in place, at every level. Beyond 2^53 this rounds: 9007199254740993 becomes
// 9007199254740992.
void ToDoubles(nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) ToDoubles(e);
  }
}

}  // namespace

std::string Write(const nlohmann::ordered_json& v, std::string_view indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

std::string Write(const nlohmann::json& v, std::string_view indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  return out;
}

// Each invalid byte becomes three bytes, so the result can outgrow the reserved size; valid text
// comes back unchanged.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = SeqLen(s, i);
    if (n == 0) {
      out += kReplacement;
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool ParseGeneric(std::string_view text, nlohmann::json* out) {
  // Bodies come from clients; converting and writing the value recurse per
  // level, so deeper nesting stays text.
  if (!base::JSONDepthWithin(text)) return false;
  std::string clean = ValidUTF8(text);
  nlohmann::json v = nlohmann::json::parse(clean, nullptr, /*allow_exceptions=*/false);
  // *out is assigned only after this last check, so on false it keeps the caller's value.
  if (v.is_discarded()) return false;
  ToDoubles(v);
  *out = std::move(v);
  return true;
}

}  // namespace torvan::pkg::monitor::jsontext
