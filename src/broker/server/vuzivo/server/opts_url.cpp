/*
 * Splits a URL into its parts and joins them again. ParseURL cuts off the fragment, scheme, query
 * and authority in that order and takes what is left as the path. User name, password, host and
 * path are percent-decoded only after the cuts, so an encoded delimiter cannot move a boundary.
 * Host keeps its port and brackets; Hostname and PortStr separate them on each call. Failures come
 * back as error values.
 */
#include "broker/server/vuzivo/server/opts_url.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace torvan::broker::server::vuzivo::server {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, which unescape uses as its validity test.
int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Two hex digits must follow the percent sign: "%41" gives 4 * 16 + 1 = 65, the letter A,
      // while "%4" at the end of the text is an error. The message quotes at most three
      // characters.
      if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Unexpected(base::Errorf("invalid URL escape \"{}\"", bad));
      }
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An empty port passes, so "h:" is accepted; the size of the number is not looked at.
bool validPort(std::string_view p) {
  for (char c : p)
    if (!isDigit(c)) return false;
  return true;
}

bool validHostChar(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // refused as control characters.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x21 || u == 0x7F) return false;
  switch (c) {
    case '/': case '?': case '#': case '@': case '\\': case '"': case '<': case '>': case '^': case '`':
    case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

// Sets out only on success; an empty Error means the host was accepted.
base::Error parseHost(std::string_view host, std::string& out) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:4222" closes at
    // index 4 and leaves ":4222" to check.
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !validPort(rest.substr(1)))
        return base::Errorf("invalid port \"{}\" after host", rest);
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !validPort(host.substr(colon + 1)))
      return base::Errorf("invalid port \"{}\" after host", host.substr(colon));
  }
  for (char c : host)
    if (!validHostChar(c) && c != '%') return base::Errorf("invalid character \"{}\" in host name", std::string(1, c));
  auto h = unescape(host);
  if (!h) return h.error();
  out = std::move(*h);
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // For "[::1]:4222" close is 4, so three characters are taken from index 1: "::1".
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string URL::PortStr() const {
  std::string_view h = Host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    // A last colon inside the brackets is part of the address, so "[::1]" has no port.
    if (close == std::string_view::npos || colon < close) return "";
  }
  return std::string(h.substr(colon + 1));
}

// User information is written percent-encoded, so a name or password that
// holds "@", ":" or "/" reads back as it was.
static std::string escapeUserinfo(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes are valid arguments for isalnum and give table indexes from 0 to 15: "@" is
  // 0x40 and becomes "%40". A literal "%" is encoded too, so unescape restores it.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// With redact set, the password becomes a fixed text that does not show its length; the user name
// stays readable.
static std::string render(const URL& u, bool redact) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (!u.Scheme.empty() || !u.Host.empty() || u.HasUser) {
      out += "//";
      if (u.HasUser) {
        out += escapeUserinfo(u.Username);
        if (u.HasPassword) out += ":" + (redact ? std::string("xxxxx") : escapeUserinfo(u.Password));
        out += "@";
      }
      out += u.Host;
    }
    // Keeps a relative path from running into the host name: host "h" and path "a" give "h/a".
    if (!u.Path.empty() && u.Path[0] != '/' && !u.Host.empty()) out += "/";
    out += u.Path;
  }
  if (!u.RawQuery.empty()) out += "?" + u.RawQuery;
  if (!u.Fragment.empty()) out += "#" + u.Fragment;
  return out;
}

std::string URL::String() const { return render(*this, false); }
std::string URL::Redacted() const { return render(*this, true); }

base::Result<URL> ParseURL(std::string_view text) {
  URL u;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return base::Unexpected(base::Error::New("net/url: invalid control character in URL"));
  std::string_view rest = text;
  // The fragment goes first, so a "?", ":" or "/" inside it is not taken for a delimiter.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (rest.empty()) return u;
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return base::Unexpected(base::Error::New("missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.Scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    // Reached after a colon or the first character a scheme cannot hold, so the loop does not go
    // on with the shortened rest.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme without a following slash makes the remainder opaque: "localhost:4222" yields scheme
  // "localhost", opaque "4222" and no host.
  if (!rest.empty() && rest[0] != '/' && !u.Scheme.empty()) {
    u.Opaque = std::string(rest);
    return u;
  }
  if (u.Scheme.empty()) {
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return base::Unexpected(base::Error::New("first path segment in URL cannot contain colon"));
  }
  // Without a scheme, three slashes start a path; with one, they mean an empty authority.
  if (rest.size() >= 2 && rest.substr(0, 2) == "//" && (!u.Scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    if (slash != std::string_view::npos) {
      rest = auth.substr(slash);
      auth = auth.substr(0, slash);
    } else {
      rest = {};
    }
    // The last "@" ends the user information but the first ":" ends the name, so "u:a:b@c@h" gives
    // user "u", password "a:b@c" and host "h".
    size_t at = auth.rfind('@');
    std::string_view host = auth;
    if (at != std::string_view::npos) {
      std::string_view userinfo = auth.substr(0, at);
      host = auth.substr(at + 1);
      u.HasUser = true;
      size_t colon = userinfo.find(':');
      // Without a colon the count is npos, and substr takes the whole text as the name.
      auto user = unescape(userinfo.substr(0, colon));
      if (!user) return base::Unexpected(user.error());
      u.Username = *user;
      if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1));
        if (!pass) return base::Unexpected(pass.error());
        u.Password = *pass;
        // Recorded apart from the text, so that "u:@h", with its empty password, keeps its colon
        // when written back.
        u.HasPassword = true;
      }
    }
    if (auto err = parseHost(host, u.Host)) return base::Unexpected(err);
  }
  auto path = unescape(rest);
  if (!path) return base::Unexpected(path.error());
  u.Path = *path;
  return u;
}

}  // namespace torvan::broker::server::vuzivo::server
