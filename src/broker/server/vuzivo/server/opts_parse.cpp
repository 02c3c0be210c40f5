/*
 * Turns a parsed configuration file into an Options record. processConfigFile reads the system
 * account first, then hands each top-level key to processConfigFileLine, which stores simple
 * values itself and passes blocks such as cluster, accounts or tls to a reader of their own.
 * Readers add to the file's error and warning lists through rd, which also remembers the last
 * token, so that a value of the wrong kind, thrown as kindFailure, is recorded with its place and
 * ends just the nearest guarded reader. Accounts take two passes, because exports and imports may
 * name accounts that appear later in the block.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/opts_parse.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/leafnode.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/opts_hooks.h"
#include "broker/server/vuzivo/server/sublist.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;

namespace {

// Process-wide switch that processConfigFileLine reads for an unknown top-level key. Unknown keys
// inside blocks go through rd::unknown and are reported whatever its value.
std::atomic<bool> noErrOnUnknownFields{false};

base::Mutex hooksMu;
// The default hooks are built at the first call and not during static initialization, so
// AccountConfigHooks does not depend on the order in which source files set up their globals. Both
// callers, SetConfigHooks and GetConfigHooks, hold hooksMu around the call.
ConfigHooks& hooksRef() {
  static ConfigHooks h = AccountConfigHooks();
  return h;
}

// ---------------------------------------------------------------------------
// Reading values

// A value of the wrong kind met inside a reader. It unwinds to the reader's
// guard, which records it at the last token read; it never leaves this file.
struct kindFailure {
  // The reason without a place; the guard that catches the failure adds the token from rd::lt.
  std::string text;
};

// Because this does not return, the readers below can go straight on to the typed accessor after
// their test. The text names both kinds, for instance "expected a value of kind int64" followed by
// the kind that was found.
[[noreturn]] void wrongKind(const conf::Value& v, std::string_view want) {
  throw kindFailure{fmt::format("expected a value of kind {}, got {}", want, conf::kindName(v.kind()))};
}

// Callers unwrap a value with rd::unwrap before they pass it to one of these readers, which makes
// rd::lt point at that value by the time a failure is thrown. A returned reference leads into the
// configuration tree and must not outlive it.
const std::string& asString(const conf::Value& v) {
  if (!v.isString()) wrongKind(v, "string");
  return v.str();
}
int64_t asInt(const conf::Value& v) {
  if (!v.isInt()) wrongKind(v, "int64");
  return v.integer();
}
bool asBool(const conf::Value& v) {
  if (!v.isBool()) wrongKind(v, "bool");
  return v.boolean();
}
const conf::Map& asMap(const conf::Value& v) {
  if (!v.isMap()) wrongKind(v, "map");
  return *v.map();
}
const conf::Array& asArray(const conf::Value& v) {
  if (!v.isArray()) wrongKind(v, "array");
  return *v.array();
}
// An integer that must fit the field's `int`.
int asIntField(const conf::Value& v) {
  // Integers in the file have 64 bits. A port of 3000000000 is a valid int64 but lies above
  // INT_MAX (2147483647), so it is refused here instead of being changed silently by the cast.
  int64_t n = asInt(v);
  if (n < INT_MIN || n > INT_MAX) throw kindFailure{fmt::format("value {} is out of range", n)};
  return static_cast<int>(n);
}

std::string lower(std::string_view s) { return base::ToLower(s); }

std::string typeName(const conf::Value& v) { return std::string(conf::kindName(v.kind())); }

// "%v" of a value.
std::string valueText(const conf::Value& in) {
  // Used to show a rejected value in an error text. Lists and maps are rendered by recursion with
  // one space between items: an array of 1 and 2 gives "[1 2]", and a map with a set to 1 gives
  // "map[a:1]".
  const conf::Value& v = in.plain();
  switch (v.kind()) {
    case conf::Kind::Nil: return "<nil>";
    case conf::Kind::String: return v.str();
    case conf::Kind::Bool: return v.boolean() ? "true" : "false";
    case conf::Kind::Integer: return std::to_string(v.integer());
    case conf::Kind::Float: return fmt::format("{}", v.flt());
    case conf::Kind::DateTime: return base::FormatRFC3339Nano(v.time());
    case conf::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *v.array()) {
        if (!first) out += " ";
        first = false;
        out += valueText(e);
      }
      return out + "]";
    }
    case conf::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : *v.map()) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + valueText(e);
      }
      return out + "]";
    }
    case conf::Kind::Token: return valueText(v.token()->value);
  }
  return "";
}

// Reading state of one reader: the last token read and the file's lists.
struct rd {
  // References to the lists of the file or of the calling reader, so whatever is recorded here is
  // visible to the caller at once and the lists must outlive the rd.
  errorList& errors;
  errorList& warnings;
  // Null until unwrap meets the first token, unless the creator presets it as parseURLs and
  // parseServiceLatency do.
  tokenPtr lt;

  // A nested reader builds its own rd over the same two lists. The errors then land in one place
  // and in the order found, while the nested reader's last token does not overwrite that of the
  // outer one.
  rd(errorList& e, errorList& w) : errors(e), warnings(w) {}

  // The token of a value (remembered as the last one read) and its plain value.
  std::pair<tokenPtr, const conf::Value*> unwrap(const conf::Value& v) {
    // A value without a token leaves lt unchanged and returns a null token: an error recorded with
    // that token has no place, while a wrong-kind failure still points at the token read before.
    // The returned pointer leads into the token or into the caller's value, so it is valid as long
    // as that one lives.
    if (v.isToken()) {
      lt = v.token();
      return {lt, &lt->value};
    }
    return {nullptr, &v};
  }
  void err(const tokenPtr& tk, std::string reason) { errors.push_back(std::make_shared<configErr>(tk, std::move(reason))); }
  // Null means success for the readers that return a configErrPtr, so their result can be passed
  // in directly, as processConfigFileLine does with parseCluster.
  void add(configErrPtr e) {
    if (e) errors.push_back(std::move(e));
  }
  // A key may exist to define a variable that another value refers to. Such a key is no mistake
  // although no reader knows it, so it is passed over; without this test each variable definition
  // would be reported as an unknown field.
  void unknown(const tokenPtr& tk, const std::string& field) {
    if (tk && tk->IsUsedVariable()) return;
    errors.push_back(std::make_shared<unknownConfigFieldErr>(tk, field));
  }
  void warn(const tokenPtr& tk, const std::string& field, std::string reason) {
    warnings.push_back(std::make_shared<configWarningErr>(tk, field, std::move(reason)));
  }
  // Without a token there is no file position to show, so the text says so itself. guardError
  // words that case differently and leaves the prefix out.
  configErrPtr failure(const kindFailure& f) const {
    if (lt) return std::make_shared<configErr>(lt, f.text);
    return std::make_shared<configErr>(nullptr, "encountered panic without a token " + f.text);
  }
};

configErrPtr cerr(const tokenPtr& tk, std::string reason) { return std::make_shared<configErr>(tk, std::move(reason)); }

// Runs a reader body; a wrong-kind failure is recorded in the error list.
// Returns false when the body was cut short.
template <typename F>
bool guardList(rd& r, F&& body) {
  // The failure stops at the innermost guard. A wrong kind inside one nested block therefore ends
  // that block's reader, and the calling reader goes on with its next key. Values the body stored
  // before the throw stay stored, so readers that must be all-or-nothing fill a local and assign
  // it as their last step.
  try {
    body();
    return true;
  } catch (const kindFailure& f) {
    r.errors.push_back(r.failure(f));
    return false;
  }
}

// The same, giving the failure back as the reader's single error.
template <typename F>
configErrPtr guardError(rd& r, F&& body) {
  // For readers that report a single error through their return value, such as parseTLS. Nothing
  // is added to r's lists here; the caller decides where the returned error goes.
  try {
    return body();
  } catch (const kindFailure& f) {
    if (r.lt) return std::make_shared<configErr>(r.lt, f.text);
    return std::make_shared<configErr>(nullptr, f.text);
  }
}

// ---------------------------------------------------------------------------
// Shared value readers

struct hostPort {
  // Stays empty when the listen value is a bare port number.
  std::string host;
  int port = 0;
};

// Splits at the last colon, or after the closing bracket when the text starts with one. "[a:b]:80"
// gives host "a:b" and port "80", whereas "a:b:80" is refused because the part before the last
// colon still holds a colon. The port is not checked for being a number, and "a:" passes with an
// empty port; parseListen rejects that through atoi.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("address {}: {}", s, why));
  };
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 == s.size()) return bad("missing port in address");
    if (s[close + 1] != ':') return bad("missing port in address");
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    port = s.substr(colon + 1);
  }
  // Brackets have a meaning at the start of the address and nowhere else, so one left over in
  // either part marks a malformed text such as "a]:80".
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return bad("unexpected bracket in address");
  return std::make_pair(std::string(host), std::string(port));
}

// std::from_chars does not accept a leading plus sign, hence its removal. The whole text must be
// used up, so "80x" fails, and a value outside the int range fails as well. On failure out keeps
// its old value.
bool atoi(std::string_view s, int& out) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || (d.size() > 1 && d[0] == '-' && d.size() == 1)) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  if (ec != std::errc() || p != d.data() + d.size() || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// An integer is a port alone: 4222 gives an empty host and port 4222. A string needs both parts,
// so "h:4222" gives host "h" and port 4222, while "4222" in quotes fails for want of a colon. The
// detailed reason from splitHostPort is replaced by one general text.
base::Result<hostPort> parseListen(const conf::Value& v) {
  hostPort hp;
  if (v.isInt()) {
    if (v.integer() < INT_MIN || v.integer() > INT_MAX)
      return base::Unexpected(base::Errorf("could not parse port {}", base::Quote(std::to_string(v.integer()))));
    // The range was tested just above, so this cast keeps the value. The port range of the network
    // protocol is not checked here.
    hp.port = static_cast<int>(v.integer());
    return hp;
  }
  if (v.isString()) {
    auto sp = splitHostPort(v.str());
    if (!sp) return base::Unexpected(base::Errorf("could not parse address string {}", base::Quote(v.str())));
    if (!atoi(sp->second, hp.port)) return base::Unexpected(base::Errorf("could not parse port {}", base::Quote(sp->second)));
    hp.host = sp->first;
    return hp;
  }
  return hp;
}

// A string such as "2m" goes through the duration parser; a bare integer counts seconds, so 120
// gives the same two minutes along with a warning. A text that cannot be parsed is recorded and
// yields zero, which the caller stores.
base::Duration parseDuration(rd& r, const std::string& field, const tokenPtr& tk, const conf::Value& v) {
  if (v.isString()) {
    auto d = base::ParseDuration(v.str());
    if (!d) {
      r.err(tk, fmt::format("error parsing {}: {}", field, d.error().Text()));
      return base::Duration::zero();
    }
    return *d;
  }
  // Recorded before the kind is known, so a value that is neither string nor integer leaves this
  // warning and then the wrong-kind error from asInt.
  r.warn(tk, field, field + " should be converted to a duration");
  int64_t secs = asInt(v);
  // Durations count nanoseconds in 64 bits: about 292 years either way.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000;
  // The limit is 9223372036 seconds. Multiplying a larger count by 1000000000 would overflow the
  // signed 64-bit nanosecond count, so the test has to come before the conversion.
  if (secs > kMaxSecs || secs < -kMaxSecs) {
    r.err(tk, fmt::format("error parsing {}: value {} is out of range", field, secs));
    return base::Duration::zero();
  }
  return std::chrono::seconds(secs);
}

// "subject %q is not a valid subject" for the first invalid subject. An entry
// may be "subject queue": its first word is the subject. Entries that are blank
// or hold more than two words are left to the connection, which logs and skips
// them, so they never stop the server from starting.
base::Error checkSubjectArray(const std::vector<std::string>& subjects) {
  // Stops at the first bad entry, so one error stands for the whole list. An empty text is
  // refused, while a text made up of white space passes.
  for (const auto& s : subjects) {
    if (s.empty()) return base::Errorf("subject {} is not a valid subject", base::Quote(s));
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) continue;
    auto e = s.find_first_of(" \t\r\n\f\v", b);
    // For " a.b q1" the first word starts at b = 1 and ends at e = 4, so the three characters
    // "a.b" are checked. When no white space follows the word, e is npos and the rest of the text
    // is taken. Words after the first are not examined, and the error below quotes the complete
    // entry so that it can be found in the file.
    std::string_view subject = std::string_view(s).substr(b, e == std::string::npos ? e : e - b);
    if (!IsValidSubject(subject)) return base::Errorf("subject {} is not a valid subject", base::Quote(s));
  }
  return {};
}

// A subject or a list of subjects.
configErrPtr parseSubjects(rd& r, const conf::Value& v, std::vector<std::string>& out) {
  // The value comes in with its token, because this function does the unwrapping. The result is
  // all or nothing: out is assigned after each entry has proved to be a string and the subjects
  // have passed the check, so on an error the caller's list is unchanged.
  auto [tk, pv] = r.unwrap(v);
  std::vector<std::string> subjects;
  if (pv->isString()) {
    subjects.push_back(pv->str());
  } else if (pv->isArray()) {
    for (const auto& e : *pv->array()) {
      auto [etk, ev] = r.unwrap(e);
      if (!ev->isString()) return cerr(etk, "Subject in permissions array cannot be cast to string");
      subjects.push_back(ev->str());
    }
  } else {
    return cerr(tk, fmt::format("Expected subject permissions to be a subject, or array of subjects, got {}", typeName(*pv)));
  }
  // checkSubjectArray works on plain texts and knows no positions, so its error is placed at the
  // list as a whole and not at the single entry.
  if (auto e = checkSubjectArray(subjects)) return cerr(tk, e.Text());
  out = std::move(subjects);
  return nullptr;
}

}  // namespace

// White space around the text is dropped before parsing. The kind, such as "route" or "gateway",
// tells the reader of the message which setting was meant; the parser's own reason is not passed
// on.
base::Result<URL> parseURL(std::string_view u, std::string_view kind) {
  auto t = base::TrimSpace(u);
  auto url = ParseURL(t);
  if (!url) return base::Unexpected(base::Errorf("error parsing {} url [{}]", kind, base::Quote(t)));
  return url;
}

namespace {

// URL texts of a list; the errors come back beside what was read.
std::vector<URL> parseURLs(rd& outer, const conf::Array& a, std::string_view kind, errorList& errs) {
  // Errors go to errs and not to the file's list, so that callers can test whether this one list
  // had problems. They then copy the errors over and drop the URLs, because a partly read list
  // should not replace the setting.
  std::vector<URL> urls;
  urls.reserve(a.size());
  errorList none;
  rd r(errs, none);
  // Starts from the caller's last token, so that a wrong-kind item without a token of its own is
  // still reported near the list.
  r.lt = outer.lt;
  guardList(r, [&] {
    for (const auto& e : a) {
      auto [tk, v] = r.unwrap(e);
      auto u = parseURL(asString(*v), kind);
      if (!u) {
        // A bad URL does not end the loop, so one run reports each bad URL of the list. An item
        // that is not a string does end it, through asString.
        r.err(tk, u.error().Text());
        continue;
      }
      urls.push_back(std::move(*u));
    }
  });
  return urls;
}

// ---------------------------------------------------------------------------
// Permissions and users

std::shared_ptr<ResponsePermission> parseAllowResponses(rd& outer, const conf::Value& v) {
  // Starts from the defaults of one message and two minutes, which the keys may then replace. The
  // result is set at the very end, so a wrong map or a bad expiry gives null and
  // parseUserPermissions leaves reply publishing off. An unknown key is recorded but does not
  // cancel the result.
  rd r(outer.errors, outer.warnings);
  std::shared_ptr<ResponsePermission> result;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isMap()) {
      r.err(tk, "error parsing response permissions, expected a boolean or a map");
      return;
    }
    auto rp = std::make_shared<ResponsePermission>();
    rp->MaxMsgs = kDefaultAllowResponseMaxMsgs;
    rp->Expires = kDefaultAllowResponseExpiration;
    for (const auto& [k, kv] : *pv->map()) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "max" || key == "max_msgs" || key == "max_messages" || key == "max_responses") {
        int64_t n = asInt(*val);
        // Zero stands for "not set" and keeps the default of one message. Other numbers are stored
        // as given, negative ones included.
        if (n != 0) rp->MaxMsgs = n;
      } else if (key == "expires" || key == "expiration" || key == "ttl") {
        if (!val->isString()) {
          r.err(ktk, "error parsing expires, not a duration string");
          return;
        }
        auto d = base::ParseDuration(val->str());
        if (!d) {
          r.err(ktk, fmt::format("error parsing expires: {}", d.error().Text()));
          return;
        }
        // A duration of zero keeps the two-minute default, in the same way as a zero message
        // count.
        if (*d != base::Duration::zero()) rp->Expires = *d;
      } else if (!ktk || !ktk->IsUsedVariable()) {
        r.err(ktk, fmt::format("Unknown field {} parsing permissions", base::Quote(k)));
      }
    }
    result = rp;
  });
  return result;
}

// An empty map gives null, meaning no restriction, and not a record with two absent lists. A list
// that fails to parse is recorded and stays absent in the record, while the other list is still
// read.
std::shared_ptr<SubjectPermission> parseSubjectPermission(rd& r, const conf::Map& m) {
  if (m.empty()) return nullptr;
  auto p = std::make_shared<SubjectPermission>();
  for (const auto& [k, kv] : m) {
    auto [tk, v] = r.unwrap(kv);
    std::string key = lower(k);
    if (key == "allow" || key == "deny") {
      std::vector<std::string> subjects;
      // The wrapped value kv is passed and not v, because parseSubjects needs the token for its
      // error places.
      if (auto e = parseSubjects(r, kv, subjects)) {
        r.add(e);
        continue;
      }
      (key == "allow" ? p->Allow : p->Deny) = std::move(subjects);
    } else if (!tk || !tk->IsUsedVariable()) {
      r.err(tk, fmt::format("Unknown field name {} parsing subject permissions, only 'allow' or 'deny' are permitted",
                            base::Quote(k)));
    }
  }
  return p;
}

// A map of allow/deny, or the old form: a subject or a list of subjects.
configErrPtr parseVariablePermissions(rd& r, const conf::Value& v, std::shared_ptr<SubjectPermission>& out) {
  // The old form is read as an allow list: the subject "a.b" alone means the same as a map with
  // allow set to "a.b". Null is returned both for success and for a map whose lists had errors,
  // since parseSubjectPermission records those itself.
  auto [tk, pv] = r.unwrap(v);
  if (pv->isMap()) {
    out = parseSubjectPermission(r, *pv->map());
    return nullptr;
  }
  std::vector<std::string> subjects;
  if (auto e = parseSubjects(r, v, subjects)) return e;
  out = std::make_shared<SubjectPermission>();
  out->Allow = std::move(subjects);
  return nullptr;
}

// Returns the error for a value that is not a map; a wrong-kind failure inside
// is recorded and yields no permissions.
configErrPtr parseUserPermissions(rd& outer, const conf::Value& v, std::shared_ptr<Permissions>& out) {
  // There are three outcomes. A value that is no map returns an error that the caller has to
  // record; a wrong kind deeper inside is already recorded and leaves out null with a null return;
  // otherwise out holds the permissions. Callers must therefore be ready for a null out even when
  // no error comes back.
  rd r(outer.errors, outer.warnings);
  configErrPtr ret;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isMap()) {
      ret = cerr(tk, fmt::format("Expected permissions to be a map/struct, got {}", valueText(*pv)));
      return;
    }
    auto p = std::make_shared<Permissions>();
    for (const auto& [k, kv] : *pv->map()) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "pub" || key == "publish" || key == "import") {
        std::shared_ptr<SubjectPermission> sp;
        if (auto e = parseVariablePermissions(r, kv, sp)) r.add(e);
        else p->Publish = sp;
      } else if (key == "sub" || key == "subscribe" || key == "export") {
        std::shared_ptr<SubjectPermission> sp;
        if (auto e = parseVariablePermissions(r, kv, sp)) r.add(e);
        else p->Subscribe = sp;
      } else if (key == "allow_responses" || key == "publish_allow_responses") {
        if (val->isBool()) {
          // A value of false leaves Response null, which is the same as not giving the key.
          if (val->boolean()) {
            p->Response = std::make_shared<ResponsePermission>();
            p->Response->MaxMsgs = kDefaultAllowResponseMaxMsgs;
            p->Response->Expires = kDefaultAllowResponseExpiration;
          }
        } else {
          p->Response = parseAllowResponses(r, kv);
        }
        // Reply permission grants publishing beyond the allow list, so it needs an allow list to
        // go beyond. With allow_responses alone, an empty list is put in place: it is present and
        // matches nothing, so ordinary publishing is closed. An absent list would mean that
        // everything may be published.
        if (p->Response) {
          if (!p->Publish) p->Publish = std::make_shared<SubjectPermission>();
          if (!p->Publish->Allow) p->Publish->Allow = std::vector<std::string>{};
        }
      } else if (!ktk || !ktk->IsUsedVariable()) {
        r.err(ktk, fmt::format("Unknown field {} parsing permissions", base::Quote(k)));
      }
    }
    out = p;
  });
  return ret;
}

// Separates three results of parseUsers: err set, which the caller has to record; ok false, where
// the failure is already recorded and both lists are empty; and success. Callers look at err
// first, because ok is true in that case too.
struct usersResult {
  bool ok = false;  // false: a failure was recorded, nothing is kept
  configErrPtr err;
  std::vector<std::shared_ptr<NkeyUser>> nkeys;
  std::vector<std::shared_ptr<User>> users;
};

// Entries that are not maps are recorded and skipped, whereas an entry with inconsistent
// credentials ends the reading and discards the users collected so far. The token key of the
// authorization block has no counterpart in a user entry.
usersResult parseUsers(rd& outer, const conf::Value& v) {
  rd r(outer.errors, outer.warnings);
  usersResult res;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isArray()) {
      res.err = cerr(tk, fmt::format("Expected users field to be an array, got {}", valueText(*pv)));
      res.ok = true;
      return;
    }
    for (const auto& entry : *pv->array()) {
      auto [etk, ev] = r.unwrap(entry);
      if (!ev->isMap()) {
        r.err(etk, fmt::format("Expected user entry to be a map/struct, got {}", valueText(*ev)));
        continue;
      }
      // Both records are prepared, because the keys may come in any order and the presence of an
      // nkey is not known until the whole entry has been read. One of the two is kept.
      auto user = std::make_shared<User>();
      auto nkey = std::make_shared<NkeyUser>();
      // Held apart from both records for the same reason: permissions may be read before the key
      // that decides which record gets them.
      std::shared_ptr<Permissions> perms;
      for (const auto& [k, kv] : *ev->map()) {
        auto [ktk, val] = r.unwrap(kv);
        std::string key = lower(k);
        if (key == "nkey") {
          nkey->Nkey = asString(*val);
        } else if (key == "user" || key == "username") {
          user->Username = asString(*val);
        } else if (key == "pass" || key == "password") {
          user->Password = asString(*val);
        } else if (key == "permission" || key == "permissions" || key == "authorization") {
          std::shared_ptr<Permissions> p;
          if (auto e = parseUserPermissions(r, kv, p)) r.add(e);
          else perms = p;
        } else {
          r.unknown(ktk, k);
        }
      }
      if (!nkey->Nkey.empty()) nkey->Permissions = perms;
      else user->Permissions = perms;
      // The last token read inside the entry, so the errors below point at its last value and not
      // at its beginning.
      tokenPtr at = r.lt;
      if (nkey->Nkey.empty() && user->Username.empty()) {
        // Resetting the result drops the users of earlier entries as well, so a caller cannot
        // install half of a list. ok is set again because the error travels back in err and has
        // not been recorded yet.
        res = usersResult{};
        res.ok = true;
        res.err = cerr(at, "User entry requires a user");
        return;
      }
      if (!nkey->Nkey.empty()) {
        if (!nkeys::IsValidPublicUserKey(nkey->Nkey)) {
          res = usersResult{};
          res.ok = true;
          res.err = cerr(at, "Not a valid public nkey for a user");
          return;
        }
        // An nkey user is identified by the key, so a name or password beside it would have no
        // effect; it is refused instead of being ignored.
        if (!user->Username.empty() || !user->Password.empty()) {
          res = usersResult{};
          res.ok = true;
          res.err = cerr(at, "Nkey users do not take usernames or passwords");
          return;
        }
        res.nkeys.push_back(nkey);
      } else {
        res.users.push_back(user);
      }
    }
    res.ok = true;
  });
  // ok is still false here when a wrong kind cut the loop short. The entries already collected are
  // dropped, as guardList has recorded the reason.
  if (!res.ok) return usersResult{};
  return res;
}

// Reads the general form of the block, which the top level, clusters and gateways share. Conflicts
// such as a single user beside a users list are not judged here; each caller applies its own rules
// to the result. Nothing comes back when a value had the wrong kind.
std::optional<authorization> parseAuthorization(rd& outer, const conf::Value& v) {
  rd r(outer.errors, outer.warnings);
  std::optional<authorization> result;
  guardList(r, [&] {
    authorization auth;
    auto [tk, pv] = r.unwrap(v);
    const conf::Map& m = asMap(*pv);
    for (const auto& [k, kv] : m) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      bool handled = true;
      if (key == "user" || key == "username") {
        auth.user = asString(*val);
      } else if (key == "pass" || key == "password") {
        auth.pass = asString(*val);
      } else if (key == "token") {
        auth.token = asString(*val);
      } else if (key == "timeout") {
        // Whole and fractional numbers both count, so 2 becomes 2.0. A value of some other kind
        // falls back to 1 without an error.
        if (val->isInt()) auth.timeout = static_cast<double>(val->integer());
        else if (val->isFloat()) auth.timeout = val->flt();
        else auth.timeout = 1;
      } else if (key == "users") {
        auto u = parseUsers(r, kv);
        if (u.err) {
          r.add(u.err);
          continue;
        }
        // The failure is already in the error list, so nothing is added. Clearing the lists keeps
        // an earlier users key of the same block from surviving a later broken one.
        if (!u.ok) {
          auth.users.reset();
          auth.nkeys.clear();
          continue;
        }
        // The optional becomes set even when the list is empty or holds nkeys alone. Callers that
        // forbid a users list can therefore test its presence and need not look at the nkeys.
        auth.users = std::move(u.users);
        auth.nkeys = std::move(u.nkeys);
      } else if (key == "default_permission" || key == "default_permissions" || key == "permissions") {
        std::shared_ptr<Permissions> p;
        if (auto e = parseUserPermissions(r, kv, p)) {
          r.add(e);
          continue;
        }
        auth.defaultPermissions = p;
      } else {
        handled = false;
        r.unknown(ktk, k);
      }
      // Runs after each known key, so the defaults reach the users whether they were read before
      // or after the permissions key. Users with permissions of their own keep them. The others
      // share one record, not copies of it.
      if (handled && auth.defaultPermissions) {
        if (auth.users)
          for (auto& u : *auth.users)
            if (!u->Permissions) u->Permissions = auth.defaultPermissions;
        for (auto& n : auth.nkeys)
          if (!n->Permissions) n->Permissions = auth.defaultPermissions;
      }
    }
    result = std::move(auth);
  });
  return result;
}

// ---------------------------------------------------------------------------
// TLS

}  // namespace

// Reads into a local record and copies it to out at the end, so a failure leaves the caller's
// options as they were. Reading stops at the first problem, which is returned and not recorded.
// The certificate files are not opened here; callers pass the result to GenTLSConfig for that.
configErrPtr parseTLS(const conf::Value& v, TLSConfigOpts& out) {
  errorList e, w;
  rd r(e, w);
  return guardError(r, [&]() -> configErrPtr {
    auto [tk, pv] = r.unwrap(v);
    const conf::Map& m = asMap(*pv);
    TLSConfigOpts tc;
    bool haveCiphers = false, haveCurves = false;
    for (const auto& [k, kv] : m) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      // Both helpers capture the current key's token and value, and so belong to one turn of the
      // loop. They return the error instead of throwing, which gives a wording that names the
      // setting.
      auto expectText = [&](std::string& dst, std::string_view name) -> configErrPtr {
        if (!val->isString())
          return cerr(ktk, fmt::format("error parsing tls config, expected '{}' to be filename", name));
        dst = val->str();
        return nullptr;
      };
      auto expectBool = [&](bool& dst, std::string_view name) -> configErrPtr {
        if (!val->isBool()) return cerr(ktk, fmt::format("error parsing tls config, expected '{}' to be a boolean", name));
        dst = val->boolean();
        return nullptr;
      };
      configErrPtr err;
      if (key == "cert_file") {
        err = expectText(tc.CertFile, "cert_file");
      } else if (key == "key_file") {
        err = expectText(tc.KeyFile, "key_file");
      } else if (key == "ca_file") {
        err = expectText(tc.CaFile, "ca_file");
      } else if (key == "insecure") {
        err = expectBool(tc.Insecure, "insecure");
      } else if (key == "verify") {
        err = expectBool(tc.Verify, "verify");
      } else if (key == "verify_and_map") {
        err = expectBool(tc.Verify, "verify_and_map");
        // Mapping a certificate to a user makes sense for a verified certificate, so this one key
        // switches both flags: true sets Verify and Map. When the value had the wrong kind, Map is
        // left alone.
        if (!err) tc.Map = tc.Verify;
      } else if (key == "cipher_suites" || key == "curve_preferences") {
        bool ciphers = key == "cipher_suites";
        // The two settings have the same shape, a list of names turned into 16-bit identifiers,
        // and differ in the lookup function and the target. An explicitly empty list is refused
        // because it would leave nothing to negotiate.
        const conf::Array& list = asArray(*val);
        if (list.empty())
          return cerr(ktk, fmt::format("error parsing tls config, '{}' cannot be empty", ciphers ? "cipher_suites" : "curve_preferences"));
        std::vector<uint16_t> ids;
        for (const auto& e : list) {
          auto [etk, ev] = r.unwrap(e);
          const std::string& name = asString(*ev);
          auto id = ciphers ? parseCipher(name) : parseCurvePreferences(name);
          if (!id) return cerr(etk, id.error().Text());
          ids.push_back(*id);
        }
        (ciphers ? tc.Ciphers : tc.CurvePreferences) = std::move(ids);
        (ciphers ? haveCiphers : haveCurves) = true;
      } else if (key == "timeout") {
        // Other kinds give 0. What 0 means is up to the caller: parseRemoteLeafNodes, for example,
        // turns it into 2 seconds.
        if (val->isFloat()) tc.Timeout = val->flt();
        else if (val->isInt()) tc.Timeout = static_cast<double>(val->integer());
        else tc.Timeout = 0;
      } else {
        // Unlike the other blocks, an unknown key ends the reading here, and a used variable gets
        // no exemption.
        return cerr(ktk, fmt::format("error parsing tls config, unknown field [{}]", base::Quote(k)));
      }
      if (err) return err;
    }
    // The flags tell an absent key from one that was read. The defaults go in after the loop, so
    // they cannot overwrite a list from the file.
    if (!haveCiphers) tc.Ciphers = defaultCipherSuites();
    if (!haveCurves) tc.CurvePreferences = defaultCurvePreferences();
    out = std::move(tc);
    return nullptr;
  });
}

// Builds the TLS setup for links between servers, where each side both accepts and dials. Peers
// that connect must present a certificate that verifies against ClientCAs. The same authorities
// are copied to RootCAs, which is used when this server dials; without that, the configured
// authority file would not apply to outgoing links. An error from GenTLSConfig has no position of
// its own, so it is placed at the whole tls block.
configErrPtr getTLSConfig(const conf::Value& v, tlsForLinks& out) {
  TLSConfigOpts tc;
  if (auto e = parseTLS(v, tc)) return e;
  auto cfg = GenTLSConfig(tc);
  if (!cfg) return cerr(v.isToken() ? v.token() : nullptr, cfg.error().Text());
  (*cfg)->ClientAuth = ClientAuthType::RequireAndVerifyClientCert;
  (*cfg)->RootCAs = (*cfg)->ClientCAs;
  out.config = *cfg;
  out.opts = std::move(tc);
  return nullptr;
}

namespace {

// The "listen", "port" and "host" (or "net") keys of a block that opens a
// port; false for any other key.
bool readListenKey(rd& r, const std::string& key, const tokenPtr& tk, const conf::Value& val, std::string& host,
                   int& port) {
  // The return value says whether the key was recognised, not whether its value was good. A failed
  // listen therefore returns true as well: its error is recorded, and false would make the caller
  // report the key as unknown too. Host and port keep their old values in that case.
  if (key == "listen") {
    auto hp = parseListen(val);
    if (!hp) {
      r.err(tk, hp.error().Text());
      return true;
    }
    // Both parts are overwritten together, so a listen value given as a bare port also clears a
    // host that was set before it.
    host = hp->host;
    port = hp->port;
  } else if (key == "port") {
    port = asIntField(val);
  } else if (key == "host" || key == "net") {
    host = asString(val);
  } else {
    return false;
  }
  return true;
}

// The "authorization" of a cluster or gateway block: a single user only.
// Empty when it was refused (the error is recorded).
template <class LinkOpts>
std::optional<authorization> readLinkAuthorization(rd& r, const conf::Value& kv, const tokenPtr& tk,
                                                   std::string_view block, LinkOpts& lo) {
  // The credentials are copied into the link options after the users test, so a refused block
  // leaves them unchanged. The authorization is returned for the permissions in it, which
  // parseCluster still needs.
  auto auth = parseAuthorization(r, kv);
  if (!auth) return std::nullopt;
  // Tests the presence of the list and not its length, so a users list that is empty or holds
  // nkeys alone is refused too.
  if (auth->users) {
    r.err(tk, fmt::format("{} authorization does not allow multiple users", block));
    return std::nullopt;
  }
  lo.Username = auth->user;
  lo.Password = auth->pass;
  lo.AuthTimeout = auth->timeout;
  return auth;
}

// The "tls" of a cluster or gateway block; an error is recorded.
template <class LinkOpts>
void readLinkTLS(rd& r, const conf::Value& kv, LinkOpts& lo) {
  // TLSConfig, TLSTimeout and TLSMap are set together or not at all, so an error cannot leave a
  // new timeout beside an old configuration.
  tlsForLinks t;
  if (auto e = getTLSConfig(kv, t)) {
    r.add(e);
    return;
  }
  lo.TLSConfig = t.config;
  lo.TLSTimeout = t.opts.Timeout;
  lo.TLSMap = t.opts.Map;
}

// ---------------------------------------------------------------------------
// Cluster

configErrPtr parseCluster(const conf::Value& v, Options& o, errorList& errors, errorList& warnings) {
  // A value that is no map is returned for the caller to record. Problems inside the block go to
  // the lists directly, and null is returned for them.
  rd r(errors, warnings);
  auto [btk, bv] = r.unwrap(v);
  if (!bv->isMap()) return cerr(btk, fmt::format("Expected map to define cluster, got {}", typeName(*bv)));
  guardList(r, [&] {
    for (const auto& [k, kv] : *bv->map()) {
      auto [tk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (readListenKey(r, key, tk, *val, o.Cluster.Host, o.Cluster.Port)) {
      } else if (key == "authorization") {
        auto auth = readLinkAuthorization(r, kv, tk, "Cluster", o.Cluster);
        if (auth && auth->defaultPermissions) {
          r.warn(tk, k, "setting \"permissions\" within cluster authorization block is deprecated");
          // A permissions key in the cluster block itself takes precedence over this older place
          // in either order: read earlier, it makes this test fail; read later, it overwrites what
          // is set here.
          if (!o.Cluster.Permissions) {
            auto rp = std::make_shared<RoutePermissions>();
            // A route is treated like a client of this server. What it may publish is what this
            // server takes in, hence Import, and what it may subscribe to is what this server
            // sends out, hence Export.
            rp->Import = auth->defaultPermissions->Publish;
            rp->Export = auth->defaultPermissions->Subscribe;
            o.Cluster.Permissions = rp;
          }
        }
      } else if (key == "routes") {
        errorList errs;
        auto urls = parseURLs(r, asArray(*val), "route", errs);
        // One bad URL keeps the whole list from being stored, so the earlier value of Routes
        // remains.
        if (!errs.empty()) {
          for (auto& e : errs) r.add(e);
          continue;
        }
        o.Routes = std::move(urls);
      } else if (key == "tls") {
        readLinkTLS(r, kv, o.Cluster);
      } else if (key == "cluster_advertise" || key == "advertise") {
        o.Cluster.Advertise = asString(*val);
      } else if (key == "no_advertise") {
        o.Cluster.NoAdvertise = asBool(*val);
        // Notes that the file itself gave this flag. An absent entry means that the key was not in
        // the file, which the plain bool cannot express.
        o.inConfig["Cluster.NoAdvertise"] = o.Cluster.NoAdvertise;
      } else if (key == "connect_retries") {
        o.Cluster.ConnectRetries = asIntField(*val);
      } else if (key == "permissions") {
        std::shared_ptr<Permissions> p;
        if (auto e = parseUserPermissions(r, kv, p)) {
          r.add(e);
          continue;
        }
        // Null without an error means that a wrong kind inside was already recorded, so there is
        // nothing to add.
        if (!p) continue;
        // RoutePermissions has no place for reply limits, so the setting is refused instead of
        // being dropped without notice.
        if (p->Response) {
          r.err(tk, "Cluster permissions do not support dynamic responses");
          continue;
        }
        auto rp = std::make_shared<RoutePermissions>();
        rp->Import = p->Publish;
        rp->Export = p->Subscribe;
        o.Cluster.Permissions = rp;
      } else {
        r.unknown(tk, k);
      }
    }
  });
  return nullptr;
}

// ---------------------------------------------------------------------------
// Gateways

std::optional<std::vector<std::shared_ptr<RemoteGatewayOpts>>> parseGateways(rd& outer, const conf::Value& v,
                                                                               configErrPtr& ret) {
  // A value that is no array is handed back through ret. A wrong kind inside an entry is recorded
  // and gives an empty optional, which also discards the gateways read before it.
  rd r(outer.errors, outer.warnings);
  std::optional<std::vector<std::shared_ptr<RemoteGatewayOpts>>> result;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isArray()) {
      ret = cerr(tk, fmt::format("Expected gateways field to be an array, got {}", typeName(*pv)));
      return;
    }
    std::vector<std::shared_ptr<RemoteGatewayOpts>> gws;
    for (const auto& e : *pv->array()) {
      auto [etk, ev] = r.unwrap(e);
      if (!ev->isMap()) {
        r.err(etk, fmt::format("Expected gateway entry to be a map/struct, got {}", valueText(*ev)));
        continue;
      }
      auto gw = std::make_shared<RemoteGatewayOpts>();
      for (const auto& [k, kv] : *ev->map()) {
        auto [ktk, val] = r.unwrap(kv);
        std::string key = lower(k);
        if (key == "name") {
          gw->Name = asString(*val);
        } else if (key == "tls") {
          tlsForLinks t;
          if (auto err = getTLSConfig(kv, t)) {
            r.add(err);
            // Goes on with the next key of the same gateway, which is still added to the list
            // without this setting. The recorded error is what tells the caller that the result is
            // incomplete.
            continue;
          }
          gw->TLSConfig = t.config;
          gw->TLSTimeout = t.opts.Timeout;
        } else if (key == "url") {
          auto u = parseURL(asString(*val), "gateway");
          if (!u) {
            r.err(ktk, u.error().Text());
            continue;
          }
          // The single form appends while the urls form below replaces the list, so with both keys
          // present the outcome depends on their order.
          gw->URLs.push_back(std::move(*u));
        } else if (key == "urls") {
          errorList errs;
          auto urls = parseURLs(r, asArray(*val), "gateway", errs);
          if (!errs.empty()) {
            for (auto& x : errs) r.add(x);
            continue;
          }
          gw->URLs = std::move(urls);
        } else {
          r.unknown(ktk, k);
        }
      }
      gws.push_back(gw);
    }
    result = std::move(gws);
  });
  return result;
}

// Works like parseCluster, except that a gateways value that is no array ends the reading of the
// block and is returned as its error. Values stored in o.Gateway before that point remain.
configErrPtr parseGateway(const conf::Value& v, Options& o, errorList& errors, errorList& warnings) {
  rd r(errors, warnings);
  auto [btk, bv] = r.unwrap(v);
  if (!bv->isMap()) return cerr(btk, fmt::format("Expected gateway to be a map, got {}", typeName(*bv)));
  configErrPtr ret;
  guardList(r, [&] {
    for (const auto& [k, kv] : *bv->map()) {
      auto [tk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "name") {
        o.Gateway.Name = asString(*val);
      } else if (readListenKey(r, key, tk, *val, o.Gateway.Host, o.Gateway.Port)) {
      } else if (key == "authorization") {
        // The returned authorization is not needed: the user, password and timeout have been
        // copied into o.Gateway, and permissions given in this block are not used for gateways.
        readLinkAuthorization(r, kv, tk, "Gateway", o.Gateway);
      } else if (key == "tls") {
        readLinkTLS(r, kv, o.Gateway);
      } else if (key == "advertise") {
        o.Gateway.Advertise = asString(*val);
      } else if (key == "connect_retries") {
        o.Gateway.ConnectRetries = asIntField(*val);
      } else if (key == "gateways") {
        configErrPtr gerr;
        auto gws = parseGateways(r, kv, gerr);
        if (gerr) {
          ret = gerr;
          return;
        }
        // An empty optional means that the list failed with its error recorded. The remote
        // gateways are then cleared, so entries from an earlier reading do not stay in force.
        if (gws) o.Gateway.Gateways = std::move(*gws);
        else o.Gateway.Gateways.clear();
      } else if (key == "reject_unknown") {
        o.Gateway.RejectUnknown = asBool(*val);
      } else {
        r.unknown(tk, k);
      }
    }
  });
  return ret;
}

// ---------------------------------------------------------------------------
// Leaf nodes

}  // namespace

// Without a users list there is nothing that can clash, so a single user passes unchecked. With
// one, a separate user name is an error, and so is a repeated name: of the users "a", "b" and "a",
// the third fails to insert into the set and is reported.
base::Error validateLeafNodeAuthOptions(const Options& o) {
  if (o.LeafNode.Users.empty()) return {};
  if (!o.LeafNode.Username.empty()) return base::Error::New("can not have a single user/pass and a users array");
  std::set<std::string> seen;
  for (const auto& u : o.LeafNode.Users) {
    if (!seen.insert(u->Username).second)
      return base::Errorf("duplicate user {} detected in leafnode authorization", base::Quote(u->Username));
  }
  return {};
}

namespace {

// Differs from parseUsers in that an entry takes a name, a password and an account, but no nkey or
// permissions. The keys are not checked against each other here; parseLeafNodes has
// validateLeafNodeAuthOptions look for duplicate names afterwards.
std::optional<std::vector<std::shared_ptr<User>>> parseLeafUsers(rd& outer, const conf::Value& v, configErrPtr& ret) {
  rd r(outer.errors, outer.warnings);
  std::optional<std::vector<std::shared_ptr<User>>> result;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isArray()) {
      ret = cerr(tk, fmt::format("Expected users field to be an array, got {}", valueText(*pv)));
      return;
    }
    std::vector<std::shared_ptr<User>> users;
    for (const auto& e : *pv->array()) {
      auto [etk, ev] = r.unwrap(e);
      if (!ev->isMap()) {
        r.err(etk, fmt::format("Expected user entry to be a map/struct, got {}", valueText(*ev)));
        continue;
      }
      auto u = std::make_shared<User>();
      for (const auto& [k, kv] : *ev->map()) {
        auto [ktk, val] = r.unwrap(kv);
        std::string key = lower(k);
        // The account is made from its name by NewAccount and not looked up in o.Accounts, because
        // the accounts block may not have been read yet.
        if (key == "user" || key == "username") u->Username = asString(*val);
        else if (key == "pass" || key == "password") u->Password = asString(*val);
        else if (key == "account") u->Account = NewAccount(asString(*val));
        else r.unknown(ktk, k);
      }
      users.push_back(u);
    }
    result = std::move(users);
  });
  return result;
}

// The leaf node form of the block: it takes an account, which applies to the single user, but no
// token and no default permissions. A wrong kind yields an empty optional, and parseLeafNodes then
// leaves its settings alone.
std::optional<authorization> parseLeafAuthorization(rd& outer, const conf::Value& v) {
  rd r(outer.errors, outer.warnings);
  std::optional<authorization> result;
  guardList(r, [&] {
    authorization auth;
    auto [tk, pv] = r.unwrap(v);
    for (const auto& [k, kv] : asMap(*pv)) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "user" || key == "username") {
        auth.user = asString(*val);
      } else if (key == "pass" || key == "password") {
        auth.pass = asString(*val);
      } else if (key == "timeout") {
        if (val->isInt()) auth.timeout = static_cast<double>(val->integer());
        else if (val->isFloat()) auth.timeout = val->flt();
        else auth.timeout = 1;
      } else if (key == "users") {
        configErrPtr uerr;
        auto users = parseLeafUsers(r, kv, uerr);
        if (uerr) {
          r.add(uerr);
          continue;
        }
        // May assign an empty optional when parseLeafUsers recorded a failure; parseLeafNodes
        // turns that into an empty users list.
        auth.users = std::move(users);
      } else if (key == "account") {
        auth.acc = asString(*val);
      } else {
        r.unknown(ktk, k);
      }
    }
    result = std::move(auth);
  });
  return result;
}

// Each entry describes a server that this one dials. Bad settings inside an entry are recorded and
// skipped and the entry is still added, whereas a wrong kind gives up the whole list. ret is used
// just for a value that is no array.
std::optional<std::vector<std::shared_ptr<RemoteLeafOpts>>> parseRemoteLeafNodes(rd& outer, const conf::Value& v,
                                                                                   configErrPtr& ret) {
  rd r(outer.errors, outer.warnings);
  std::optional<std::vector<std::shared_ptr<RemoteLeafOpts>>> result;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isArray()) {
      ret = cerr(tk, fmt::format("Expected remotes field to be an array, got {}", typeName(*pv)));
      return;
    }
    std::vector<std::shared_ptr<RemoteLeafOpts>> remotes;
    remotes.reserve(pv->array()->size());
    for (const auto& e : *pv->array()) {
      auto [etk, ev] = r.unwrap(e);
      if (!ev->isMap()) {
        r.err(etk, fmt::format("Expected remote leafnode entry to be a map/struct, got {}", valueText(*ev)));
        continue;
      }
      auto remote = std::make_shared<RemoteLeafOpts>();
      for (const auto& [k, kv] : *ev->map()) {
        auto [ktk, val] = r.unwrap(kv);
        std::string key = lower(k);
        // Both spellings accept a string or a list. A string is appended to the URLs read so far
        // and a list replaces them.
        if (key == "url" || key == "urls") {
          if (val->isString()) {
            auto u = parseURL(val->str(), "leafnode");
            if (!u) {
              r.err(ktk, u.error().Text());
              continue;
            }
            remote->URLs.push_back(std::move(*u));
          } else if (val->isArray()) {
            errorList errs;
            auto urls = parseURLs(r, *val->array(), "leafnode", errs);
            if (!errs.empty()) {
              for (auto& x : errs) r.add(x);
              continue;
            }
            remote->URLs = std::move(urls);
          }
        } else if (key == "account" || key == "local") {
          remote->LocalAccount = asString(*val);
        } else if (key == "creds" || key == "credentials") {
          // The path may be in a form that has to be expanded first. If that fails, the remote
          // keeps its empty credentials and the error is recorded at this key.
          auto p = expandPath(asString(*val));
          if (!p) {
            r.err(ktk, p.error().Text());
            continue;
          }
          remote->Credentials = *p;
        } else if (key == "tls") {
          TLSConfigOpts tc;
          if (auto err = parseTLS(kv, tc)) {
            r.add(err);
            continue;
          }
          // This side dials, so the authorities from ca_file have to be in RootCAs for checking
          // the remote server; they are copied there from ClientCAs. No client certificate is
          // demanded, in contrast to getTLSConfig, since this configuration does not accept
          // connections.
          auto cfg = GenTLSConfig(tc);
          if (!cfg) {
            r.err(ktk, cfg.error().Text());
            continue;
          }
          (*cfg)->RootCAs = (*cfg)->ClientCAs;
          remote->TLSConfig = *cfg;
          // parseTLS stores 0 for a timeout of an unsuitable kind, and 0 would leave the handshake
          // no time. Zero and negative values therefore become 2 seconds, while a setting such as
          // 0.5 is kept.
          remote->TLSTimeout = tc.Timeout > 0 ? tc.Timeout : 2.0;
        } else if (key == "hub") {
          remote->Hub = asBool(*val);
        } else if (key == "deny_imports" || key == "deny_import" || key == "deny_exports" || key == "deny_export") {
          std::vector<std::string> subjects;
          // The prefix test further down covers the singular and the plural spelling of the import
          // key; what is left are the two export spellings. On an error the remote's earlier list
          // stays.
          if (auto err = parseSubjects(r, kv, subjects)) {
            r.add(err);
            continue;
          }
          (key.starts_with("deny_import") ? remote->DenyImports : remote->DenyExports) = std::move(subjects);
        } else {
          r.unknown(ktk, k);
        }
      }
      remotes.push_back(remote);
    }
    result = std::move(remotes);
  });
  return result;
}

// A value that is no map is returned for the caller to record; problems inside are recorded
// directly. Unlike clusters and gateways, leaf nodes may have several users, so this block has its
// own authorization reader and a check of the combined result.
configErrPtr parseLeafNodes(const conf::Value& v, Options& o, errorList& errors, errorList& warnings) {
  rd r(errors, warnings);
  auto [btk, bv] = r.unwrap(v);
  if (!bv->isMap()) return cerr(btk, fmt::format("Expected map to define a leafnode, got {}", typeName(*bv)));
  guardList(r, [&] {
    for (const auto& [k, kv] : *bv->map()) {
      auto [tk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (readListenKey(r, key, tk, *val, o.LeafNode.Host, o.LeafNode.Port)) {
      } else if (key == "authorization") {
        auto auth = parseLeafAuthorization(r, kv);
        if (!auth) continue;
        o.LeafNode.Username = auth->user;
        o.LeafNode.Password = auth->pass;
        o.LeafNode.AuthTimeout = auth->timeout;
        o.LeafNode.Account = auth->acc;
        // Assigned even when the block has no users key, so that users from an earlier reading do
        // not remain beside a new single user.
        o.LeafNode.Users = auth->users ? *auth->users : std::vector<std::shared_ptr<User>>{};
        // The check reads the fields of o, so it has to follow the assignments. Refused settings
        // stay in o; the recorded error is what marks the record as unusable.
        if (auto e = validateLeafNodeAuthOptions(o)) r.err(tk, e.Text());
      } else if (key == "remotes") {
        configErrPtr rerr;
        auto remotes = parseRemoteLeafNodes(r, kv, rerr);
        if (rerr) {
          r.add(rerr);
          continue;
        }
        o.LeafNode.Remotes = remotes ? std::move(*remotes) : std::vector<std::shared_ptr<RemoteLeafOpts>>{};
      } else if (key == "reconnect" || key == "reconnect_delay" || key == "reconnect_interval") {
        o.LeafNode.ReconnectInterval = std::chrono::seconds(asInt(*val));
      } else if (key == "tls") {
        TLSConfigOpts tc;
        if (auto e = parseTLS(kv, tc)) {
          r.add(e);
          continue;
        }
        // Incoming leaf node connections follow the verify setting of the block, so ClientAuth is
        // not forced as it is for cluster and gateway links. Remotes carry a TLS setup of their
        // own.
        auto cfg = GenTLSConfig(tc);
        if (!cfg) {
          r.err(tk, cfg.error().Text());
          continue;
        }
        o.LeafNode.TLSConfig = *cfg;
        o.LeafNode.TLSTimeout = tc.Timeout;
        o.LeafNode.TLSMap = tc.Map;
      } else if (key == "leafnode_advertise" || key == "advertise") {
        o.LeafNode.Advertise = asString(*val);
      } else if (key == "no_advertise") {
        o.LeafNode.NoAdvertise = asBool(*val);
        o.inConfig["LeafNode.NoAdvertise"] = o.LeafNode.NoAdvertise;
      } else {
        r.unknown(tk, k);
      }
    }
  });
  return nullptr;
}

// ---------------------------------------------------------------------------
// Accounts

struct exportRec {
  // One export as read in the first pass. It refers to other accounts by name, because they may
  // not have been created yet; parseAccounts resolves the names in the second pass.
  std::shared_ptr<Account> acc;
  std::string sub;
  // Absent when the export has no accounts key. In that case the hooks are called with a null
  // list, which makes the export public.
  std::optional<std::vector<std::string>> accs;
  // Kind of response: 0 for single, 1 for stream and 2 for chunked. An export without a response
  // key keeps 0.
  uint8_t rt = 0;
  bool hasLatency = false;
  int sampling = 0;
  std::string latencySubject;
};
// The importing account is filled in by parseAccounts. The exporting one is kept by name until the
// second pass, since its block may come later in the file.
struct importStream {
  std::shared_ptr<Account> acc;
  std::string an, sub, pre;
};
// An empty target subject means that the service keeps its original subject; parseAccounts makes
// that substitution in both passes.
struct importService {
  std::shared_ptr<Account> acc;
  std::string an, sub, to;
};

// Reads a latency setting; errors are returned.
configErrPtr parseServiceLatency(rd& outer, const tokenPtr& latTk, const conf::Value& v, exportRec& out) {
  // The value arrives already unwrapped, so its token comes as a separate argument and is set as
  // the last one read. A plain string is the short form: it names the subject and samples 100
  // percent. In the map form a missing sampling key also means 100, but the subject is required.
  // out is filled after the checks, so an error leaves it untouched.
  rd r(outer.errors, outer.warnings);
  r.lt = latTk;
  return guardError(r, [&]() -> configErrPtr {
    if (v.isString()) {
      out.hasLatency = true;
      out.sampling = 100;
      out.latencySubject = v.str();
      return nullptr;
    }
    if (!v.isMap()) return cerr(latTk, fmt::format("Expected latency entry to be a map/struct or string, got {}", typeName(v)));
    const conf::Map& m = *v.map();
    int64_t sampling = 100;
    if (const conf::Value* sv = m.find("sampling")) {
      auto [stk, s] = r.unwrap(*sv);
      if (s->isInt()) {
        sampling = s->integer();
      } else if (s->isString()) {
        std::string_view txt = s->str();
        // Accepts "25%" as well as "25": the sign is cut off and 25 is stored. A leading plus is
        // removed too, since std::from_chars refuses it, and text left over after the digits makes
        // the whole value invalid.
        if (!txt.empty() && txt.back() == '%') txt.remove_suffix(1);
        std::string_view d = txt;
        if (!d.empty() && d[0] == '+') d.remove_prefix(1);
        int64_t n = 0;
        auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
        if (d.empty() || ec != std::errc() || p != d.data() + d.size())
          return cerr(stk, fmt::format("Failed to parse latency sample: strconv.Atoi: parsing {}: invalid syntax",
                                       base::Quote(txt)));
        sampling = n;
      } else {
        return cerr(stk, fmt::format("Expected latency sample to be a string or map/struct, got {}", typeName(*s)));
      }
      // Covers both the integer and the string form. It also guarantees that the 64-bit number
      // fits the int field when it is cast below.
      if (sampling < 1 || sampling > 100) return cerr(stk, "bad sampling percentage, should be 1-100");
    }
    const conf::Value* subj = m.find("subject");
    if (!subj) return cerr(latTk, "Latency subject required, but missing");
    auto [sjtk, sj] = r.unwrap(*subj);
    if (!sj->isString()) return cerr(sjtk, fmt::format("Expected latency subject to be a string, got {}", typeName(*sj)));
    out.hasLatency = true;
    out.sampling = static_cast<int>(sampling);
    out.latencySubject = sj->str();
    return nullptr;
  });
}

// At most one of the two is set, as the parser refuses a service after a stream and a stream after
// a service. Both are null when the entry had neither or when its type could not be read.
struct exportPair {
  std::shared_ptr<exportRec> stream, service;
};

// The keys of an export may come in any order. Settings read before the stream or service key are
// held in locals and copied into the record when it is created; settings read after it are written
// to the record directly. Both paths are needed, or a setting would be lost in one of the orders.
exportPair parseExportStreamOrService(rd& outer, const conf::Value& v, configErrPtr& ret) {
  rd r(outer.errors, outer.warnings);
  exportPair out;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isMap()) {
      ret = cerr(tk, fmt::format("Export Items should be a map with type entry, got {}", typeName(*pv)));
      return;
    }
    std::shared_ptr<exportRec> curStream, curService;
    std::optional<std::vector<std::string>> accounts;
    uint8_t rt = 0;
    bool rtSeen = false;
    // Kept so that a directive met before a stream is reported at its own place and not at the
    // stream.
    tokenPtr rtTk, latTk;
    exportRec lat;
    bool latSeen = false;
    for (const auto& [k, kv] : *pv->map()) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "stream") {
        if (curService) {
          r.err(ktk, fmt::format("Detected stream {} but already saw a service", base::Quote(valueText(*val))));
          continue;
        }
        if (rtSeen) {
          r.err(rtTk, "Detected response directive on non-service");
          continue;
        }
        if (latSeen) {
          r.err(latTk, "Detected latency directive on non-service");
          continue;
        }
        if (!val->isString()) {
          r.err(ktk, fmt::format("Expected stream name to be string, got {}", typeName(*val)));
          continue;
        }
        curStream = std::make_shared<exportRec>();
        curStream->sub = val->str();
        curStream->accs = accounts;
      } else if (key == "service") {
        if (curStream) {
          r.err(ktk, fmt::format("Detected service {} but already saw a stream", base::Quote(valueText(*val))));
          continue;
        }
        if (!val->isString()) {
          r.err(ktk, fmt::format("Expected service name to be string, got {}", typeName(*val)));
          continue;
        }
        curService = std::make_shared<exportRec>();
        curService->sub = val->str();
        curService->accs = accounts;
        if (rtSeen) curService->rt = rt;
        if (latSeen) {
          curService->hasLatency = true;
          curService->sampling = lat.sampling;
          curService->latencySubject = lat.latencySubject;
        }
      } else if (key == "response" || key == "response_type") {
        // Marked as seen before the value is checked, so a stream that follows is still told that
        // the directive does not belong to it, even when the word itself was invalid.
        rtSeen = true;
        rtTk = ktk;
        if (!val->isString()) {
          r.err(ktk, fmt::format("Expected response type to be string, got {}", typeName(*val)));
          continue;
        }
        std::string word = lower(val->str());
        if (word == "single" || word == "singleton") rt = 0;
        else if (word == "stream") rt = 1;
        else if (word == "chunk" || word == "chunked") rt = 2;
        else {
          r.err(ktk, fmt::format("Unknown response type: {}", base::Quote(val->str())));
          continue;
        }
        if (curService) curService->rt = rt;
        if (curStream) r.err(ktk, "Detected response directive on non-service");
      } else if (key == "accounts") {
        std::vector<std::string> names;
        // Names are gathered in a local list first. A wrong kind in the middle then cuts the
        // reading short before the shared list has been changed.
        for (const auto& e : asArray(*val)) {
          auto [etk, ev] = r.unwrap(e);
          names.push_back(asString(*ev));
        }
        // A second accounts key adds to the first one. The combined list is then copied into the
        // current record, which holds a copy and would not see the change otherwise.
        if (!accounts) accounts = std::vector<std::string>{};
        accounts->insert(accounts->end(), names.begin(), names.end());
        if (curStream) curStream->accs = accounts;
        else if (curService) curService->accs = accounts;
      } else if (key == "latency") {
        latSeen = true;
        latTk = ktk;
        // Read into a fresh record, so that a failed second latency key cannot damage the values
        // of a good earlier one.
        exportRec l;
        if (auto err = parseServiceLatency(r, ktk, *val, l)) {
          r.add(err);
          continue;
        }
        lat = l;
        if (curStream) {
          r.err(ktk, "Detected latency directive on non-service");
          continue;
        }
        if (curService) {
          curService->hasLatency = true;
          curService->sampling = lat.sampling;
          curService->latencySubject = lat.latencySubject;
        }
      } else {
        r.unknown(ktk, k);
      }
    }
    out.stream = curStream;
    out.service = curService;
  });
  return out;
}

// As with exports, at most one of the two is set. The type also lets one function serve both kinds
// of import.
struct importPair {
  std::shared_ptr<importStream> stream;
  std::shared_ptr<importService> service;
};

// Reads the inner map that names the exporting account and its subject. A key that is absent
// leaves its text empty, and the caller treats an empty text as missing. The function has no guard
// of its own, so a wrong kind ends the caller's reading of the whole import.
void parseAccount(rd& r, const conf::Map& m, std::string& an, std::string& sub) {
  for (const auto& [k, kv] : m) {
    auto [tk, val] = r.unwrap(kv);
    std::string key = lower(k);
    if (key == "account") an = asString(*val);
    else if (key == "subject") sub = asString(*val);
    else r.unknown(tk, k);
  }
}

// Follows the same scheme as the export parser: prefix and to may stand before or after the stream
// or service they belong to, and are held in locals until the record exists. A prefix of "p" given
// first is copied into the stream when that is created; given last, it is written into the
// existing stream.
importPair parseImportStreamOrService(rd& outer, const conf::Value& v, configErrPtr& ret) {
  rd r(outer.errors, outer.warnings);
  importPair out;
  guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    if (!pv->isMap()) {
      ret = cerr(tk, fmt::format("Import Items should be a map with type entry, got {}", typeName(*pv)));
      return;
    }
    std::shared_ptr<importStream> curStream;
    std::shared_ptr<importService> curService;
    std::string pre, to;
    for (const auto& [k, kv] : *pv->map()) {
      auto [ktk, val] = r.unwrap(kv);
      std::string key = lower(k);
      if (key == "stream" || key == "service") {
        bool stream = key == "stream";
        if (stream && curService) {
          r.err(ktk, "Detected stream but already saw a service");
          continue;
        }
        if (!stream && curStream) {
          r.err(ktk, "Detected service but already saw a stream");
          continue;
        }
        if (!val->isMap()) {
          r.err(ktk, fmt::format("{} entry should be an account map, got {}", stream ? "Stream" : "Service", typeName(*val)));
          continue;
        }
        std::string an, sub;
        parseAccount(r, *val->map(), an, sub);
        // The second pass looks the account up by name and needs a subject to link, so an import
        // without one of them is dropped here with an error at the entry.
        if (an.empty() || sub.empty()) {
          r.err(ktk, "Expect an account name and a subject");
          continue;
        }
        if (stream) {
          curStream = std::make_shared<importStream>();
          curStream->an = an;
          curStream->sub = sub;
          curStream->pre = pre;
        } else {
          curService = std::make_shared<importService>();
          curService->an = an;
          curService->sub = sub;
          curService->to = to;
        }
      } else if (key == "prefix") {
        pre = asString(*val);
        if (curStream) curStream->pre = pre;
      } else if (key == "to") {
        to = asString(*val);
        if (curService) curService->to = to;
      } else {
        r.unknown(ktk, k);
      }
    }
    out.stream = curStream;
    out.service = curService;
  });
  return out;
}

// The first pass creates the accounts, their users and nkeys, and lists the exports and imports
// without linking them. The second pass links them through the installed hooks. It needs complete
// accounts and a file without errors so far, because it works with names that the first pass may
// have rejected.
void parseAccounts(const conf::Value& v, Options& o, errorList& errors, errorList& warnings) {
  rd r(errors, warnings);
  std::vector<std::shared_ptr<exportRec>> streamExports, serviceExports;
  std::vector<std::shared_ptr<importStream>> streamImports;
  std::vector<std::shared_ptr<importService>> serviceImports;
  // Kept outside the guarded body for the second pass, which has no finer position: its errors all
  // point at the accounts block.
  tokenPtr accountsTk;
  bool completed = guardList(r, [&] {
    auto [tk, pv] = r.unwrap(v);
    accountsTk = tk;
    if (pv->isArray()) {
      // The list form gives names alone, so duplicates have to be looked for by hand, and there
      // are no exports or imports to collect.
      std::set<std::string> seen;
      for (const auto& e : *pv->array()) {
        auto [etk, ev] = r.unwrap(e);
        const std::string& name = asString(*ev);
        if (name == "$G") {
          r.err(etk, fmt::format("{} is a Reserved Account", base::Quote(name)));
          continue;
        }
        if (!seen.insert(name).second) {
          r.err(etk, fmt::format("Duplicate Account Entry: {}", name));
          continue;
        }
        o.Accounts.push_back(NewAccount(name));
      }
      return;
    }
    if (!pv->isMap()) return;
    // Shared by the accounts of the block, since a connecting client gives a user name or key
    // without naming an account; the same name in two accounts would be ambiguous. User names and
    // nkeys use one set.
    std::unordered_set<std::string> names;  // user names and nkeys of the whole block
    for (const auto& [aname, av] : *pv->map()) {
      auto [atk, am] = r.unwrap(av);
      // A map in this place may be a variable that other accounts refer to. It must not become an
      // account of that name.
      if (atk && atk->IsUsedVariable()) continue;
      if (!am->isMap()) {
        r.err(atk, "Expected map entries for accounts");
        continue;
      }
      if (aname == "$G") {
        r.err(atk, fmt::format("{} is a Reserved Account", base::Quote(aname)));
        continue;
      }
      auto acc = NewAccount(aname);
      // Added before its keys are read, so an account with a faulty setting still exists in the
      // list. That does no further linking, because the recorded error ends the function before
      // the second pass.
      o.Accounts.push_back(acc);
      for (const auto& [k, kv] : *am->map()) {
        auto [ktk, val] = r.unwrap(kv);
        std::string key = lower(k);
        if (key == "nkey") {
          if (!val->isString() || !nkeys::IsValidPublicAccountKey(val->str())) {
            r.err(ktk, fmt::format("Not a valid public nkey for an account: {}", base::Quote(valueText(*val))));
            continue;
          }
          acc->Nkey = val->str();
        } else if (key == "imports") {
          configErrPtr ierr;
          auto [tk2, list] = r.unwrap(kv);
          if (!list->isArray()) {
            r.err(tk2, fmt::format("Imports should be an array, got {}", typeName(*list)));
            continue;
          }
          // Lives for one imports list, so two accounts may import to the same subject while one
          // account may not do so twice in that list.
          std::map<std::string, std::shared_ptr<importService>> localSubjects;
          for (const auto& e : *list->array()) {
            configErrPtr eerr;
            auto pair = parseImportStreamOrService(r, e, eerr);
            if (eerr) {
              r.add(eerr);
              continue;
            }
            if (pair.service) {
              // The subject under which the importing account reaches the service. An import with
              // to set to "a" clashes with a later one that has subject "a" and no to, because
              // both would answer on "a". The later import is reported and left out.
              std::string local = pair.service->to.empty() ? pair.service->sub : pair.service->to;
              if (auto prev = localSubjects.find(local); prev != localSubjects.end()) {
                r.err(e.isToken() ? e.token() : nullptr,
                      fmt::format("Duplicate service import subject {}, previously used in import for account {}, "
                                  "subject {}",
                                  base::Quote(local), base::Quote(prev->second->an), base::Quote(prev->second->sub)));
              } else {
                localSubjects[local] = pair.service;
                // The parser does not know which account it is reading for, so the importer is
                // added here. The second pass needs it as the first argument of the hook.
                pair.service->acc = acc;
                serviceImports.push_back(pair.service);
              }
            }
            if (pair.stream) {
              pair.stream->acc = acc;
              streamImports.push_back(pair.stream);
            }
          }
        } else if (key == "exports") {
          auto [tk2, list] = r.unwrap(kv);
          if (!list->isArray()) {
            r.err(tk2, fmt::format("Exports should be an array, got {}", typeName(*list)));
            continue;
          }
          for (const auto& e : *list->array()) {
            configErrPtr eerr;
            auto pair = parseExportStreamOrService(r, e, eerr);
            if (eerr) {
              r.add(eerr);
              continue;
            }
            if (pair.stream) {
              pair.stream->acc = acc;
              streamExports.push_back(pair.stream);
            }
            if (pair.service) {
              pair.service->acc = acc;
              serviceExports.push_back(pair.service);
            }
          }
        } else if (key == "users") {
          auto u = parseUsers(r, kv);
          if (u.err) {
            r.add(u.err);
            continue;
          }
          // A wrong kind inside the users list was recorded by parseUsers and its lists are empty,
          // so no further error is due.
          if (!u.ok) continue;
          for (auto& user : u.users) {
            if (!names.insert(user->Username).second) {
              r.err(ktk, fmt::format("Duplicate user {} detected", base::Quote(user->Username)));
              continue;
            }
            user->Account = acc;
          }
          for (auto& nk : u.nkeys) {
            if (!names.insert(nk->Nkey).second) {
              r.err(ktk, fmt::format("Duplicate nkey {} detected", base::Quote(nk->Nkey)));
              continue;
            }
            nk->Account = acc;
          }
          // Appended and not assigned, because the other accounts and the top-level authorization
          // block add to the same two lists.
          o.Users.insert(o.Users.end(), u.users.begin(), u.users.end());
          o.Nkeys.insert(o.Nkeys.end(), u.nkeys.begin(), u.nkeys.end());
        } else {
          r.unknown(ktk, k);
        }
      }
    }
  });
  // The list holds the errors of the whole file up to now, so a mistake in an earlier top-level
  // key also holds back the linking. That avoids follow-up errors about accounts or subjects which
  // are missing merely because they were refused.
  if (!completed || !errors.empty()) return;

  // Second pass: link exports and imports between the accounts.
  const ConfigHooks& h = GetConfigHooks();
  // The names are looked up here and not during the first pass, so that an import may refer to an
  // account defined further down in the block.
  std::map<std::string, std::shared_ptr<Account>> byName;
  for (const auto& a : o.Accounts) byName[a->Name] = a;
  // Used in place of a hook's result when that hook is not installed. The setting is then reported
  // as an error instead of being dropped silently.
  auto unavailable = base::Error::New("account imports and exports are not available");
  // Turns the account names of an export into account pointers for the hook. A name that is not in
  // the block is recorded and left out, and the remaining names are still looked up. For an export
  // that gave no names the result is absent, and the loops below pass null to the hook.
  auto resolve = [&](const exportRec& e, std::string_view what) -> std::optional<AccountList> {
    if (!e.accs) return std::nullopt;
    AccountList found;
    for (const auto& n : *e.accs) {
      auto it = byName.find(n);
      if (it == byName.end()) {
        r.err(accountsTk, fmt::format("{} account not defined for {} export", base::Quote(n), what));
        continue;
      }
      found.push_back(it->second);
    }
    if (found.empty()) return std::nullopt;
    return found;
  };
  // Exports are added before imports, so an exporting account already has them when an import
  // refers to it. Errors do not stop the loops, which lets one run report each failed link.
  for (const auto& e : streamExports) {
    auto accs = resolve(*e, "stream");
    // The hook gets a pointer to the local list, which is gone after this turn of the loop.
    base::Error err = h.AddStreamExport ? h.AddStreamExport(*e->acc, e->sub, accs ? &*accs : nullptr) : unavailable;
    if (err) r.err(accountsTk, fmt::format("Error adding stream export {}: {}", base::Quote(e->sub), err.Text()));
  }
  for (const auto& e : serviceExports) {
    auto accs = resolve(*e, "service");
    base::Error err = h.AddServiceExportWithResponse
                          ? h.AddServiceExportWithResponse(*e->acc, e->sub, e->rt, accs ? &*accs : nullptr)
                          : unavailable;
    if (err) {
      r.err(accountsTk, fmt::format("Error adding service export {}: {}", base::Quote(e->sub), err.Text()));
      // Tracking is set up on an export that exists, so a failed one skips the latency step.
      continue;
    }
    if (e->hasLatency) {
      // Latency results need the system account. The check works wherever the system_account key
      // stands in the file, because processConfigFile reads that key before the others.
      if (o.SystemAccount.empty()) {
        r.err(accountsTk, fmt::format("Error adding service latency sampling for {}: {}", base::Quote(e->sub),
                                      "system account not setup"));
        continue;
      }
      base::Error lerr = h.TrackServiceExportWithSampling
                             ? h.TrackServiceExportWithSampling(*e->acc, e->sub, e->latencySubject, e->sampling)
                             : unavailable;
      if (lerr)
        r.err(accountsTk, fmt::format("Error adding service latency sampling for {} on subject {}: {}",
                                      base::Quote(e->sub), base::Quote(e->latencySubject), lerr.Text()));
    }
  }
  for (const auto& im : streamImports) {
    auto it = byName.find(im->an);
    if (it == byName.end()) {
      r.err(accountsTk, fmt::format("{} account not defined for stream import", base::Quote(im->an)));
      continue;
    }
    base::Error err =
        h.AddStreamImportWithClaim ? h.AddStreamImportWithClaim(*im->acc, it->second, im->sub, im->pre) : unavailable;
    if (err) r.err(accountsTk, fmt::format("Error adding stream import {}: {}", base::Quote(im->sub), err.Text()));
  }
  for (const auto& im : serviceImports) {
    auto it = byName.find(im->an);
    if (it == byName.end()) {
      r.err(accountsTk, fmt::format("{} account not defined for service import", base::Quote(im->an)));
      continue;
    }
    // The hook takes the local subject before the exported one, both as plain strings, so swapping
    // them would compile without complaint. An import of "a" without a target is linked as "a" to
    // "a".
    std::string to = im->to.empty() ? im->sub : im->to;
    base::Error err =
        h.AddServiceImportWithClaim ? h.AddServiceImportWithClaim(*im->acc, it->second, to, im->sub) : unavailable;
    if (err) r.err(accountsTk, fmt::format("Error adding service import {}: {}", base::Quote(im->sub), err.Text()));
  }
}

// ---------------------------------------------------------------------------
// Top level

configErrPtr configureSystemAccount(Options& o, const conf::Map& m) {
  // Runs before the other top-level keys, as parseAccounts tests o.SystemAccount for latency
  // sampling. If both spellings are present, system_account is used. The lists are local because
  // the single possible error is returned and recorded by processConfigFile.
  errorList e, w;
  rd r(e, w);
  return guardError(r, [&]() -> configErrPtr {
    const conf::Value* v = m.find("system_account");
    if (!v) v = m.find("system");
    if (!v) return nullptr;
    auto [tk, pv] = r.unwrap(*v);
    if (!pv->isString()) return cerr(tk, "system account name must be a string");
    o.SystemAccount = pv->str();
    return nullptr;
  });
}

// Account resolvers over HTTP are given a base URL that ends with a slash. "x" becomes "x/", and
// "x/" is returned as it is.
std::string resolverURL(std::string u) {
  if (u.empty() || u.back() != '/') u += "/";
  return u;
}

// Handles one top-level key. Each call has its own guard, so a wrong kind in one key is recorded
// and the following keys are still read. Blocks are passed on as v, with the token, because their
// readers unwrap for themselves, while simple settings use the plain val.
void processConfigFileLine(Options& o, const std::string& k, const conf::Value& v, errorList& errors,
                           errorList& warnings) {
  rd r(errors, warnings);
  guardList(r, [&] {
    auto [tk, val] = r.unwrap(v);
    std::string key = lower(k);
    // Debug, Trace and the other flags marked here are thereby known to come from the file, which
    // makes a setting of false different from a missing one.
    auto setInConfig = [&](const char* field, bool b) { o.inConfig[field] = b; };
    // For fields of 32 bits. 2147483647 is stored, whereas 2147483648 is recorded as too big and
    // leaves the field as it was. Numbers below the negative limit get the same message.
    auto int32Field = [&](int32_t& dst) {
      int64_t n = asInt(*val);
      if (n > INT32_MAX || n < INT32_MIN) {
        r.err(tk, fmt::format("{} value is too big", k));
        return;
      }
      dst = static_cast<int32_t>(n);
    };
    if (key == "listen" || key == "http" || key == "https") {
      auto hp = parseListen(*val);
      if (!hp) {
        r.err(tk, hp.error().Text());
        return;
      }
      if (key == "listen") {
        o.Host = hp->host;
        o.Port = hp->port;
      } else if (key == "http") {
        // The http and https forms share one host field, so if both are given, the one read later
        // decides it. The ports are separate.
        o.HTTPHost = hp->host;
        o.HTTPPort = hp->port;
      } else {
        o.HTTPHost = hp->host;
        o.HTTPSPort = hp->port;
      }
    } else if (key == "client_advertise") {
      o.ClientAdvertise = asString(*val);
    } else if (key == "port") {
      o.Port = asIntField(*val);
    } else if (key == "server_name") {
      o.ServerName = asString(*val);
    } else if (key == "host" || key == "net") {
      o.Host = asString(*val);
    } else if (key == "debug") {
      o.Debug = asBool(*val);
      setInConfig("Debug", o.Debug);
    } else if (key == "trace") {
      o.Trace = asBool(*val);
      setInConfig("Trace", o.Trace);
    } else if (key == "trace_verbose") {
      o.TraceVerbose = asBool(*val);
      // Verbose tracing is a form of tracing, so Trace takes the same value, and both flags are
      // marked as set by the file.
      o.Trace = o.TraceVerbose;
      setInConfig("TraceVerbose", o.TraceVerbose);
      setInConfig("Trace", o.Trace);
    } else if (key == "logtime") {
      o.Logtime = asBool(*val);
      setInConfig("Logtime", o.Logtime);
    } else if (key == "disable_sublist_cache" || key == "no_sublist_cache") {
      o.NoSublistCache = asBool(*val);
    } else if (key == "accounts") {
      parseAccounts(v, o, errors, warnings);
    } else if (key == "authorization") {
      auto auth = parseAuthorization(r, v);
      if (!auth) return;
      // The credentials are stored before the conflicts are checked. After one of the errors below
      // they remain in o, while the timeout or the users are left out; a caller has to discard the
      // record on errors, as the free function ProcessConfigFile does.
      o.Username = auth->user;
      o.Password = auth->pass;
      o.Authorization = auth->token;
      if ((!auth->user.empty() || !auth->pass.empty()) && !auth->token.empty()) {
        r.err(tk, "Cannot have a user/pass and token");
        return;
      }
      o.AuthTimeout = auth->timeout;
      if (auth->users) {
        if (!auth->user.empty()) {
          r.err(tk, "Can not have a single user/pass and a users array");
          return;
        }
        if (!auth->token.empty()) {
          r.err(tk, "Can not have a token and a users array");
          return;
        }
        // Appended, because an accounts block read earlier may already have put its users here.
        o.Users.insert(o.Users.end(), auth->users->begin(), auth->users->end());
      }
      if (!auth->nkeys.empty()) o.Nkeys.insert(o.Nkeys.end(), auth->nkeys.begin(), auth->nkeys.end());
    } else if (key == "http_port" || key == "monitor_port") {
      o.HTTPPort = asIntField(*val);
    } else if (key == "https_port") {
      o.HTTPSPort = asIntField(*val);
    } else if (key == "http_base_path") {
      o.HTTPBasePath = asString(*val);
    } else if (key == "cluster") {
      // The reader writes its detailed errors to the same lists. r.add records just the error for
      // a value that is no map and ignores a null result.
      r.add(parseCluster(v, o, errors, warnings));
    } else if (key == "gateway") {
      r.add(parseGateway(v, o, errors, warnings));
    } else if (key == "leaf" || key == "leafnodes") {
      r.add(parseLeafNodes(v, o, errors, warnings));
    } else if (key == "logfile" || key == "log_file") {
      o.LogFile = asString(*val);
    } else if (key == "logfile_size_limit" || key == "log_size_limit") {
      o.LogSizeLimit = asInt(*val);
    } else if (key == "syslog") {
      o.Syslog = asBool(*val);
      setInConfig("Syslog", o.Syslog);
    } else if (key == "remote_syslog") {
      o.RemoteSyslog = asString(*val);
    } else if (key == "pidfile" || key == "pid_file") {
      o.PidFile = asString(*val);
    } else if (key == "ports_file_dir") {
      o.PortsFileDir = asString(*val);
    } else if (key == "prof_port") {
      o.ProfPort = asIntField(*val);
    } else if (key == "max_control_line") {
      int32Field(o.MaxControlLine);
    } else if (key == "max_payload") {
      int32Field(o.MaxPayload);
    } else if (key == "max_pending") {
      o.MaxPending = asInt(*val);
    } else if (key == "max_connections" || key == "max_conn") {
      o.MaxConn = asIntField(*val);
    } else if (key == "max_traced_msg_len") {
      o.MaxTracedMsgLen = asInt(*val);
    } else if (key == "max_subscriptions" || key == "max_subs") {
      o.MaxSubs = asIntField(*val);
    } else if (key == "ping_interval") {
      o.PingInterval = parseDuration(r, "ping_interval", tk, *val);
    } else if (key == "ping_max") {
      o.MaxPingsOut = asIntField(*val);
    } else if (key == "tls") {
      TLSConfigOpts tc;
      // parseTLS returns its error, so it has to be added here. For a failed GenTLSConfig, further
      // down, the old configuration is also removed, so the server cannot keep running with
      // settings the file no longer describes.
      if (auto e = parseTLS(v, tc)) {
        r.add(e);
        return;
      }
      auto cfg = GenTLSConfig(tc);
      if (!cfg) {
        o.TLSConfig = nullptr;
        r.err(tk, cfg.error().Text());
        return;
      }
      o.TLSConfig = *cfg;
      o.TLSTimeout = tc.Timeout;
      o.TLSMap = tc.Map;
    } else if (key == "write_deadline") {
      o.WriteDeadline = parseDuration(r, "write_deadline", tk, *val);
    } else if (key == "lame_duck_duration") {
      auto d = base::ParseDuration(asString(*val));
      if (!d) {
        r.err(tk, fmt::format("error parsing lame_duck_duration: {}", d.error().Text()));
        return;
      }
      // Exactly 30 seconds is accepted. A shorter time is refused and not raised to the minimum,
      // and the field keeps its previous value.
      if (*d < std::chrono::seconds(30)) {
        r.err(tk, fmt::format("invalid lame_duck_duration of {}, minimum is 30 seconds", base::DurationString(*d)));
        return;
      }
      o.LameDuckDuration = *d;
    } else if (key == "operator" || key == "operators" || key == "root_operator" || key == "root_operators" ||
               key == "root" || key == "roots") {
      if (!val->isString()) {
        r.err(tk, fmt::format("error parsing operators: unsupported type {}", typeName(*val)));
        o.TrustedOperators.clear();
        return;
      }
      const ConfigHooks& h = GetConfigHooks();
      if (!h.ReadOperatorJWT) {
        r.err(tk, "error parsing operator JWT: operator JWTs are not supported");
        return;
      }
      auto claims = h.ReadOperatorJWT(val->str());
      if (!claims) {
        r.err(tk, fmt::format("error parsing operator JWT: {}", claims.error().Text()));
        return;
      }
      o.TrustedOperators = {*claims};
      // An account resolver can be derived from the operator's claims, but an explicit one has
      // priority in either order: read earlier, it makes this test fail; read later, the resolver
      // key replaces what is set here. A URL that cannot be parsed gives no error, since the file
      // did not ask for this resolver.
      if (!o.AccountResolver && o.TrustedOperators.size() == 1 && h.OperatorAccountServerURL && h.NewURLAccResolver) {
        std::string asu = h.OperatorAccountServerURL(*o.TrustedOperators[0]);
        if (auto u = parseURL(asu, "account resolver")) {
          // The claims may name the root of the service, while lookups go to its accounts path.
          // "/jwt/v1" becomes "/jwt/v1/accounts", and resolverURL then adds the closing slash.
          if (u->Path == "/jwt/v1" || u->Path == "/jwt/v1/") u->Path = "/jwt/v1/accounts";
          o.AccountResolver = h.NewURLAccResolver(resolverURL(u->String()));
        }
      }
    } else if (key == "resolver" || key == "account_resolver" || key == "accounts_resolver") {
      // Cleared first, so that a resolver derived from an operator does not survive a faulty
      // setting. It also lets the test at the end of the branch see that neither form produced a
      // resolver.
      o.AccountResolver = nullptr;
      if (!val->isString()) {
        r.err(tk, fmt::format("error parsing operator resolver, wrong type {}", typeName(*val)));
        return;
      }
      const ConfigHooks& h = GetConfigHooks();
      const std::string& s = val->str();
      // The memory form: MEM or MEMORY (upper or lower case), optionally followed by white space.
      auto findMem = [&]() {
        for (std::string_view w : {"MEMORY", "memory", "MEM", "mem"}) {
          size_t at = s.find(w);
          while (at != std::string::npos) {
            size_t end = at + w.size();
            // The word must be followed by the end of the text or by white space, and the short
            // word may also be the start of the long one. "MEM" matches at once; "MEMO" does not,
            // because "O" is neither white space nor "ORY", so the text goes on to the URL form
            // and is refused there.
            bool boundaryOK = end == s.size() || std::isspace(static_cast<unsigned char>(s[end])) ||
                              (w.size() == 3 && s.compare(end, 3, w == "MEM" ? "ORY" : "ory") == 0);
            if (boundaryOK) return true;
            at = s.find(w, at + 1);
          }
        }
        return false;
      };
      if (findMem()) {
        if (h.NewMemAccResolver) o.AccountResolver = h.NewMemAccResolver();
        else {
          r.err(tk, "error parsing account resolver: account resolvers are not supported");
          return;
        }
      } else {
        // URL("...") or url(...): the text inside the parentheses.
        size_t at = s.find("URL");
        if (at == std::string::npos) at = s.find("url");
        if (at != std::string::npos) {
          std::string_view rest = std::string_view(s).substr(at + 3);
          rest = base::TrimSpace(rest);
          std::string inner;
          if (!rest.empty() && rest[0] == '(') {
            // The last closing parenthesis is used, so one inside the URL does not cut it short.
            // For URL( "abc" ) the part in between is trimmed to "abc" with its quotes, the quotes
            // are removed, and the resolver gets "abc/" once the text has passed parseURL.
            size_t close = rest.rfind(')');
            if (close != std::string_view::npos && close > 0) {
              std::string_view in = base::TrimSpace(rest.substr(1, close - 1));
              if (in.size() >= 2 && in.front() == '"' && in.back() == '"') in = in.substr(1, in.size() - 2);
              inner = std::string(base::TrimSpace(in));
            }
          }
          auto u = parseURL(inner, "account resolver");
          if (!u) {
            r.err(tk, u.error().Text());
            return;
          }
          if (!h.NewURLAccResolver) {
            r.err(tk, "error parsing account resolver: account resolvers are not supported");
            return;
          }
          o.AccountResolver = h.NewURLAccResolver(resolverURL(inner));
        }
      }
      if (!o.AccountResolver) r.err(tk, "error parsing account resolver, should be MEM or URL(\"url\")");
    } else if (key == "resolver_tls") {
      TLSConfigOpts tc;
      if (auto e = parseTLS(v, tc)) {
        r.add(e);
        return;
      }
      auto cfg = GenTLSConfig(tc);
      if (!cfg) {
        o.AccountResolverTLSConfig = nullptr;
        r.err(tk, cfg.error().Text());
        return;
      }
      o.AccountResolverTLSConfig = *cfg;
    } else if (key == "resolver_preload") {
      if (!val->isMap()) {
        r.err(tk, "preload should be a map of account_public_key:account_jwt");
        return;
      }
      // Emptied before reading, so the map holds the entries of this key alone. An entry with a
      // bad value is recorded and skipped, and the others are still stored.
      o.resolverPreloads.clear();
      const ConfigHooks& h = GetConfigHooks();
      for (const auto& [pk, pv] : *val->map()) {
        auto [ptk, jv] = r.unwrap(pv);
        if (!jv->isString()) {
          r.err(ptk, "preload map value should be a string JWT");
          continue;
        }
        // A returned error converts to true, so this branch is taken when decoding fails. It is
        // also taken when no decoder is installed, because a token that cannot be checked must not
        // be preloaded.
        if (!h.DecodeAccountJWT || h.DecodeAccountJWT(jv->str())) {
          r.err(ptk, "invalid account JWT");
          continue;
        }
        o.resolverPreloads[pk] = jv->str();
      }
    } else if (key == "no_auth_user") {
      o.NoAuthUser = asString(*val);
    } else if (key == "system_account" || key == "system") {
      // Set before all other keys.
    } else if (key == "trusted" || key == "trusted_keys") {
      if (val->isString()) {
        // A single key and a list of keys both replace the earlier keys. They are validated after
        // being stored, in the loop at the end, which reports each bad key at the last token read.
        o.TrustedKeys = {val->str()};
      } else if (val->isArray()) {
        std::vector<std::string> keys;
        for (const auto& e : *val->array()) {
          auto [etk, ev] = r.unwrap(e);
          if (!ev->isString()) {
            r.err(etk, fmt::format("error parsing trusted: unsupported type in array {}", typeName(*ev)));
            continue;
          }
          keys.push_back(ev->str());
        }
        o.TrustedKeys = std::move(keys);
      } else {
        r.err(tk, fmt::format("error parsing trusted: unsupported type {}", typeName(*val)));
        return;
      }
      for (const auto& pub : o.TrustedKeys)
        if (!nkeys::IsValidPublicOperatorKey(pub))
          r.err(r.lt, fmt::format("trust key {} required to be a valid public operator nkey", base::Quote(pub)));
    } else if (key == "connect_error_reports") {
      o.ConnectErrorReports = asIntField(*val);
    } else if (key == "reconnect_error_reports") {
      o.ReconnectErrorReports = asIntField(*val);
    } else {
      // The switch silences unknown keys at this level. The plain return ends the lambda and with
      // it the handling of this key; the file's other keys are not affected.
      if (noErrOnUnknownFields.load()) return;
      r.unknown(tk, k);
    }
  });
}

}  // namespace

// Applies to the whole process and to files read after the call, so it has to be set before the
// configuration is processed.
void NoErrOnUnknownFields(bool noError) { noErrOnUnknownFields.store(noError); }

// Replaces the complete set. A hook left empty in the new value does not fall back to the default
// one, and the readers report keys that need it as errors.
void SetConfigHooks(ConfigHooks hooks) {
  std::lock_guard lk(hooksMu);
  hooksRef() = std::move(hooks);
}

// The lock covers the lookup, not the use of the returned reference. SetConfigHooks assigns to the
// same object, so the hooks have to be in place before the configuration is read.
const ConfigHooks& GetConfigHooks() {
  std::lock_guard lk(hooksMu);
  return hooksRef();
}

// A returned error means that the file could not be read or parsed, and no settings were taken
// from it. Mistakes in single settings are collected in problems, with o filled as far as
// possible, so the caller has to look at both. An empty file name is valid and leaves everything
// but ConfigFile as it is.
base::Error processConfigFile(Options& o, const std::string& configFile, processConfigErr& problems) {
  o.ConfigFile = configFile;
  if (configFile.empty()) return {};
  auto m = conf::ParseFileWithChecks(configFile);
  if (!m) return m.error();
  // Has to come before the loop, as the accounts block needs the system account. The loop meets
  // the same key again and passes over it.
  if (auto e = configureSystemAccount(o, **m)) problems.errors.push_back(e);
  for (const auto& [k, v] : **m) processConfigFileLine(o, k, v, problems.errors, problems.warnings);
  return {};
}

// Stricter than the free function below: warnings alone also give an error, with the texts of both
// lists. The settings are written to this object as they are read, so after an error it may be
// partly changed.
base::Error Options::ProcessConfigFile(const std::string& configFile) {
  processConfigErr problems;
  if (auto err = processConfigFile(*this, configFile, problems)) return err;
  if (problems.errors.empty() && problems.warnings.empty()) return {};
  return base::Error::New(problems.Error());
}

// Starts from a fresh record and gives it back only if no errors were found, so a caller does not
// get a partly filled one. Warnings alone do not fail and are not passed on; when there are
// errors, the text contains the warnings as well.
base::Result<OptionsPtr> ProcessConfigFile(const std::string& configFile) {
  auto o = std::make_shared<Options>();
  processConfigErr problems;
  if (auto err = processConfigFile(*o, configFile, problems)) return base::Unexpected(err);
  if (!problems.errors.empty()) return base::Unexpected(base::Error::New(problems.Error()));
  return o;
}

}  // namespace torvan::broker::server::vuzivo::server
