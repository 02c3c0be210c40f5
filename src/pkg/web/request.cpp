// The request and reply helpers, the server's own HTTP errors and the
// WebSocket handshake check.
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "pkg/web/web.h"

namespace torvan::pkg::web {

namespace {

// The cause wrapped by every error HTTPError builds, shared beneath their differing messages.
const base::Error ErrHTTPMark = base::Error::New("http error");

bool IEq(std::string_view a, std::string_view b) { return base::EqualFold(a, b); }

}  // namespace

// Decodes in one pass, so decoded output is not decoded again: "%2541" gives "%41". A '%' without
// two hex digits after it stays as it is, as in "50%" or "%zz".
std::string UrlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      // Lands on the second digit; the loop's own step then moves past it.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first match wins, whatever its case. An absent header and an empty one both give "";
// HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return "";
}
bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return true;
  return false;
}

namespace {

// The decoded value of the first parameter `name`; false when absent.
bool FindQuery(std::string_view q, std::string_view name, std::string* value) {
  // Splits on the raw '&' and '=' before decoding, so an encoded "%26" or "%3D" stays inside its
  // value.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    // With no '=', eq is npos and the whole part is the name: "flag" matches with an empty value.
    if (UrlDecode(part.substr(0, eq)) == name) {
      // HasQuery passes null since it needs only the result. Only the first '=' splits, so "a=b=c"
      // gives "b=c".
      if (value) *value = eq == std::string_view::npos ? "" : UrlDecode(part.substr(eq + 1));
      return true;
    }
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string v;
  FindQuery(query, name, &v);
  return v;
}
bool Request::HasQuery(std::string_view name) const { return FindQuery(query, name, nullptr); }

void Reply::Set(std::string_view name, std::string value) {
  // Drops every header of that name first, so one remains; Add keeps the earlier ones, for names
  // that repeat.
  std::erase_if(headers, [&](const auto& h) { return IEq(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}
void Reply::Add(std::string_view name, std::string value) { headers.emplace_back(std::string(name), std::move(value)); }
std::string Reply::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEq(k, name)) return v;
  return "";
}

std::string StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return fmt::format("Status {}", code);
  }
}

// Also records the code in the context, beside the returned error. With 404 and no message, the
// text is "code=404, message=Not Found".
base::Error HTTPError(Context& c, int code, std::string message) {
  if (message.empty()) message = StatusText(code);
  c.http_error = code;
  return base::Error::WithCause(fmt::format("code={}, message={}", code, message), ErrHTTPMark);
}

// Compares whole list items without regard to case: "keep-alive, Upgrade" holds "upgrade", but
// "upgrades" does not.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (base::EqualFold(t, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// An empty error means the request may upgrade, so a true result is a refusal. The first failed
// check picks the message.
base::Error CheckHandshake(const Request& req) {
  if (!HasToken(req.Header("Connection"), "upgrade"))
    return base::Error::New("websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header");
  if (!HasToken(req.Header("Upgrade"), "websocket"))
    return base::Error::New("websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header");
  if (req.method != "GET") return base::Error::New("websocket: not a websocket handshake: request method is not GET");
  if (!HasToken(req.Header("Sec-WebSocket-Version"), "13"))
    return base::Error::New("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (req.Header("Sec-WebSocket-Key").empty())
    return base::Error::New("websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  return {};
}

}  // namespace torvan::pkg::web
