// Configuration reload: re-reads the configuration file, compares the new
// option record with the one in force, refuses the whole reload when a field
// that cannot change at run time differs, and otherwise installs the new
// record and applies each change through its option kind.
//
// A refused reload leaves the options in force untouched: the diff sorts and
// clears fields of a copy only, and the new record is installed only once
// every field passed.
#include "broker/server/vuzivo/server/reload.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/auth.h"
#include "broker/server/vuzivo/server/gateway.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/server/vuzivo/server/monitor_views.h"
#include "broker/server/vuzivo/server/operator.h"
#include "broker/server/vuzivo/server/opts_fields.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/routes.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace {

// ---- deep equality ----

template <class T>
  requires std::is_arithmetic_v<T> || std::is_enum_v<T>
bool deepEqual(const T& a, const T& b) { return a == b; }
bool deepEqual(const std::string& a, const std::string& b) { return a == b; }
bool deepEqual(const Duration& a, const Duration& b) { return a == b; }
bool deepEqual(const URL& a, const URL& b) { return a == b; }
bool deepEqual(const SubjectPermission& a, const SubjectPermission& b) { return a == b; }
bool deepEqual(const ResponsePermission& a, const ResponsePermission& b) { return a == b; }
// Kinds without contents to compare (resolvers, hooks): the same object or
// both absent.
bool deepEqual(const std::shared_ptr<AccountResolver>& a, const std::shared_ptr<AccountResolver>& b) { return a == b; }
// Operators read again from the same token are the same.
bool deepEqual(const std::shared_ptr<OperatorClaims>& a, const std::shared_ptr<OperatorClaims>& b) {
  // A pointer match settles it first, and otherwise both must be present with equal token text, so
  // one absent operator against a present one counts as a change.
  return a == b || (a && b && a->JWT == b->JWT);
}
// Compared by identity, which works because reloadOptions copies the authenticators in force into
// the new record before the comparison runs.
bool deepEqual(const std::shared_ptr<Authentication>& a, const std::shared_ptr<Authentication>& b) { return a == b; }
// Equal only when both are absent. Two resolvers that are both set count as a change, even if they
// came from the same place.
bool deepEqual(const HostResolver& a, const HostResolver& b) { return !a && !b; }
// The vector and pointer forms are declared ahead because the struct overloads below already call
// them on their members. Their bodies come last, where each struct overload is visible for the
// element call.
template <class T>
bool deepEqual(const std::vector<T>& a, const std::vector<T>& b);
template <class T>
bool deepEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b);
template <class T>
bool deepEqual(const std::optional<T>& a, const std::optional<T>& b) {
  // An absent value and a present but empty one are different. The contents are read only when the
  // first test has shown that both sides agree on presence.
  return a.has_value() == b.has_value() && (!a || deepEqual(*a, *b));
}

bool deepEqual(const Permissions& a, const Permissions& b) {
  return deepEqual(a.Publish, b.Publish) && deepEqual(a.Subscribe, b.Subscribe) && deepEqual(a.Response, b.Response);
}
bool deepEqual(const RoutePermissions& a, const RoutePermissions& b) {
  return deepEqual(a.Import, b.Import) && deepEqual(a.Export, b.Export);
}
// Gives an absent account the empty name. Users and imports are compared by account name because
// each parse of the file builds new Account objects, so comparing pointers would report a change
// on every reload.
std::string accName(const std::shared_ptr<Account>& a) { return a ? a->Name : ""; }
bool deepEqual(const User& a, const User& b) {
  return a.Username == b.Username && a.Password == b.Password && deepEqual(a.Permissions, b.Permissions) &&
         accName(a.Account) == accName(b.Account);
}
bool deepEqual(const NkeyUser& a, const NkeyUser& b) {
  return a.Nkey == b.Nkey && deepEqual(a.Permissions, b.Permissions) && accName(a.Account) == accName(b.Account) &&
         a.SigningKey == b.SigningKey;
}

// Stream imports keyed by exporting account, subject and prefix, in any order.
std::multiset<std::string> streamImportKeys(const Account& a) {
  // A multiset keeps duplicates, so importing the same stream twice is not equal to importing it
  // once. The 0x1f separator keeps the parts apart: account "ab" with subject "c" gives a
  // different key from account "a" with subject "bc".
  std::multiset<std::string> out;
  for (const auto& si : a.imports.streams)
    if (si) out.insert(accName(si->acc) + "\x1f" + si->from + "\x1f" + si->prefix);
  return out;
}
// Flattens an export map into comparable keys: one for the subject and one more for each approved
// account. A subject foo approved for B yields "foo" and "foo", 0x1f, "B", so approving a further
// account shows up as a difference.
template <class M>
std::set<std::string> approvedNames(const M& exports) {
  std::set<std::string> out;
  for (const auto& [subject, e] : exports) {
    out.insert(subject);
    if (e && e->approved)
      for (const auto& [name, a] : *e->approved) out.insert(subject + "\x1f" + name);
  }
  return out;
}
// An account of the options is a configuration record: its name, limits,
// imports and exports.
bool deepEqual(const Account& a, const Account& b) {
  // Both accounts stay locked for reading during the whole comparison. The two arguments must be
  // different objects, which the shared_ptr overload ensures by testing identity before it gets
  // here.
  std::shared_lock<base::RWMutex> ga(a.mu);
  std::shared_lock<base::RWMutex> gb(b.mu);
  if (a.Name != b.Name || a.Nkey != b.Nkey || a.mpay != b.mpay || a.msubs != b.msubs || a.mconns != b.mconns ||
      a.mleafs != b.mleafs)
    return false;
  if (streamImportKeys(a) != streamImportKeys(b)) return false;
  // With equal sizes, finding each key of a in b is enough to prove that the key sets match, so no
  // second pass over b is needed.
  if (a.imports.services.size() != b.imports.services.size()) return false;
  for (const auto& [k, si] : a.imports.services) {
    auto it = b.imports.services.find(k);
    // Negating both pointers compares presence only: a null entry matches a null entry, and the
    // next line can then dereference both sides once si is known to be set.
    if (it == b.imports.services.end() || !si != !it->second) return false;
    if (si && (accName(si->acc) != accName(it->second->acc) || si->to != it->second->to)) return false;
  }
  return approvedNames(a.exports.streams) == approvedNames(b.exports.streams) &&
         approvedNames(a.exports.services) == approvedNames(b.exports.services);
}

// Two absent certificates are equal and one absent certificate is a difference. X509_cmp returns 0
// for a match, in the way of strcmp.
bool sameCert(const X509Ptr& a, const X509Ptr& b) {
  if (!a || !b) return !a && !b;
  return X509_cmp(a.get(), b.get()) == 0;
}
// Compares pools position by position, so the same certificates listed in another order count as a
// change. For example, {A, B} against {B, A} stops at index 0 and returns false.
bool samePool(const std::shared_ptr<CertPool>& a, const std::shared_ptr<CertPool>& b) {
  if (!a || !b) return !a && !b;
  if (a->certs.size() != b->certs.size()) return false;
  for (size_t i = 0; i < a->certs.size(); i++)
    if (!sameCert(a->certs[i], b->certs[i])) return false;
  return true;
}
// Certificates, chains and pools are compared by content, not by pointer, because a reload loads
// them again into new objects. A renewed certificate under an unchanged file name is therefore
// seen as a change.
bool deepEqual(const TLSConfig& a, const TLSConfig& b) {
  if (a.Certificates.size() != b.Certificates.size()) return false;
  for (size_t i = 0; i < a.Certificates.size(); i++) {
    const auto& x = a.Certificates[i];
    const auto& y = b.Certificates[i];
    if (x.Chain.size() != y.Chain.size()) return false;
    for (size_t k = 0; k < x.Chain.size(); k++)
      if (!sameCert(x.Chain[k], y.Chain[k])) return false;
    if (!x.PrivateKey != !y.PrivateKey) return false;
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and negative values for key types
    // that differ or cannot be compared, so anything but 1 has to count as a change.
    if (x.PrivateKey && EVP_PKEY_eq(x.PrivateKey.get(), y.PrivateKey.get()) != 1) return false;
  }
  return a.ClientAuth == b.ClientAuth && samePool(a.ClientCAs, b.ClientCAs) && samePool(a.RootCAs, b.RootCAs) &&
         a.CipherSuites == b.CipherSuites && a.CurvePreferences == b.CurvePreferences &&
         a.MinVersion == b.MinVersion && a.PreferServerCipherSuites == b.PreferServerCipherSuites &&
         a.InsecureSkipVerify == b.InsecureSkipVerify && a.ServerName == b.ServerName;
}
bool deepEqual(const ClusterOpts& a, const ClusterOpts& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Username == b.Username && a.Password == b.Password &&
         a.AuthTimeout == b.AuthTimeout && deepEqual(a.Permissions, b.Permissions) && a.TLSTimeout == b.TLSTimeout &&
         deepEqual(a.TLSConfig, b.TLSConfig) && a.TLSMap == b.TLSMap && a.ListenStr == b.ListenStr &&
         a.Advertise == b.Advertise && a.NoAdvertise == b.NoAdvertise && a.ConnectRetries == b.ConnectRetries;
}
bool deepEqual(const RemoteGatewayOpts& a, const RemoteGatewayOpts& b) {
  return a.Name == b.Name && deepEqual(a.TLSConfig, b.TLSConfig) && a.TLSTimeout == b.TLSTimeout &&
         deepEqual(a.URLs, b.URLs);
}
// Covers the TLS settings as well, so a gateway that differs in TLS alone is unequal here.
// diffOptions then compares again with TLS stripped to tell that case from a change it must
// refuse.
bool deepEqual(const GatewayOpts& a, const GatewayOpts& b) {
  return a.Name == b.Name && a.Host == b.Host && a.Port == b.Port && a.Username == b.Username &&
         a.Password == b.Password && a.AuthTimeout == b.AuthTimeout && deepEqual(a.TLSConfig, b.TLSConfig) &&
         a.TLSTimeout == b.TLSTimeout && a.TLSMap == b.TLSMap && a.Advertise == b.Advertise &&
         a.ConnectRetries == b.ConnectRetries && deepEqual(a.Gateways, b.Gateways) &&
         a.RejectUnknown == b.RejectUnknown && deepEqual(a.resolver, b.resolver) &&
         a.sendQSubsBufSize == b.sendQSubsBufSize;
}
bool deepEqual(const RemoteLeafOpts& a, const RemoteLeafOpts& b) {
  return a.LocalAccount == b.LocalAccount && deepEqual(a.URLs, b.URLs) && a.Credentials == b.Credentials &&
         a.TLS == b.TLS && deepEqual(a.TLSConfig, b.TLSConfig) && a.TLSTimeout == b.TLSTimeout && a.Hub == b.Hub &&
         a.DenyImports == b.DenyImports && a.DenyExports == b.DenyExports;
}
bool deepEqual(const LeafNodeOpts& a, const LeafNodeOpts& b) {
  return a.Host == b.Host && a.Port == b.Port && a.Username == b.Username && a.Password == b.Password &&
         a.Account == b.Account && deepEqual(a.Users, b.Users) && a.AuthTimeout == b.AuthTimeout &&
         deepEqual(a.TLSConfig, b.TLSConfig) && a.TLSTimeout == b.TLSTimeout && a.TLSMap == b.TLSMap &&
         a.Advertise == b.Advertise && a.NoAdvertise == b.NoAdvertise && a.ReconnectInterval == b.ReconnectInterval &&
         deepEqual(a.Remotes, b.Remotes) && deepEqual(a.resolver, b.resolver) && a.dialTimeout == b.dialTimeout &&
         a.connDelay == b.connDelay;
}
template <class T>
bool deepEqual(const std::vector<T>& a, const std::vector<T>& b) {
  // Elements are compared by position. Lists whose order has no meaning have to pass through
  // sortValue first, or a mere reordering in the file would look like a change.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!deepEqual(a[i], b[i])) return false;
  return true;
}
template <class T>
bool deepEqual(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  // The identity test saves a deep walk and also keeps the Account overload from taking the read
  // lock of one account twice.
  return a == b || deepEqual(*a, *b);
}

// ---- default text forms (no password or token at any depth) ----

std::string textOf(const std::string& s) { return s; }
// The non-template overload wins over the arithmetic template below for a bool.
std::string textOf(bool b) { return b ? "true" : "false"; }
template <class T>
  requires std::is_arithmetic_v<T>
std::string textOf(T v) { return fmt::format("{}", v); }
std::string textOf(const Duration& d) { return base::DurationString(d); }
// Redacted keeps the password of a URL out of the refusal messages built by diffOptions.
std::string textOf(const URL& u) { return u.Redacted(); }
template <class T>
std::string textOf(const std::vector<T>& v);
template <class T>
std::string textOf(const std::shared_ptr<T>& p);
std::string textOf(const SubjectPermission& p) {
  // An absent list prints as <nil>, which keeps it apart from a list that is present but empty.
  // The doubled braces are how fmt writes a literal brace.
  return fmt::format("{{Allow:{} Deny:{}}}", p.Allow ? textOf(*p.Allow) : "<nil>", p.Deny ? textOf(*p.Deny) : "<nil>");
}
std::string textOf(const ResponsePermission& p) { return fmt::format("{{MaxMsgs:{} Expires:{}}}", p.MaxMsgs, textOf(p.Expires)); }
std::string textOf(const Permissions& p) {
  return fmt::format("{{Publish:{} Subscribe:{} Response:{}}}", textOf(p.Publish), textOf(p.Subscribe),
                     textOf(p.Response));
}
std::string textOf(const RoutePermissions& p) {
  return fmt::format("{{Import:{} Export:{}}}", textOf(p.Import), textOf(p.Export));
}
// The password is left out on purpose of this form: these texts end up in the error returned for a
// refused reload. Any new member added to a text form needs the same check.
std::string textOf(const User& u) {
  return fmt::format("{{Username:{} Permissions:{} Account:{}}}", u.Username, textOf(u.Permissions), accName(u.Account));
}
std::string textOf(const NkeyUser& u) {
  return fmt::format("{{Nkey:{} Permissions:{} Account:{}}}", u.Nkey, textOf(u.Permissions), accName(u.Account));
}
std::string textOf(const Account& a) { return "{Name:" + a.Name + "}"; }
// Shows the number of certificates and two settings only, so two configurations with different
// certificates can print the same text although deepEqual tells them apart.
std::string textOf(const TLSConfig& c) {
  return fmt::format("{{Certificates:{} ClientAuth:{} InsecureSkipVerify:{}}}", c.Certificates.size(),
                     static_cast<int>(c.ClientAuth), c.InsecureSkipVerify);
}
std::string textOf(const std::shared_ptr<AccountResolver>& p) { return p ? "{resolver}" : "<nil>"; }
std::string textOf(const std::shared_ptr<OperatorClaims>& p) { return p ? "{operator}" : "<nil>"; }
std::string textOf(const std::shared_ptr<Authentication>& p) { return p ? "{authenticator}" : "<nil>"; }
std::string textOf(const ClusterOpts& c) {
  return fmt::format(
      "{{Host:{} Port:{} Username:{} AuthTimeout:{} Permissions:{} TLSTimeout:{} TLSConfig:{} TLSMap:{} ListenStr:{} "
      "Advertise:{} NoAdvertise:{} ConnectRetries:{}}}",
      c.Host, c.Port, c.Username, c.AuthTimeout, textOf(c.Permissions), c.TLSTimeout, textOf(c.TLSConfig),
      c.TLSMap, c.ListenStr, c.Advertise, c.NoAdvertise, c.ConnectRetries);
}
std::string textOf(const RemoteGatewayOpts& r) {
  return fmt::format("{{Name:{} TLSConfig:{} TLSTimeout:{} URLs:{}}}", r.Name, textOf(r.TLSConfig), r.TLSTimeout,
                     textOf(r.URLs));
}
std::string textOf(const GatewayOpts& g) {
  return fmt::format(
      "{{Name:{} Host:{} Port:{} Username:{} AuthTimeout:{} TLSConfig:{} TLSTimeout:{} TLSMap:{} Advertise:{} "
      "ConnectRetries:{} Gateways:{} RejectUnknown:{}}}",
      g.Name, g.Host, g.Port, g.Username, g.AuthTimeout, textOf(g.TLSConfig), g.TLSTimeout, g.TLSMap, g.Advertise,
      g.ConnectRetries, textOf(g.Gateways), g.RejectUnknown);
}
std::string textOf(const RemoteLeafOpts& r) {
  return fmt::format("{{LocalAccount:{} URLs:{} Credentials:{} TLS:{} TLSConfig:{} TLSTimeout:{} Hub:{}}}",
                     r.LocalAccount, textOf(r.URLs), r.Credentials, r.TLS, textOf(r.TLSConfig), r.TLSTimeout, r.Hub);
}
std::string textOf(const LeafNodeOpts& l) {
  return fmt::format(
      "{{Host:{} Port:{} Username:{} Account:{} Users:{} AuthTimeout:{} TLSConfig:{} TLSTimeout:{} TLSMap:{} "
      "Advertise:{} NoAdvertise:{} ReconnectInterval:{} Remotes:{}}}",
      l.Host, l.Port, l.Username, l.Account, textOf(l.Users), l.AuthTimeout, textOf(l.TLSConfig), l.TLSTimeout,
      l.TLSMap, l.Advertise, l.NoAdvertise, textOf(l.ReconnectInterval), textOf(l.Remotes));
}
template <class T>
std::string textOf(const std::vector<T>& v) {
  std::string out = "[";
  // Elements are separated by one space and none precedes the first, so a list of a and b prints
  // as [a b] and an empty list as [].
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + textOf(v[i]);
  return out + "]";
}
template <class T>
std::string textOf(const std::shared_ptr<T>& p) {
  // The ampersand marks a value reached through a pointer, as in &{Name:A}, while a null pointer
  // prints as <nil>.
  return p ? "&" + textOf(*p) : "<nil>";
}
// Route URL texts may carry credentials.
std::string redactedRoutes(const std::string& s) {
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Each part is trimmed before parsing, since the list may have blanks after its commas. A
    // parsed URL that names a user is replaced by its redacted form, and other parts are copied as
    // they were, blanks included.
    auto u = ParseURL(base::TrimSpace(part));
    out += u && u->HasPassword ? u->Redacted() : (u && u->HasUser ? u->Redacted() : part);
    if (comma == std::string::npos) break;
    out += ",";
    // Continues just past the comma, which has been copied to the output, so the number of parts
    // stays the same. For "a,b" the second round starts at index 2 and ends the loop because no
    // further comma is found.
    start = comma + 1;
  }
  return out;
}

// ---- imposeOrder ----

Error noOrder(std::string_view kind) {
  // Raised for a field with no entry in the table of fieldOps. The reload fails loudly in that
  // case instead of silently ignoring an option it does not know how to compare.
  return Error::New("OnReload, sort or explicitly skip type: " + std::string(kind));
}
// The overloads of sortValue put lists without a meaningful order into one fixed order before
// comparison. Scalars and records that need no sorting get an empty body, so that adding an option
// of a new type forces a choice at compile time.
template <class T>
  requires std::is_arithmetic_v<T>
Error sortValue(T&) { return {}; }
Error sortValue(std::string&) { return {}; }
Error sortValue(Duration&) { return {}; }
Error sortValue(ClusterOpts&) { return {}; }
Error sortValue(LeafNodeOpts&) { return {}; }
Error sortValue(std::shared_ptr<TLSConfig>&) { return {}; }
Error sortValue(std::shared_ptr<AccountResolver>&) { return {}; }
Error sortValue(std::shared_ptr<Authentication>&) { return {}; }
// Never configured: this server refuses trusted operators.
Error sortValue(std::vector<std::shared_ptr<OperatorClaims>>&) { return {}; }
Error sortValue(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  return {};
}
Error sortValue(std::vector<URL>& v) {
  // URLs are ordered by their full text, so the same routes listed in another order in the file
  // compare as equal.
  std::sort(v.begin(), v.end(), [](const URL& a, const URL& b) { return a.String() < b.String(); });
  return {};
}
Error sortValue(std::vector<std::shared_ptr<User>>& v) {
  // Sorts the pointers and leaves the users themselves alone. Entries must not be null, as the
  // comparison dereferences them.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->Username < b->Username; });
  return {};
}
Error sortValue(std::vector<std::shared_ptr<NkeyUser>>& v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->Nkey < b->Nkey; });
  return {};
}
// By name; the stream imports of each compare in any order (deepEqual), so
// the accounts themselves, which the registry shares, stay as they are.
Error sortValue(std::vector<std::shared_ptr<Account>>& v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return accName(a) < accName(b); });
  return {};
}
// Only the list of remote gateways is sorted, by name. The URLs inside each remote keep their
// order, so reordering those still counts as a change.
Error sortValue(GatewayOpts& g) {
  std::sort(g.Gateways.begin(), g.Gateways.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  return {};
}

// One exported field of Options as the reload sees it.
struct FieldOps {
  // Compares the field in two records. It expects both to have gone through order first.
  bool (*equal)(const Options&, const Options&);
  // Sorts the field in place, so the record passed in is modified.
  Error (*order)(Options&);
  // Gives the text shown as old or new value in a refusal, with secrets left out.
  std::string (*text)(const Options&);
};

// Builds one table entry whose key is the member's spelling. The lambdas capture nothing, which
// lets them convert to the plain function pointers of FieldOps, and overload resolution picks the
// helpers by the member's type.
#define RELOAD_FIELD(NAME)                                                                   \
  {                                                                                          \
    #NAME, FieldOps {                                                                        \
      [](const Options& a, const Options& b) { return deepEqual(a.NAME, b.NAME); },          \
          [](Options& o) { return sortValue(o.NAME); }, [](const Options& o) { return textOf(o.NAME); } \
    }                                                                                        \
  }
// Secrets: compared, never shown.
#define RELOAD_SECRET(NAME)                                                                  \
  {                                                                                          \
    #NAME, FieldOps {                                                                        \
      [](const Options& a, const Options& b) { return deepEqual(a.NAME, b.NAME); },          \
          [](Options& o) { return sortValue(o.NAME); },                                      \
          [](const Options& o) { return std::string(o.NAME.empty() ? "" : "[REDACTED]"); }  \
    }                                                                                        \
  }

// Built once on first use and read-only afterwards. Keys must match the names given by
// OptionsFields letter for letter, and the string_view keys stay valid because they point at
// string literals. An exported option without an entry here makes diffOptions return an error when
// it reaches that field, so a new option needs a line in this table as well as a branch there.
const std::map<std::string_view, FieldOps>& fieldOps() {
  static const std::map<std::string_view, FieldOps> m = {
      RELOAD_FIELD(ConfigFile),
      RELOAD_FIELD(ServerName),
      RELOAD_FIELD(Host),
      RELOAD_FIELD(Port),
      RELOAD_FIELD(ClientAdvertise),
      RELOAD_FIELD(Trace),
      RELOAD_FIELD(Debug),
      RELOAD_FIELD(TraceVerbose),
      RELOAD_FIELD(NoLog),
      RELOAD_FIELD(NoSigs),
      RELOAD_FIELD(NoSublistCache),
      RELOAD_FIELD(DisableShortFirstPing),
      RELOAD_FIELD(Logtime),
      RELOAD_FIELD(MaxConn),
      RELOAD_FIELD(MaxSubs),
      RELOAD_FIELD(Nkeys),
      RELOAD_FIELD(Users),
      RELOAD_FIELD(Accounts),
      RELOAD_FIELD(NoAuthUser),
      RELOAD_FIELD(SystemAccount),
      RELOAD_FIELD(AllowNewAccounts),
      RELOAD_FIELD(Username),
      RELOAD_SECRET(Password),
      RELOAD_SECRET(Authorization),
      RELOAD_FIELD(PingInterval),
      RELOAD_FIELD(MaxPingsOut),
      RELOAD_FIELD(HTTPHost),
      RELOAD_FIELD(HTTPPort),
      RELOAD_FIELD(HTTPBasePath),
      RELOAD_FIELD(HTTPSPort),
      RELOAD_FIELD(AuthTimeout),
      RELOAD_FIELD(MaxControlLine),
      RELOAD_FIELD(MaxPayload),
      RELOAD_FIELD(MaxPending),
      RELOAD_FIELD(Cluster),
      RELOAD_FIELD(Gateway),
      RELOAD_FIELD(LeafNode),
      RELOAD_FIELD(ProfPort),
      RELOAD_FIELD(PidFile),
      RELOAD_FIELD(PortsFileDir),
      RELOAD_FIELD(LogFile),
      RELOAD_FIELD(LogSizeLimit),
      RELOAD_FIELD(Syslog),
      RELOAD_FIELD(RemoteSyslog),
      RELOAD_FIELD(Routes),
      {"RoutesStr", FieldOps{[](const Options& a, const Options& b) { return a.RoutesStr == b.RoutesStr; },
                             [](Options&) { return Error{}; },
                             [](const Options& o) { return redactedRoutes(o.RoutesStr); }}},
      RELOAD_FIELD(TLSTimeout),
      RELOAD_FIELD(TLS),
      RELOAD_FIELD(TLSVerify),
      RELOAD_FIELD(TLSMap),
      RELOAD_FIELD(TLSCert),
      RELOAD_FIELD(TLSKey),
      RELOAD_FIELD(TLSCaCert),
      RELOAD_FIELD(TLSConfig),
      RELOAD_FIELD(WriteDeadline),
      RELOAD_FIELD(MaxClosedClients),
      RELOAD_FIELD(LameDuckDuration),
      RELOAD_FIELD(MaxTracedMsgLen),
      RELOAD_FIELD(TrustedKeys),
      RELOAD_FIELD(TrustedOperators),
      RELOAD_FIELD(AccountResolver),
      RELOAD_FIELD(AccountResolverTLSConfig),
      RELOAD_FIELD(CustomClientAuthentication),
      RELOAD_FIELD(CustomRouterAuthentication),
      RELOAD_FIELD(CheckConfig),
      RELOAD_FIELD(ConnectErrorReports),
      RELOAD_FIELD(ReconnectErrorReports),
  };
  return m;
}

#undef RELOAD_FIELD
#undef RELOAD_SECRET

// ---- option kinds ----

class noopOption : public option {
 public:
  void Apply(Server&) override {}
};
class loggingOption : public noopOption {
 public:
  bool IsLoggingChange() const override { return true; }
};
// Inherits the logging flag too, so a trace change both reconfigures the logger and updates the
// trace flag of existing connections.
class traceLevelOption : public loggingOption {
 public:
  bool IsTraceLevelChange() const override { return true; }
};
// Setting this flag makes applyOptions run reloadAuthorization, which rebuilds accounts and users
// and checks each client again.
class authOption : public noopOption {
 public:
  bool IsAuthChange() const override { return true; }
};

// Kinds whose change is already in the record in force: they only log.
#define NOTICE_KIND(NAME, BASE)                                 \
  class NAME : public BASE {                                    \
   public:                                                      \
    explicit NAME(std::string line) : line_(std::move(line)) {} \
    void Apply(Server& s) override { s.Noticef("%s", line_); }  \
    const char* Kind() const override { return #NAME; }         \
                                                                \
   private:                                                     \
    std::string line_;                                          \
  };
// The second argument decides which refresh follows the log line: traceLevelOption for logger and
// connections, loggingOption for the logger, authOption for accounts and clients, and noopOption
// for none. Picking the wrong base would log the change as done without the refresh that carries
// it out.
NOTICE_KIND(traceOption, traceLevelOption)
NOTICE_KIND(traceVerboseOption, traceLevelOption)
NOTICE_KIND(debugOption, loggingOption)
NOTICE_KIND(logtimeOption, loggingOption)
NOTICE_KIND(logfileOption, loggingOption)
NOTICE_KIND(syslogOption, loggingOption)
NOTICE_KIND(remoteSyslogOption, loggingOption)
NOTICE_KIND(tlsTimeoutOption, noopOption)
NOTICE_KIND(usernameOption, authOption)
NOTICE_KIND(passwordOption, authOption)
NOTICE_KIND(authorizationOption, authOption)
NOTICE_KIND(usersOption, authOption)
NOTICE_KIND(nkeysOption, authOption)
NOTICE_KIND(accountsOption, authOption)
NOTICE_KIND(authTimeoutOption, noopOption)
NOTICE_KIND(pingIntervalOption, noopOption)
NOTICE_KIND(maxPingsOutOption, noopOption)
NOTICE_KIND(writeDeadlineOption, noopOption)
NOTICE_KIND(connectErrorReports, noopOption)
NOTICE_KIND(reconnectErrorReports, noopOption)
#undef NOTICE_KIND

class tlsOption : public noopOption {
 public:
  explicit tlsOption(std::shared_ptr<TLSConfig> c) : c_(std::move(c)) {}
  void Apply(Server& s) override {
    {
      // The info record is shared server state, so it is changed under the server lock. The inner
      // block releases that lock before the notice is logged.
      std::lock_guard<base::Mutex> g(s.mu);
      s.info.TLSRequired = c_ != nullptr;
      // Only the mode that both requires and verifies a client certificate counts as verification.
      // Any weaker client authentication mode is announced as false.
      if (c_) s.info.TLSVerify = c_->ClientAuth == ClientAuthType::RequireAndVerifyClientCert;
    }
    s.Noticef("Reloaded: tls = %s", c_ ? "enabled" : "disabled");
  }
  const char* Kind() const override { return "tlsOption"; }

 private:
  std::shared_ptr<TLSConfig> c_;
};

// Derives from authOption because changed cluster credentials mean that connected routes must be
// authorized again. The change of permissions is reported separately, as it needs the costlier
// exchange done by reloadClusterPermissions.
class clusterOption : public authOption {
 public:
  clusterOption(ClusterOpts c, bool permsChanged) : c_(std::move(c)), permsChanged_(permsChanged) {}
  void Apply(Server& s) override {
    {
      std::lock_guard<base::Mutex> g(s.mu);
      bool tls = c_.TLSConfig != nullptr;
      s.routeInfo.TLSRequired = tls;
      s.routeInfo.TLSVerify = tls;
      // Routes are told to authenticate as soon as a cluster user name is configured.
      s.routeInfo.AuthRequired = !c_.Username.empty();
      // With advertising off, the client URLs are removed from the info sent to routes, otherwise
      // the server's present list is copied in. Both cases are written out because a reload can
      // switch in either direction.
      if (c_.NoAdvertise)
        s.routeInfo.ClientConnectURLs.clear();
      else
        s.routeInfo.ClientConnectURLs = s.clientConnectURLs;
      (void)s.setRouteInfoHostPortAndIP();
    }
    s.Noticef("Reloaded: cluster");
    if (c_.TLSConfig && c_.TLSConfig->InsecureSkipVerify)
      s.Warnf("TLS certificate chain and hostname of solicited routes will not be verified. DO NOT USE IN PRODUCTION!");
  }
  // Computed by diffOptions while both records were at hand. By the time Apply runs, the old
  // permissions are no longer in the record in force.
  bool IsClusterPermsChange() const override { return permsChanged_; }
  const char* Kind() const override { return "clusterOption"; }

 private:
  ClusterOpts c_;
  bool permsChanged_;
};

class routesOption : public noopOption {
 public:
  routesOption(std::vector<URL> add, std::vector<URL> remove) : add_(std::move(add)), remove_(std::move(remove)) {}
  void Apply(Server& s) override {
    // Works on a copy of the route list, so that the server lock is not held while connections are
    // locked and closed.
    std::vector<ClientPtr> routes;
    {
      std::lock_guard<base::Mutex> g(s.mu);
      for (auto& [id, r] : s.routes) routes.push_back(r);
      if (!add_.empty() || !remove_.empty()) s.varzUpdateRouteURLs = true;
    }
    for (const auto& u : remove_) {
      for (auto& r : routes) {
        // The URL is copied under the connection's own lock and compared after its release, since
        // closeConnection below is called without that lock.
        std::optional<URL> url;
        {
          std::lock_guard<base::Mutex> g(r->mu);
          if (r->route) url = r->route->url;
        }
        // Connections without a known URL cannot be matched to a configured route and are left
        // alone.
        if (!url || !(*url == u)) continue;
        // Set before the close, so that closing the connection does not lead to a new attempt to
        // reach the route just removed.
        r->setNoReconnect();
        r->closeConnection(RouteRemoved);
        s.Noticef("Removed route %s", u.Redacted());
      }
    }
    // New routes are dialled after the removed ones have been closed. An empty list is passed on
    // as well when routes were only removed.
    s.solicitRoutes(add_);
    s.Noticef("Reloaded: cluster routes");
  }
  const char* Kind() const override { return "routesOption"; }

 private:
  std::vector<URL> add_, remove_;
};

class maxConnOption : public noopOption {
 public:
  explicit maxConnOption(int n) : n_(n) {}
  void Apply(Server& s) override {
    // Takes a snapshot under the lock and closes connections after releasing it, so that
    // maxConnExceeded is not called with the server lock held.
    std::vector<ClientPtr> clients;
    {
      std::lock_guard<base::Mutex> g(s.mu);
      clients.reserve(s.clients.size());
      for (auto& [id, c] : s.clients) clients.push_back(c);
    }
    int closed = 0;
    // A limit of zero or below closes nobody. With 10 clients and a new limit of 7, the excess is
    // 3 and the first three of the snapshot are closed, in the order of the client map and not by
    // age or activity. A limit equal to the number of clients closes none.
    if (n_ > 0 && n_ < static_cast<int>(clients.size())) {
      int excess = static_cast<int>(clients.size()) - n_;
      for (int i = 0; i < excess; i++) clients[static_cast<size_t>(i)]->maxConnExceeded();
      closed = excess;
      s.Noticef("Closed %d connections to fall within max_connections", closed);
    }
    s.Noticef("Reloaded: max_connections = %d", n_);
  }
  const char* Kind() const override { return "maxConnOption"; }

 private:
  int n_;
};

class pidFileOption : public noopOption {
 public:
  explicit pidFileOption(std::string p) : p_(std::move(p)) {}
  void Apply(Server& s) override {
    // With the path removed from the configuration there is nothing to write, and no notice is
    // logged either.
    if (p_.empty()) return;
    // A failed write is logged and does not undo the reload, because the new record is already in
    // force by the time options are applied.
    if (Error e = s.logPid()) s.Errorf("Failed to write pidfile: %s", e);
    s.Noticef("Reloaded: pid_file = %s", p_);
  }
  const char* Kind() const override { return "pidFileOption"; }

 private:
  std::string p_;
};

class portsFileDirOption : public noopOption {
 public:
  // Keeps the old directory as well, because the record in force already names the new one when
  // Apply runs and the old file could no longer be located from it.
  portsFileDirOption(std::string old, std::string next) : old_(std::move(old)), next_(std::move(next)) {}
  void Apply(Server& s) override {
    s.deletePortsFile(old_);
    s.logPorts();
    s.Noticef("Reloaded: ports_file_dir = %s", next_);
  }
  const char* Kind() const override { return "portsFileDirOption"; }

 private:
  std::string old_, next_;
};

class maxControlLineOption : public noopOption {
 public:
  explicit maxControlLineOption(int32_t n) : n_(n) {}
  void Apply(Server& s) override {
    {
      std::lock_guard<base::Mutex> g(s.mu);
      // The limit is stored in each connected client, so it takes effect without a reconnect. The
      // store is made through the member itself and does not take the client's lock.
      for (auto& [id, c] : s.clients) c->mcl.store(n_);
    }
    s.Noticef("Reloaded: max_control_line = %d", n_);
  }
  const char* Kind() const override { return "maxControlLineOption"; }

 private:
  int32_t n_;
};

class maxPayloadOption : public noopOption {
 public:
  explicit maxPayloadOption(int32_t n) : n_(n) {}
  void Apply(Server& s) override {
    {
      std::lock_guard<base::Mutex> g(s.mu);
      // The value announced in the server info and the limits held by the clients are changed
      // under one hold of the lock, so that a reader holding it sees either both old or both new.
      s.info.MaxPayload = n_;
      for (auto& [id, c] : s.clients) c->mpay.store(n_);
    }
    s.Noticef("Reloaded: max_payload = %d", n_);
  }
  const char* Kind() const override { return "maxPayloadOption"; }

 private:
  int32_t n_;
};

class clientAdvertiseOption : public noopOption {
 public:
  explicit clientAdvertiseOption(std::string a) : a_(std::move(a)) {}
  void Apply(Server& s) override {
    {
      std::lock_guard<base::Mutex> g(s.mu);
      (void)s.setInfoHostPortAndGenerateJSON();
    }
    s.Noticef("Reload: client_advertise = %s", a_);
  }
  const char* Kind() const override { return "clientAdvertiseOption"; }

 private:
  std::string a_;
};

class maxTracedMsgLenOption : public noopOption {
 public:
  explicit maxTracedMsgLenOption(int64_t n) : n_(n) {}
  void Apply(Server& s) override {
    // The record in force holds the new length already.
    s.Noticef("Reloaded: max_traced_msg_len = %d", n_);
  }
  const char* Kind() const override { return "maxTracedMsgLenOption"; }

 private:
  int64_t n_;
};

std::string fmtFloat(double v) { return fmt::format("{}", v); }

// Takes its argument by value, so the caller's options are not altered. Used to find out whether
// two gateway records differ in anything other than TLS.
GatewayOpts withoutTLS(GatewayOpts g) {
  g.TLSConfig = nullptr;
  for (auto& r : g.Gateways)
    if (r) {
      // Copying the outer record copies only the pointers to the remotes. Each remote is cloned
      // before its TLS settings are cleared, or the clearing would reach the options in force
      // through the shared object.
      r = std::make_shared<RemoteGatewayOpts>(*r);
      r->TLSConfig = nullptr;
    }
  return g;
}
LeafNodeOpts withoutTLS(LeafNodeOpts l) {
  l.TLSConfig = nullptr;
  for (auto& r : l.Remotes)
    if (r) {
      // Cloned for the same reason as the remote gateways above: the leaf records are shared with
      // the caller's options.
      r = std::make_shared<RemoteLeafOpts>(*r);
      r->TLSConfig = nullptr;
    }
  return l;
}

}  // namespace

bool reloadKnowsField(std::string_view field) { return fieldOps().count(field) > 0; }

// Sorts one field of the record in place, or returns an error when the table has no entry for it.
Error imposeOrder(Options& o, std::string_view field) {
  auto it = fieldOps().find(field);
  if (it == fieldOps().end()) return noOrder(field);
  return it->second.order(o);
}

// Set difference in both directions. With old {A, B} and next {B, C} it returns add {C} and remove
// {A}. Repeated entries are not merged, and going from {A} to {A, A} gives two empty lists, since
// each URL exists on the other side.
std::pair<std::vector<URL>, std::vector<URL>> diffRoutes(const std::vector<URL>& old, const std::vector<URL>& next) {
  std::vector<URL> add, remove;
  for (const auto& o : old)
    if (std::none_of(next.begin(), next.end(), [&](const URL& n) { return n == o; })) remove.push_back(o);
  for (const auto& n : next)
    if (std::none_of(old.begin(), old.end(), [&](const URL& o) { return n == o; })) add.push_back(n);
  return {add, remove};
}

// Host and port of the cluster listener cannot change at run time. Random ports must have been
// replaced by the port in use before this point, as Server::Reload does, or they would be refused
// here.
Error validateClusterOpts(const ClusterOpts& old, const ClusterOpts& next) {
  if (old.Host != next.Host)
    return Error::New(fmt::format("config reload not supported for cluster host: old={}, new={}", old.Host, next.Host));
  if (old.Port != next.Port)
    return Error::New(fmt::format("config reload not supported for cluster port: old={}, new={}", old.Port, next.Port));
  if (!next.Advertise.empty()) {
    // An advertise address without a port is given 0 by default, and only one that does not parse
    // stops the reload. An empty address means none is set and skips the test.
    if (auto hp = parseHostPort(next.Advertise, 0); !hp)
      return Error::New(fmt::format("invalid Cluster.Advertise value of {}, err={}", next.Advertise, hp.error().Text()));
  }
  return {};
}

// Runs the checks in turn and returns the first error. reloadOptions calls it before the new
// record is installed, so a failure here still leaves the server as it was.
Error validateOptions(Options& o) {
  if (Error e = validateTrustedOperators(o)) return e;
  if (Error e = validateAuth(o)) return e;
  return validateGatewayOptions(o);
}

// Walks the exported fields and turns each difference into an option object. Nothing is applied
// here, so returning an error halfway merely drops the list built so far. Both records are
// modified by the sorting, hence cur has to be a copy of the options in force, and next is later
// installed in its sorted form.
Result<OptionList> diffOptions(Options& cur, Options& next) {
  OptionList out;
  auto refuse = [](const OptionField& f, const FieldOps& ops, const Options& a, const Options& b) {
    return base::Unexpected(Error::New(
        fmt::format("config reload not supported for {}: old={}, new={}", f.name, ops.text(a), ops.text(b))));
  };
  for (const OptionField& f : OptionsFields()) {
    if (!f.exported) continue;
    auto it = fieldOps().find(f.name);
    if (it == fieldOps().end()) return base::Unexpected(noOrder(f.name));
    const FieldOps& ops = it->second;
    // Both sides are sorted before the comparison, so that users {a, b} and {b, a} count as equal.
    if (Error e = ops.order(cur)) return base::Unexpected(e);
    if (Error e = ops.order(next)) return base::Unexpected(e);
    if (ops.equal(cur, next)) continue;
    // The branches below test the lower-case name, while the table lookup above used the exact
    // spelling.
    std::string name = base::ToLower(f.name);
    if (name == "port") {
      // A port of 0 in the new record is no request for a change and is passed over. Any other
      // difference is refused.
      if (next.Port == 0) continue;
      return refuse(f, ops, cur, next);
    } else if (name == "trace") {
      out.push_back(std::make_unique<traceOption>(fmt::format("Reloaded: trace = {}", next.Trace)));
    } else if (name == "traceverbose") {
      out.push_back(std::make_unique<traceVerboseOption>(fmt::format("Reloaded: trace_verbose = {}", next.TraceVerbose)));
    } else if (name == "debug") {
      out.push_back(std::make_unique<debugOption>(fmt::format("Reloaded: debug = {}", next.Debug)));
    } else if (name == "logtime") {
      out.push_back(std::make_unique<logtimeOption>(fmt::format("Reloaded: logtime = {}", next.Logtime)));
    } else if (name == "logfile") {
      out.push_back(std::make_unique<logfileOption>("Reloaded: log_file = " + next.LogFile));
    } else if (name == "syslog") {
      out.push_back(std::make_unique<syslogOption>(fmt::format("Reloaded: syslog = {}", next.Syslog)));
    } else if (name == "remotesyslog") {
      out.push_back(std::make_unique<remoteSyslogOption>("Reloaded: remote_syslog = " + next.RemoteSyslog));
    } else if (name == "tlsconfig") {
      // The option shares ownership of the new TLS configuration, so it stays valid for as long as
      // the option does.
      out.push_back(std::make_unique<tlsOption>(next.TLSConfig));
    } else if (name == "tlstimeout") {
      out.push_back(std::make_unique<tlsTimeoutOption>("Reloaded: tls timeout = " + fmtFloat(next.TLSTimeout)));
    } else if (name == "username") {
      out.push_back(std::make_unique<usernameOption>("Reloaded: authorization username"));
    } else if (name == "password") {
      out.push_back(std::make_unique<passwordOption>("Reloaded: authorization password"));
    } else if (name == "authorization") {
      out.push_back(std::make_unique<authorizationOption>("Reloaded: authorization token"));
    } else if (name == "users") {
      out.push_back(std::make_unique<usersOption>("Reloaded: authorization users"));
    } else if (name == "nkeys") {
      out.push_back(std::make_unique<nkeysOption>("Reloaded: authorization nkey users"));
    } else if (name == "authtimeout") {
      out.push_back(
          std::make_unique<authTimeoutOption>("Reloaded: authorization timeout = " + fmtFloat(next.AuthTimeout)));
    } else if (name == "cluster") {
      // Checks the parts of the cluster that cannot change before the option is created, so a bad
      // cluster section refuses the whole reload.
      if (Error e = validateClusterOpts(cur.Cluster, next.Cluster)) return base::Unexpected(e);
      // Decided here and stored in the option, since only this place sees the old and the new
      // permissions side by side.
      bool permsChanged = !deepEqual(cur.Cluster.Permissions, next.Cluster.Permissions);
      out.push_back(std::make_unique<clusterOption>(next.Cluster, permsChanged));
    } else if (name == "routes") {
      // Only the differences travel with the option, so routes present in both records keep their
      // connections.
      auto [add, remove] = diffRoutes(cur.Routes, next.Routes);
      out.push_back(std::make_unique<routesOption>(std::move(add), std::move(remove)));
    } else if (name == "maxconn") {
      out.push_back(std::make_unique<maxConnOption>(next.MaxConn));
    } else if (name == "pidfile") {
      out.push_back(std::make_unique<pidFileOption>(next.PidFile));
    } else if (name == "portsfiledir") {
      out.push_back(std::make_unique<portsFileDirOption>(cur.PortsFileDir, next.PortsFileDir));
    } else if (name == "maxcontrolline") {
      out.push_back(std::make_unique<maxControlLineOption>(next.MaxControlLine));
    } else if (name == "maxpayload") {
      out.push_back(std::make_unique<maxPayloadOption>(next.MaxPayload));
    } else if (name == "pinginterval") {
      out.push_back(std::make_unique<pingIntervalOption>("Reloaded: ping_interval = " + textOf(next.PingInterval)));
    } else if (name == "maxpingsout") {
      out.push_back(std::make_unique<maxPingsOutOption>(fmt::format("Reloaded: ping_max = {}", next.MaxPingsOut)));
    } else if (name == "writedeadline") {
      out.push_back(
          std::make_unique<writeDeadlineOption>("Reloaded: write_deadline = " + textOf(next.WriteDeadline)));
    } else if (name == "clientadvertise") {
      if (!next.ClientAdvertise.empty()) {
        // The address is parsed only to reject a malformed one while the reload can still be
        // refused. The parsed result is not kept.
        if (auto hp = parseHostPort(next.ClientAdvertise, 0); !hp)
          return base::Unexpected(Error::New(fmt::format("invalid ClientAdvertise value of {}, err={}",
                                                         next.ClientAdvertise, hp.error().Text())));
      }
      out.push_back(std::make_unique<clientAdvertiseOption>(next.ClientAdvertise));
    } else if (name == "accounts" || name == "accountresolvertlsconfig") {
      // Changes in both fields produce two such options and two log lines, but applyOptions still
      // refreshes the authorization only once.
      out.push_back(std::make_unique<accountsOption>("Reloaded: accounts"));
    } else if (name == "accountresolver") {
      // Replacing one resolver by another is allowed, but going from none to one or from one to
      // none is refused. Negating both pointers compares presence only.
      if (!cur.AccountResolver != !next.AccountResolver)
        return base::Unexpected(Error::New("config reload does not support moving to or from an account resolver"));
      out.push_back(std::make_unique<accountsOption>("Reloaded: accounts"));
    } else if (name == "gateway") {
      // A difference in TLS alone is accepted and yields no option: the new settings come into
      // force with the record. Anything else in the gateway section refuses the reload.
      if (deepEqual(withoutTLS(cur.Gateway), withoutTLS(next.Gateway))) continue;
      return refuse(f, ops, cur, next);
    } else if (name == "leafnode") {
      // Follows the same rule as for gateways: TLS may differ, the rest of the section may not.
      if (deepEqual(withoutTLS(cur.LeafNode), withoutTLS(next.LeafNode))) continue;
      return refuse(f, ops, cur, next);
    } else if (name == "nolog" || name == "nosigs") {
      // The difference is accepted without an option, so the new value is installed with the
      // record and no step runs for it.
      continue;
    } else if (name == "disableshortfirstping") {
      // Keeps the running value by writing it into the new record, so a reload cannot change this
      // setting and is not refused over it either.
      next.DisableShortFirstPing = cur.DisableShortFirstPing;
    } else if (name == "maxtracedmsglen") {
      out.push_back(std::make_unique<maxTracedMsgLenOption>(next.MaxTracedMsgLen));
    } else if (name == "connecterrorreports") {
      out.push_back(std::make_unique<connectErrorReports>(
          fmt::format("Reloaded: connect_error_reports = {}", next.ConnectErrorReports)));
    } else if (name == "reconnecterrorreports") {
      out.push_back(std::make_unique<reconnectErrorReports>(
          fmt::format("Reloaded: reconnect_error_reports = {}", next.ReconnectErrorReports)));
    } else {
      // The default is to refuse: a field that is compared but has no branch above cannot change
      // at run time. A new option that should be reloadable needs its own branch.
      return refuse(f, ops, cur, next);
    }
  }
  return out;
}

// ---- the refreshes ----

namespace {

void reloadClientTraceLevel(Server& s) {
  // With logging switched off there is no trace output to control, so the flags of the connections
  // are left as they are.
  if (s.getOpts()->NoLog) return;
  std::vector<ClientPtr> conns;
  {
    std::lock_guard<base::Mutex> g(s.mu);
    for (auto& [id, c] : s.clients) conns.push_back(c);
    for (auto& [id, c] : s.routes) conns.push_back(c);
    for (auto& [id, c] : s.leafs) conns.push_back(c);
  }
  // Gateway connections are not in the maps above and are collected through the gateway itself,
  // after the server lock has been released.
  if (s.gateway) {
    std::map<uint64_t, ClientPtr> gws;
    s.gateway->getAllGatewayConnections(gws);
    for (auto& [id, c] : gws) conns.push_back(c);
  }
  bool trace = s.TraceEnabled(), sysTrace = s.TraceSysAcc();
  for (auto& c : conns) {
    std::lock_guard<base::Mutex> g(c->mu);
    // System connections trace only if tracing and system account tracing are both on. With trace
    // on and system tracing off, a SYSTEM connection gets false and the others get true.
    c->trace = c->kind == SYSTEM ? sysTrace && trace : trace;
  }
}

// Requires: s.mu held.
bool clientHasMovedToDifferentAccount(Server& s, Client& c) {
  // The identity is copied under the client's lock and looked up after its release. The server
  // lock held by the caller keeps the user and key maps stable during the lookup.
  std::string nkey, user, cur;
  {
    std::lock_guard<base::Mutex> g(c.mu);
    nkey = c.opts.Nkey;
    user = c.opts.Username;
    if (c.acc) cur = c.acc->AccountName();
  }
  std::shared_ptr<Account> bound;
  // The key takes precedence over the user name, so a client that gave both is judged by its key
  // alone. If user bob was bound to A and the new map binds him to B, the names differ and the
  // result is true.
  if (!nkey.empty()) {
    if (s.nkeys)
      if (auto it = s.nkeys->find(nkey); it != s.nkeys->end()) bound = it->second->Account;
  } else if (!user.empty()) {
    if (s.users)
      if (auto it = s.users->find(user); it != s.users->end()) bound = it->second->Account;
  } else {
    // A client with neither key nor user name cannot be traced to an account entry. It counts as
    // staying, and isClientAuthorized decides about it later.
    return false;
  }
  // A user or key that is gone, or has no account, has moved too.
  return !bound || bound->Name != cur;
}

// Rebuilds accounts, users and keys from the record in force, moves the live state of old accounts
// to their successors and then checks clients and routes again. Connections are sorted into groups
// under the server lock, but closed or checked only after its release.
void reloadAuthorization(Server& s) {
  std::vector<ClientPtr> moved, others, routes;
  std::set<std::string> importsChanged;
  // The old accounts live until the clients are re-checked: shadow
  // subscriptions of their stream imports still refer to them.
  std::map<std::string, std::shared_ptr<Account>> old;
  {
    std::unique_lock<base::Mutex> g(s.mu);
    // Without trusted keys the accounts come from the configuration file and are built anew. With
    // them and a resolver, the existing accounts are refreshed in place by the other branch.
    if (s.trustedKeys.empty()) {
      // The old accounts have to be saved before the registry is cleared, as their clients,
      // subject index and counters are needed below.
      for (auto& a : s.accounts.Values()) old[a->Name] = a;
      s.accounts.Clear();
      s.gacc.reset();
      s.users.reset();
      s.nkeys.reset();
      // An error is only logged: the new options are already installed and there is no way back to
      // the old accounts at this point.
      if (Error e = s.configureAccounts()) s.Errorf("Reloaded: accounts: %s", e);
      s.configureAuthorization();
      for (auto& acc : s.accounts.Values()) {
        auto it = old.find(acc->Name);
        // An account that is new in the configuration has no predecessor, so there is nothing to
        // take over.
        if (it == old.end()) continue;
        Account& oa = *it->second;
        std::unique_ptr<std::unordered_set<Client*>> clients;
        SublistPtr sl;
        std::unique_ptr<std::map<std::string, int32_t>> rm, lqws;
        std::unique_ptr<std::map<std::string, std::vector<serviceRespEntry>>> respMap;
        int32_t sysclients, nleafs;
        std::vector<Client*> lleafs;
        bool hadStreamImports;
        {
          // The state is lifted out into locals under the old account's lock and stored under the
          // new one's further down, so the two locks are not held together.
          std::unique_lock<base::RWMutex> og(oa.mu);
          clients = std::move(oa.clients);
          sl = oa.sl;
          rm = std::move(oa.rm);
          lqws = std::move(oa.lqws);
          respMap = std::move(oa.respMap);
          sysclients = oa.sysclients;
          nleafs = oa.nleafs;
          lleafs = oa.lleafs;
          hadStreamImports = !oa.imports.streams.empty();
        }
        bool changed = streamImportKeys(oa) != streamImportKeys(*acc);
        std::unique_lock<base::RWMutex> ng(acc->mu);
        // Members that were null in the old account are skipped, so the new account keeps what it
        // was set up with. The counters below are plain numbers and are carried over as they are.
        if (clients) acc->clients = std::move(clients);
        if (sl) acc->sl = sl;
        if (rm) acc->rm = std::move(rm);
        if (lqws) acc->lqws = std::move(lqws);
        if (respMap) acc->respMap = std::move(respMap);
        acc->sysclients = sysclients;
        acc->nleafs = nleafs;
        acc->lleafs = std::move(lleafs);
        // Shadows of stream imports refer to the import records, which the
        // new account holds anew: rebuild them whenever there are any.
        if (changed || hadStreamImports || !acc->imports.streams.empty()) importsChanged.insert(acc->Name);
      }
    } else if (s.getOpts()->AccountResolver) {
      // Accounts come from the resolver: the reloaded preloads replace what
      // it held, so every account is fetched again and applied, or dropped.
      if (Error e = s.configureResolver()) s.Errorf("Reloaded: account resolver: %s", e);
      // This refresh applies to the in-memory resolver only, whose contents come from the preloads
      // in the configuration.
      if (dynamic_cast<MemAccResolver*>(s.accResolver.get())) {
        s.checkResolvePreloads();
        std::vector<std::shared_ptr<Account>> accs;
        // The global account is left out, so it is neither looked up in the resolver nor deleted
        // for lack of claims there.
        for (auto& a : s.accounts.Values())
          if (a != s.gacc) accs.push_back(a);
        // Applying claims looks accounts up and takes their locks: never
        // under the server lock.
        g.unlock();
        for (auto& a : accs) {
          auto fc = s.fetchAccountClaims(a->Name);
          if (!fc) {
            s.Noticef("Reloaded: deleting account [removed]: %s", base::Quote(a->Name));
            // An account that the resolver no longer knows leaves the registry, and the loop goes
            // on with the next one.
            s.accounts.Delete(a->Name);
            continue;
          }
          // Unchanged claims are reported as an error value too, but they mean that the account is
          // already up to date, so only other errors lead to its removal.
          if (Error e = s.updateAccountWithClaimJWT(a, fc->second); e && e != ErrAccountResolverSameClaims) {
            s.Noticef("Reloaded: deleting account [bad claims]: %s", base::Quote(a->Name));
            s.accounts.Delete(a->Name);
          }
        }
        // The lock is taken again because the client and route maps are read next. They may have
        // changed in the meantime, which is why the connections are collected only from here on.
        g.lock();
      }
    }
    // Has to come after the new user and key maps are in place, since the test compares each
    // client's account with those maps.
    for (auto& [id, c] : s.clients) {
      if (clientHasMovedToDifferentAccount(s, *c))
        moved.push_back(c);
      else
        others.push_back(c);
    }
    for (auto& [id, r] : s.routes) routes.push_back(r);
    // The clients that stay are bound to the new account of the same name,
    // which took over the old one's connection set and subject index.
    for (auto& c : others) {
      std::lock_guard<base::Mutex> cg(c->mu);
      if (!c->acc) continue;
      // If no account of that name exists any more, the client keeps its old one for now. The
      // authorization check below decides whether it may stay.
      if (auto na = s.accounts.Load(c->acc->AccountName())) c->acc = na;
    }
  }
  // The send loop picks up the new system account.
  s.resetEventing();
  for (auto& c : moved) c->closeConnection(ClientClosed);
  for (auto& c : others) {
    // Clients that are still authorized have their subscriptions processed again and learn which
    // accounts had changes in stream imports. Those that fail are treated as an authorization
    // violation.
    if (s.isClientAuthorized(*c))
      c->processSubsOnConfigReload(importsChanged);
    else
      c->authViolation();
  }
  for (auto& r : routes) {
    bool solicited;
    {
      std::lock_guard<base::Mutex> g(r->mu);
      solicited = r->route && r->route->didSolicit;
    }
    // Routes that this server dialled itself are exempt from the check, which is made only for
    // routes that connected to it.
    if (solicited || s.isRouterAuthorized(*r)) continue;
    // Reconnecting is disabled before the violation is handled, so that a rejected route is not
    // tried again.
    r->setNoReconnect();
    r->authViolation();
  }
}

std::shared_ptr<SubjectPermissionList> permListOf(const std::shared_ptr<SubjectPermission>& p) {
  // Null stays null, so an absent permission is not turned into a present but empty one.
  if (!p) return nullptr;
  auto l = std::make_shared<SubjectPermissionList>();
  l->Allow = p->Allow;
  l->Deny = p->Deny;
  return l;
}

// Route permissions on a connection: Import is what this server sends
// (publish), Export what it accepts (subscribe). Requires: c.mu held.
void setRoutePerms(Client& c, const std::shared_ptr<RoutePermissions>& rp) {
  if (!rp) {
    // No cluster permissions means no limits, so those set by an earlier configuration have to be
    // removed.
    c.perms.reset();
    return;
  }
  Permissions p;
  p.Publish = rp->Import;
  p.Subscribe = rp->Export;
  c.setPermissions(&p);
}

// Brings existing routes in line with changed cluster permissions without dropping them. It
// announces the new permissions, discards remote subscriptions that are no longer accepted, and
// sends or withdraws local subscriptions whose permission has changed.
void reloadClusterPermissions(Server& s, const std::shared_ptr<RoutePermissions>& oldPerms) {
  std::shared_ptr<RoutePermissions> newPerms;
  std::vector<ClientPtr> routes;
  int withProto = 0;
  std::string infoJSON;
  std::shared_ptr<Account> acc;
  {
    std::lock_guard<base::Mutex> g(s.mu);
    // Reads the new permissions from the record already in force. The old ones come in as a
    // parameter because that record no longer holds them.
    newPerms = s.getOpts()->Cluster.Permissions;
    for (auto& [id, r] : s.routes) {
      routes.push_back(r);
      // The route lock is taken inside the server lock, so code that holds a connection lock must
      // not go on to take the server lock.
      std::lock_guard<base::Mutex> rg(r->mu);
      if (r->opts.Protocol > 0) withProto++;
    }
    s.routeInfo.Import = newPerms ? permListOf(newPerms->Import) : nullptr;
    s.routeInfo.Export = newPerms ? permListOf(newPerms->Export) : nullptr;
    s.generateRouteInfoJSON();
    // The text is copied under the lock, so each route is sent the same version even if the info
    // is generated again later.
    infoJSON = s.routeInfoJSON;
    acc = s.gacc;
  }
  // Returns only after the route info has been updated, so routes that connect later are given the
  // new permissions as well.
  if (routes.empty()) return;
  // If no route speaks a protocol above 0, none can take the update on a live connection. All are
  // closed and the comparison of subscriptions is skipped.
  if (withProto == 0) {
    for (auto& r : routes) r->closeConnection(RouteRemoved);
    return;
  }
  // Detached connections that only test subjects against permissions.
  Client oldTester(nullptr, nullptr, ROUTER), newTester(nullptr, nullptr, ROUTER);
  {
    std::lock_guard<base::Mutex> g(oldTester.mu);
    setRoutePerms(oldTester, oldPerms);
  }
  {
    std::lock_guard<base::Mutex> g(newTester.mu);
    setRoutePerms(newTester, newPerms);
  }
  std::vector<SubPtr> local;
  local.reserve(4096);
  if (acc && acc->sl) acc->sl->localSubs(local);
  std::vector<SubPtr> subsNeeded, unsubsNeeded;
  for (auto& sub : local) {
    // Each local subscription is tested against both sets of rules. If Import changes from
    // allowing foo to allowing bar, a subscription on bar is sent with RS+, one on foo is
    // withdrawn with RS-, and one allowed or denied under both sets causes no traffic.
    bool canNow = newTester.pubAllowedFullCheck(sub->subject, false);
    bool couldBefore = oldTester.pubAllowedFullCheck(sub->subject, false);
    if (canNow && !couldBefore)
      subsNeeded.push_back(sub);
    else if (couldBefore && !canNow)
      unsubsNeeded.push_back(sub);
  }
  std::vector<SubPtr> removed;
  for (auto& r : routes) {
    // A unique_lock is used because the lock must be released before closeConnection and is handed
    // to enqueueProtoAndFlush further down.
    std::unique_lock<base::Mutex> lk(r->mu);
    if (r->opts.Protocol == 0) {
      lk.unlock();
      r->closeConnection(RouteRemoved);
      continue;
    }
    // Must come before the loop below, since canSubscribe judges by the permissions set on the
    // connection.
    setRoutePerms(*r, newPerms);
    for (auto it = r->subs.begin(); it != r->subs.end();) {
      if (!r->canSubscribe(it->second->subject)) {
        removed.push_back(it->second);
        // Erasing returns the next valid iterator, so the loop advances only in the other branch.
        // The subscription is noted first, as its map entry is gone afterwards.
        it = r->subs.erase(it);
      } else {
        ++it;
      }
    }
    // The info goes out before the subscription lines, so the other side learns of the new
    // permissions before it receives changes that follow from them.
    r->enqueueProtoAndFlush(infoJSON, true, &lk);
    std::string buf;
    // Appends one protocol line. For account A, subject foo, queue q and weight 3 it gives "RS+ A
    // foo q 3", and the withdrawal is "RS- A foo q" without a weight. Subscriptions without a
    // queue end after the subject.
    auto line = [&](bool plus, const SubPtr& sub) {
      buf += plus ? "RS+ " : "RS- ";
      buf += acc ? acc->Name : kGlobalAccountName;
      buf += ' ';
      buf += sub->subject;
      if (sub->hasQueue) {
        buf += ' ';
        buf += sub->queue;
        if (plus) {
          // The weight is looked up under subject, blank and queue, and stays 1 if the account has
          // no entry. The account lock is taken here while the route lock is held, so the order is
          // route first and account second.
          int32_t w = 1;
          if (acc) {
            std::shared_lock<base::RWMutex> ag(acc->mu);
            if (acc->rm)
              if (auto it = acc->rm->find(sub->subject + " " + sub->queue); it != acc->rm->end()) w = it->second;
          }
          buf += ' ' + std::to_string(w);
        }
      }
      buf += "\r\n";
    };
    for (auto& sub : subsNeeded) line(true, sub);
    for (auto& sub : unsubsNeeded) line(false, sub);
    // All lines for a route are sent in one go, and nothing is sent if no permission changed for
    // any local subscription.
    if (!buf.empty()) r->enqueueProtoAndFlush(buf, true, &lk);
  }
  // Done once after the loop, when no route lock is held any more.
  if (acc && acc->sl && !removed.empty()) (void)acc->sl->RemoveBatch(removed);
}

// Applies the options one by one while collecting what they ask for, then runs each requested
// refresh at most once. Five changed authorization fields thus lead to a single
// reloadAuthorization.
void applyOptions(Server& s, const std::shared_ptr<RoutePermissions>& oldClusterPerms, OptionList& changed) {
  bool logging = false, traceLevel = false, auth = false, clusterPerms = false;
  for (auto& o : changed) {
    o->Apply(s);
    logging |= o->IsLoggingChange();
    traceLevel |= o->IsTraceLevelChange();
    auth |= o->IsAuthChange();
    clusterPerms |= o->IsClusterPermsChange();
  }
  // The logger comes first so that messages of the later refreshes reach the new log target.
  if (logging) s.ConfigureLogger();
  if (traceLevel) reloadClientTraceLevel(s);
  if (auth) reloadAuthorization(s);
  // Has to follow reloadAuthorization, which may replace the global account whose subscriptions
  // are compared here.
  if (clusterPerms) reloadClusterPermissions(s, oldClusterPerms);
  s.Noticef("Reloaded server configuration");
}

}  // namespace

Error Server::reloadOptions(Options& cur, std::shared_ptr<Options> next) {
  // The authenticators are set in code and not in the file, so they are carried over. Without this
  // a server that uses one would see a difference in a field that diffOptions refuses to change.
  next->CustomClientAuthentication = cur.CustomClientAuthentication;
  next->CustomRouterAuthentication = cur.CustomRouterAuthentication;
  auto changed = diffOptions(cur, *next);
  if (!changed) return changed.error();
  // If nothing calls for an option, validation is skipped, but the new record is still installed
  // below.
  if (!changed->empty())
    if (Error e = validateOptions(*next)) return e;
  auto oldClusterPerms = cur.Cluster.Permissions;
  // The point of no return: errors up to here leave the running options untouched, while later
  // ones are only logged. It has to precede applyOptions, whose steps read the new values through
  // getOpts.
  setOpts(next);
  applyOptions(*this, oldClusterPerms, *changed);
  return {};
}

Error Server::Reload() {
  // Held for the entire reload so that two requests cannot interleave their comparing and
  // installing. The server lock is taken only briefly inside it, and the file is parsed without
  // it.
  std::lock_guard<base::Mutex> serial(reloadMu);
  std::string file;
  {
    std::lock_guard<base::Mutex> g(mu);
    file = configFile;
  }
  if (file.empty()) return Error::New("can only reload config when a file is provided using -c or --config");
  auto parsed = base::Blocking([&] { return ProcessConfigFile(file); });
  if (!parsed) return parsed.error();
  std::shared_ptr<Options> next = *parsed;
  // The diff works on a copy: a refused reload leaves the record in force
  // exactly as it was.
  std::shared_ptr<Options> cur = getOpts()->Clone();
  // TrustedKeys has no branch in diffOptions, so any difference there refuses the reload. When
  // operators are configured, the keys are dropped from the copy before the comparison, and the
  // record in force keeps its own.
  if (!cur->TrustedOperators.empty() && !cur->TrustedKeys.empty()) cur->TrustedKeys.clear();
  int clientPort = cur->Port, clusterPort = cur->Cluster.Port, gatewayPort = cur->Gateway.Port,
      leafPort = cur->LeafNode.Port;
  setBaselineOptions(*next);
  // Takes over the port in use, because diffOptions passes over a 0 and the record would otherwise
  // be installed with it.
  if (next->Port == 0) next->Port = clientPort;
  // A request for a random port means keeping the one already chosen. If the cluster listens on
  // 5001, the new record gets 5001 too, whereas comparing kRandomPort with 5001 would refuse the
  // reload. Gateway and leaf node ports follow the same rule.
  if (next->Cluster.Port == kRandomPort) next->Cluster.Port = clusterPort;
  if (next->Gateway.Port == kRandomPort) next->Gateway.Port = gatewayPort;
  if (next->LeafNode.Port == kRandomPort) next->LeafNode.Port = leafPort;
  if (Error e = reloadOptions(*cur, next)) return e;
  // The lock for the monitoring data is taken before the server lock, and both are needed for the
  // update below. The time of configuration changes only after a successful reload, since a
  // refused one has already returned.
  std::lock_guard<base::Mutex> vg(varzMu);
  std::lock_guard<base::Mutex> g(mu);
  configTime = base::WallClock::now();
  updateVarzConfigReloadableFields(varz.get());
  return {};
}

}  // namespace torvan::broker::server::vuzivo::server
