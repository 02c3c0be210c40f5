// Bodies, tags and queue messages between the dashboard's records and the
// wire messages.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "services/api/actions/client.h"

namespace torvan::services::api::actions {

namespace {

using Json = rec::Json;

// Numbers were read as 64-bit floating-point values: they are written back
// from those values, shortest first, in exponent form only below 1e-6 and
// from 1e21 on, with the exponent's leading zero dropped ("1e-7").
void WriteNumber(double d, std::string& out) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as d, then laid out.
  char buf[64];
  // Without a precision argument `to_chars` yields the fewest digits that still read back as the
  // same value. 123.45 gives "1.2345e+02", from which the digits "12345" and the exponent 2 are
  // taken; 64 bytes are ample for this form.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // d.ddde±x, the exponent without a leading zero.
    std::string t = digits.substr(0, 1);
    // The point is written only when digits follow the first one, so 1e21 becomes "1e+21" and not
    // "1.e+21".
    if (digits.size() > 1) t += "." + digits.substr(1);
    out += (neg ? "-" : "") + t + "e" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  std::string t;
  // For 123.45 the exponent 2 gives 3 digits before the point, hence "123" + "." + "45".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    // For 0.000001 the exponent is -6 and `point` is -5, so five zeros go between "0." and the
    // digit 1.
    t = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The digits run out before the point: 17 digits with `point` 21 get four zeros appended, as
    // in 123456789012345680000.
    t = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    t = digits.substr(0, point) + "." + digits.substr(point);
  }
  if (a == 0) t = "0";
  // The sign is dropped for zero, so -0.0 is written as "0".
  out += (neg && a != 0 ? "-" : "") + t;
}

// Appends to `out` and calls itself for nested values, so its stack use grows with the depth of
// `v`.
void Write(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // the object's keys are kept sorted
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a `Json` gives it quotes and escapes. The `replace` handler turns
        // invalid UTF-8 into U+FFFD, where the default handler would throw.
        out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        Write(it.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ',';
        Write(v[i], out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers take the way through `double` too, so those beyond 2^53 can lose their last
      // digits: 123456789012345678901 is written as 123456789012345680000.
      WriteNumber(v.get<double>(), out);
      return;
    case Json::value_t::binary: {
      // Bytes inside a structure are written as the dashboard would send
      // them: as text.
      const auto& b = v.get_binary();
      out += Json(std::string(b.begin(), b.end())).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    }
    default:
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Integral numbers become integers again, so that a 5 reads back as 5 and
// not as 5.0; the rest stay floating-point values.
Json Normalize(Json v) {
  if (v.is_number()) {
    double d = v.get<double>();
    // The bound is 2^53. Below it a `double` holds each integer exactly and the cast to `int64_t`
    // cannot overflow; larger values stay floating-point.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) return Json(static_cast<int64_t>(d));
    return Json(d);
  }
  if (v.is_object() || v.is_array())
    for (auto& e : v) e = Normalize(std::move(e));
  return v;
}

// Invalid UTF-8 sequences become U+FFFD, so that the text can be written
// as JSON.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length: 110xxxxx means 2, 1110xxxx 3, 11110xxx 4. A stray
    // continuation byte such as 0x80 gets 0 and counts as invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length check must come before the loop that reads `s[i + k]`, or a sequence cut off at
    // the end would be read past the text.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // Well-formed bytes can still be invalid: overlong forms (C0 80 decodes to 0, which needs
      // one byte), values above U+10FFFF, and the surrogates U+D800 to U+DFFF.
      ok = !((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
             (cp >= 0xD800 && cp <= 0xDFFF));
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a broken lead byte survives, and
      // "\xff\xfe" yields two replacement characters.
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The three number types share one name because numbers are treated as 64-bit floating-point
// values here; the names end up in the "unsupported data type" error.
const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::null:
      return "nil";
    default:
      return v.type_name();
  }
}

base::Error ParseIntText(std::string_view s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ec == std::errc::result_out_of_range)
    return base::Error::New(fmt::format("parsing {}: value out of range", base::Quote(s)));
  // `from_chars` stops at the first character that does not fit, so "12x" would pass as 12 without
  // the check that it reached the end. It also takes neither leading spaces nor a plus sign.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty())
    return base::Error::New(fmt::format("parsing {}: invalid syntax", base::Quote(s)));
  return {};
}

}  // namespace

// Strings and binary values pass through as their raw bytes, without quotes or escapes; only
// arrays and objects are serialized. A bare number, boolean or null is an error.
base::Result<std::string> detectAndConvertToBytesArray(const Json& body) {
  switch (body.type()) {
    case Json::value_t::string:
      return body.get<std::string>();
    case Json::value_t::binary: {
      const auto& b = body.get_binary();
      return std::string(b.begin(), b.end());
    }
    case Json::value_t::array:
    case Json::value_t::object: {
      std::string out;
      Write(body, out);
      return out;
    }
    default:
      return base::Unexpected(base::Error::New(fmt::format("unsupported data type: {}", TypeName(body))));
  }
}

Json detectAndConvertToAny(std::string_view bytes) {
  // Any client may have sent the body: text nested deeper than an action may
  // be is shown as text, never built into a value.
  Json j = base::JSONDepthWithin(bytes, rec::kMaxDepth) ? Json::parse(bytes, nullptr, false) : Json(Json::value_t::discarded);
  // Text that is not JSON, or is nested too deeply, is discarded here and falls through to the
  // last return as plain text.
  if (!j.is_discarded()) {
    if (j.is_null()) return nullptr;
    if (j.is_object()) return Normalize(std::move(j));
    if (j.is_array()) {
      // An array becomes a value only if its elements are all objects or nulls: "[1,2,3]" stays
      // text, while "[]" passes as an array.
      bool objects = true;
      for (const auto& e : j) objects = objects && (e.is_object() || e.is_null());
      if (objects) return Normalize(std::move(j));
    }
  }
  // JSON scalars end here as well, so 42 is returned as the string "42" and a quoted string keeps
  // its quotes.
  return ValidUTF8(bytes);
}

std::string TagsText(const pb::Map<std::string, std::string>& tags) {
  if (tags.empty()) return {};
  Json j = Json::object();
  // Cleaning comes first because the plain `dump` below throws on invalid UTF-8. Keys that become
  // equal through the replacement collapse into one, the last value winning.
  for (const auto& [k, v] : tags) j[ValidUTF8(k)] = ValidUTF8(v);
  return j.dump();
}

rec::ReceiveQueueMessageResponse ConvertQueueMessage(const pb::QueueMessage& m) {
  rec::ReceiveQueueMessageResponse r;
  r.SetMessageId(m.MessageID).SetBody(detectAndConvertToAny(m.Body)).SetMetadata(m.Metadata).SetClientId(m.ClientID);
  // Attributes are optional; without them these setters are not called and the record keeps its
  // defaults.
  if (m.Attributes) {
    const auto& a = *m.Attributes;
    r.SetDelayedTo(a.DelayedTo)
        .SetExpirationAt(a.ExpirationAt)
        .SetTimestamp(a.Timestamp)
        .SetReceivedCount(a.ReceiveCount)
        .SetReRoutedFrom(a.ReRoutedFromQueue)
        .SetSequence(static_cast<int64_t>(a.Sequence));
  }
  r.SetTags(TagsText(m.Tags));
  return r;
}

base::Error ParseStartPosition(std::string_view type, std::string_view value, pb::Subscribe& into) {
  using T = pb::Subscribe_EventsStoreType;
  static const base::Error invalid = base::Error::New("invalid subscription type, valid values are 1,2,3,4,5,6");
  // The length check keeps "12" from being taken for "1", and makes `type[0]` valid to read.
  if (type.size() != 1) return invalid;
  // Types 1 to 3 ignore `value` and rely on this 0. After a failed parse the position value is
  // also 0, while the type in `into` is left as it was.
  into.EventsStoreTypeValue = 0;
  switch (type[0]) {
    case '1':
      into.EventsStoreTypeData = T::StartNewOnly;
      return {};
    case '2':
      into.EventsStoreTypeData = T::StartFromFirst;
      return {};
    case '3':
      into.EventsStoreTypeData = T::StartFromLast;
      return {};
    case '4': {
      int64_t v = 0;
      // The number goes into a local first, so `into` receives a type and value only once parsing
      // has succeeded.
      if (base::Error err = ParseIntText(value, v))
        return base::Error::New(fmt::format("error parsing sequence value, error: {}", err.Text()));
      into.EventsStoreTypeData = T::StartAtSequence;
      into.EventsStoreTypeValue = v;
      return {};
    }
    case '5': {
      auto t = base::ParseRFC3339(value);
      if (!t) return base::Error::New(fmt::format("error parsing time value, error: {}", t.error().Text()));
      into.EventsStoreTypeData = T::StartAtTime;
      // The time is stored as nanoseconds since the Unix epoch: 2024-01-02T03:04:05Z is 1704164645
      // seconds, stored as 1704164645000000000.
      into.EventsStoreTypeValue = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
      return {};
    }
    case '6': {
      int64_t v = 0;
      if (base::Error err = ParseIntText(value, v))
        return base::Error::New(fmt::format("error parsing duration value, error: {}", err.Text()));
      into.EventsStoreTypeData = T::StartAtTimeDelta;
      // The number is passed on as given, without converting a unit: "30" is stored as 30.
      into.EventsStoreTypeValue = v;
      return {};
    }
    default:
      return invalid;
  }
}

}  // namespace torvan::services::api::actions
