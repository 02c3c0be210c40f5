// The envelope, the request helpers, sizes and the CORS origin rule.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sync.h"
#include "base/text.h"
#include "connectors/rest/server.h"
#include "pkg/logging/logger.h"

namespace torvan::connectors::rest {

namespace {

using ojson = nlohmann::ordered_json;

// Built once, on first use. Host and runtime are not changed afterwards and are read without the
// lock; powered_by can be replaced while requests are served, so it needs mu.
struct HeaderValues {
  std::string host = config::GetHostname();
  std::string runtime = fmt::format("g++ {}, libstdc++ {}", __VERSION__, __GLIBCXX__);
  base::Mutex mu;  // powered_by is set by every NewServer
  std::string powered_by = "Torvan ";
};
HeaderValues& Values() {
  static HeaderValues v;
  return v;
}

// The writer escapes "<", ">" and "&" in strings, as HTML-safe JSON does.
std::string HTMLSafe(std::string s) {
  // Works on finished JSON text. These three characters can occur there only inside strings, so
  // the escapes keep the document valid and decode to the same text.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

// Whole-text match of an origin pattern in which "*" is any run and "?" one
// character, neither of them "/": a wildcard stands for part of a host name
// and never reaches past it ("https://*.apps.example" is not
// "https://evil.com/.apps.example").
bool Glob(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && ((p[pi] == '?' && s[si] != '/') || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos && s[mark] != '/') {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

void SetPoweredBy(std::string version) {
  auto& v = Values();
  std::lock_guard l(v.mu);
  v.powered_by = "Torvan " + version;
}
const std::string& RuntimeValue() { return Values().runtime; }

Response NewResponse(Context& c) {
  Response r;
  r.c_ = &c;
  auto& v = Values();
  c.res.Set("Broker", v.host);
  c.res.Set("X-Runtime", v.runtime);
  std::string powered;
  {
    // Copied under the lock, so the header is set from a stable value after the lock is released.
    std::lock_guard l(v.mu);
    powered = v.powered_by;
  }
  c.res.Set("X-Powered-By", std::move(powered));
  return r;
}

// Changes only the envelope; the HTTP status stays as it was unless SetHttpCode is called too.
Response& Response::SetError(const base::Error& err) {
  IsError = true;
  Message = err.Text();
  return *this;
}
Response& Response::SetErrorWithText(std::string text) {
  IsError = true;
  Message = std::move(text);
  return *this;
}
// The text is kept unchecked; Send parses it.
Response& Response::SetResponseBody(std::optional<std::string> json) {
  data_ = std::move(json);
  return *this;
}
Response& Response::SetHttpCode(int code) {
  httpCode_ = code;
  return *this;
}

base::Error Response::Send() {
  Data.clear();
  if (data_) {
    auto parsed = ojson::parse(*data_, nullptr, false);
    // A body that doesn't parse turns the answer into an error envelope with null data.
    if (parsed.is_discarded()) {
      IsError = true;
      Message = "json: error calling MarshalJSON: invalid JSON";
    } else {
      Data = parsed.dump();
      // An error set earlier keeps its message even when a body is present.
      if (!IsError) Message = "OK";
    }
  } else if (!IsError) {
    Message = "OK";
  }
  ojson doc = ojson::object();
  doc["is_error"] = IsError;
  doc["message"] = Message;
  doc["data"] = Data.empty() ? ojson(nullptr) : ojson::parse(Data);
  if (!c_) return base::Error::New("envelope without a request");
  c_->res.status = httpCode_;
  c_->res.Set("Content-Type", "application/json; charset=UTF-8");
  // Error texts may hold invalid UTF-8, on which dump would throw by default; the replace handler
  // substitutes those bytes instead.
  c_->res.body = HTMLSafe(doc.dump(1, '\t', false, ojson::error_handler_t::replace)) + "\n";
  c_->res.written = true;
  return {};
}

std::string Response::Marshal() const {
  ojson doc = ojson::object();
  doc["is_error"] = IsError;
  doc["message"] = Message;
  // Reads Data, not data_: a body given through SetResponseBody shows up only after Send has moved
  // it there.
  doc["data"] = Data.empty() ? ojson(nullptr) : ojson::parse(Data, nullptr, false);
  return HTMLSafe(doc.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

base::Error Response::Unmarshal(std::string_view json_text, std::string* data_out) const {
  auto j = ojson::parse(json_text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid character in the envelope");
  // Extracts only "data"; is_error and message are not examined. A missing field, or a document
  // that is no object, gives "null".
  if (data_out) *data_out = j.contains("data") ? j["data"].dump() : "null";
  return {};
}

base::Result<int64_t> ParseBodyLimit(std::string_view text) {
  auto bad = [&] { return base::Unexpected(base::Error::New(fmt::format("invalid body limit size \"{}\"", text))); };
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return bad();
  if (i < text.size() && text[i] == '.') {
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i + 1) return bad();
    i = j;
  }
  // Only digits and one optional fraction reach strtod, so signs and exponents are excluded. The
  // copy supplies the terminating null it needs.
  double n = std::strtod(std::string(text.substr(0, i)).c_str(), nullptr);
  std::string_view unit = text.substr(i);
  if (!unit.empty() && unit[0] == ' ') unit.remove_prefix(1);
  std::string u;
  for (char ch : unit) u += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The final B is optional: "K" and "KB" are both 1000, "Ki" and "KiB" both 1024. For "2MiB" the
  // rest is "MI", M is at index 1, and 2 * 1024^2 gives 2097152.
  if (!u.empty() && u.back() == 'B') u.pop_back();
  double mult = 1;
  if (!u.empty()) {
    static const std::string_view kUnits = "KMGTPE";
    size_t at = kUnits.find(u[0]);
    if (at == std::string_view::npos) return bad();
    double base = 1000;
    if (u.size() == 2 && u[1] == 'I') base = 1024;
    else if (u.size() != 1) return bad();
    mult = std::pow(base, static_cast<double>(at + 1));
  } else if (!unit.empty() && !(unit == "B" || unit == "b")) {
    return bad();
  }
  double v = n * mult;
  // Stops just below the int64_t maximum, because converting a larger double is undefined: "9E"
  // passes, "10E" is refused.
  if (v >= 9.2e18) return bad();
  return static_cast<int64_t>(v);
}

bool OriginAllowed(const std::vector<std::string>& allow, std::string_view origin, bool* wildcard) {
  if (wildcard) *wildcard = false;
  // Entries are tried in order, so wildcard is set only if "*" comes before an exact match.
  for (const auto& o : allow) {
    if (o == "*") {
      if (wildcard) *wildcard = true;
      return true;
    }
    if (o == origin) return true;
  }
  // Patterns apply only to origins with a scheme; one such as "null" needs an exact entry or "*".
  if (origin.find("://") == std::string_view::npos || origin.size() > 261) return false;
  for (const auto& o : allow)
    if ((o.find('*') != std::string::npos || o.find('?') != std::string::npos) && Glob(o, origin)) return true;
  return false;
}

}  // namespace torvan::connectors::rest
