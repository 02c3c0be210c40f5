/*
 * Decides whether a connecting peer is admitted, and as which user. At configuration time the
 * options' users and nkey users are cloned into the server's maps and bound to accounts; at login
 * checkAuthentication picks a path by connection kind. Clients go through a pluggable
 * authenticator if one is set, otherwise through a shared path that tries a user JWT, an nkey
 * signature, a certificate or password user, and last a single token or user. Routes and gateways
 * are compared with one configured user. The maps are read under the server's mu, which is
 * released before signatures and passwords are checked.
 */
#include "base/sync.h"
#include "broker/server/vuzivo/server/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "broker/server/vuzivo/server/accounts.h"
#include "broker/server/vuzivo/server/certs.h"
#include "broker/server/vuzivo/server/jwt.h"
#include "broker/pkg/nkeys/nkeys.h"
#include "broker/server/vuzivo/server/opts.h"
#include "broker/server/vuzivo/server/resolver.h"
#include "broker/server/vuzivo/server/server.h"

namespace torvan::broker::server::vuzivo::server {

namespace nkeys = ::torvan::broker::pkg::nkeys;

// Equal-length digests compared in constant time, so neither the content nor
// the length of the secret shows in the timing.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  // Hashing gives 32 bytes for input of any length, so CRYPTO_memcmp below has two buffers of one
  // size even when the inputs differ in length.
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0;
}

namespace {

// Hashes the given password with the stored hash as the setting, which supplies prefix, cost and
// salt, then compares the two complete hash strings. The copies are needed because crypt_rn takes
// NUL-terminated strings.
bool bcryptMatches(std::string_view hash, std::string_view given) {
  std::string h(hash), g(given);
  // crypt_data is a large work area, so it goes on the heap and not on the thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(g.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  // crypt_rn reports failure by null or by a string starting with '*'; a malformed stored hash
  // therefore refuses the login.
  if (!out || out[0] == '*') return false;
  return constantTimeEqual(out, h);
}

// The view of a client connection given to a pluggable authenticator.
class ClientAuthView : public ClientAuthentication {
 public:
  // Holds a reference, so the view must not outlive the client. The callers here create it on the
  // stack for the length of one Check.
  explicit ClientAuthView(Client& c) : c_(c) {}
  const ClientOpts& GetOpts() override { return c_.GetOpts(); }
  std::optional<base::tls::ConnectionState> GetTLSConnectionState() override {
    // The pointer is copied under the client's lock and the TLS state read after the lock is
    // released.
    base::net::ConnPtr nc;
    {
      std::lock_guard<base::Mutex> g(c_.mu);
      nc = c_.nc;
    }
    return tlsStateOf(nc);
  }
  void RegisterUser(const User& u) override { c_.RegisterUser(u); }
  std::optional<base::net::Addr> RemoteAddress() override { return c_.RemoteAddress(); }

 private:
  Client& c_;
};

// An absent list and an empty one come out the same: the key is left out. The empty allow list
// added by validateResponsePermissions therefore shows as an empty "publish" object.
nlohmann::json subjectPermissionJSON(const SubjectPermission& sp) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (sp.Allow && !sp.Allow->empty()) j["allow"] = *sp.Allow;
  if (sp.Deny && !sp.Deny->empty()) j["deny"] = *sp.Deny;
  return j;
}

}  // namespace

bool isBcrypt(std::string_view p) {
  return p.starts_with("$2a$") || p.starts_with("$2b$") || p.starts_with("$2x$") || p.starts_with("$2y$");
}

// The form of the stored value picks the comparison. A bcrypt hash sent as the password fails,
// because it is hashed again before being compared.
bool comparePasswords(std::string_view stored, std::string_view given) {
  if (isBcrypt(stored)) return bcryptMatches(stored, given);
  return constantTimeEqual(stored, given);
}

// A null connection also gives none, since dynamic_cast of a null pointer yields null.
std::optional<base::tls::ConnectionState> tlsStateOf(const base::net::ConnPtr& nc) {
  auto* t = dynamic_cast<base::tls::Conn*>(nc.get());
  if (!t) return std::nullopt;
  return t->State();
}

// An empty Error means the options are consistent. Only password users are searched, so the name
// of an nkey user does not satisfy no_auth_user.
Error validateAuth(const Options& o) {
  if (o.NoAuthUser.empty()) return {};
  if (!o.TrustedOperators.empty()) return Error::New("no_auth_user not compatible with Trusted Operator");
  if (o.Users.empty())
    return Error::New("no_auth_user: \"" + o.NoAuthUser + "\" present, but users are not defined");
  for (const auto& u : o.Users)
    if (u && u->Username == o.NoAuthUser) return {};
  return Error::New("no_auth_user: \"" + o.NoAuthUser +
                    "\" not present as user in authorization block or account configuration");
}

// Changes p only when it has a response permission. An allow list that is already there is kept; a
// missing one becomes an empty list, which is not the same as no list. Zero counts and zero
// durations mean "unset" and take the defaults.
void validateResponsePermissions(Permissions* p) {
  if (!p || !p->Response) return;
  if (!p->Publish) p->Publish = std::make_shared<SubjectPermission>();
  if (!p->Publish->Allow) p->Publish->Allow = SubjectList{};
  if (p->Response->MaxMsgs == 0) p->Response->MaxMsgs = kDefaultAllowResponseMaxMsgs;
  if (p->Response->Expires.count() == 0) p->Response->Expires = kDefaultAllowResponseExpiration;
}

nlohmann::json ToJSON(const Permissions& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["publish"] = p.Publish ? subjectPermissionJSON(*p.Publish) : nlohmann::json();
  j["subscribe"] = p.Subscribe ? subjectPermissionJSON(*p.Subscribe) : nlohmann::json();
  // The ttl is the raw tick count of Expires, so its unit is that of the field's duration type.
  if (p.Response) j["responses"] = {{"max", p.Response->MaxMsgs}, {"ttl", p.Response->Expires.count()}};
  return j;
}

nlohmann::json ToJSON(const User& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user"] = u.Username;
  if (u.Permissions) j["permissions"] = ToJSON(*u.Permissions);
  if (u.Account) j["account"] = u.Account->Name;
  return j;
}

nlohmann::json ToJSON(const NkeyUser& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["user"] = u.Nkey;
  if (u.Permissions) j["permissions"] = ToJSON(*u.Permissions);
  if (u.Account) j["account"] = u.Account->Name;
  if (!u.SigningKey.empty()) j["signing_key"] = u.SigningKey;
  return j;
}

// ---- on the server ----

void Server::configureAuthorization() {
  auto o = getOpts();
  if (!o) return;
  // Swaps an account from the options for the registered one of the same name, so that users share
  // the server's object. An account that is not registered is kept as it is.
  auto boundAccount = [&](const std::shared_ptr<server::Account>& a) -> std::shared_ptr<server::Account> {
    if (!a) return nullptr;
    if (auto reg = accounts.Load(a->Name)) return reg;
    return a;
  };
  // The first configured method wins: authenticator, trusted keys, users and nkeys, then the
  // single user or token. The user maps are not filled when one of the first two applies.
  if (o->CustomClientAuthentication) {
    info.AuthRequired = true;
  } else if (!trustedKeys.empty()) {
    info.AuthRequired = true;
  } else if (!o->Nkeys.empty() || !o->Users.empty()) {
    if (!o->Nkeys.empty()) {
      nkeys.emplace();
      for (const auto& n : o->Nkeys) {
        if (!n) continue;
        // The clone takes the account binding and the permission defaults, leaving the options'
        // own entry unchanged.
        auto c = n->Clone();
        c->Account = boundAccount(c->Account);
        validateResponsePermissions(c->Permissions.get());
        (*nkeys)[c->Nkey] = c;
      }
    }
    if (!o->Users.empty()) {
      users.emplace();
      for (const auto& u : o->Users) {
        if (!u) continue;
        auto c = u->Clone();
        c->Account = boundAccount(c->Account);
        validateResponsePermissions(c->Permissions.get());
        (*users)[c->Username] = c;
      }
    }
    // Must follow both loops, as it walks the finished maps and gives entries still without an
    // account the global one.
    assignGlobalAccountToOrphanUsers();
    info.AuthRequired = true;
  } else if (!o->Username.empty() || !o->Authorization.empty()) {
    info.AuthRequired = true;
  } else {
    users.reset();
    info.AuthRequired = false;
  }
}

void Server::assignGlobalAccountToOrphanUsers() {
  if (users)
    for (auto& [k, u] : *users)
      if (!u->Account) u->Account = gacc;
  if (nkeys)
    for (auto& [k, u] : *nkeys)
      if (!u->Account) u->Account = gacc;
}

void Server::checkAuthforWarnings() {
  auto o = getOpts();
  bool warn = !o->Password.empty() && !isBcrypt(o->Password);
  if (!warn) {
    std::lock_guard<base::Mutex> g(mu);
    if (users)
      for (const auto& [name, u] : *users) {
        // With TLSMap a user may have no password because the certificate identifies it. Without
        // this skip the empty string, which is not a bcrypt hash, would raise the warning.
        if (u->Password.empty() && o->TLSMap) continue;
        if (!isBcrypt(u->Password)) {
          warn = true;
          break;
        }
      }
  }
  if (warn) Warnf("Plaintext passwords detected, use nkeys or bcrypt.");
}

// Reads nkeys and trustedKeys without locking; NonceRequired is the form that takes mu itself.
bool Server::nonceRequired() { return (nkeys && !nkeys->empty()) || !trustedKeys.empty(); }

bool Server::NonceRequired() {
  std::lock_guard<base::Mutex> g(mu);
  return nonceRequired();
}

std::string Server::generateNonce() {
  // 11 bytes are 88 bits, which at 6 bits a character make 15 base64 characters without padding,
  // the same length as the fallback below.
  unsigned char raw[11];
  if (RAND_bytes(raw, sizeof(raw)) != 1) {
    // The random source failed: a nonce nobody can predict cannot be made,
    // so make one nobody can sign either (never matches a signature).
    return std::string(15, '-');
  }
  return nkeys::Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof(raw)));
}

// Kinds without a case of their own are refused.
bool Server::checkAuthentication(Client& c) {
  switch (c.kind) {
    case CLIENT:
      return isClientAuthorized(c);
    case ROUTER:
      return isRouterAuthorized(c);
    case GATEWAY: {
      auto o = getOpts();
      return linkUserAuthorized(c, o->Gateway.Username, o->Gateway.Password, o->Gateway.TLSMap);
    }
    case LEAF:
      return isLeafNodeAuthorized(c);
    default:
      return false;
  }
}

bool Server::isRouterAuthorized(Client& c) {
  auto o = getOpts();
  if (o->CustomRouterAuthentication) {
    ClientAuthView v(c);
    return o->CustomRouterAuthentication->Check(v);
  }
  return linkUserAuthorized(c, o->Cluster.Username, o->Cluster.Password, o->Cluster.TLSMap);
}

// In certificate mode the user and password of the CONNECT are not looked at; the result rests on
// the certificate lookup alone.
bool linkUserAuthorized(Client& c, const std::string& want, const std::string& password, bool tlsMap) {
  if (want.empty()) return true;
  if (tlsMap) {
    std::optional<base::tls::ConnectionState> st;
    {
      std::lock_guard<base::Mutex> cg(c.mu);
      st = tlsStateOf(c.nc);
    }
    auto lookup = [&](const std::string& name, const ldap::DN* dn) -> std::pair<std::string, bool> {
      // The lookup is called either with a distinguished name or with a plain name. Distinguished
      // names are compared in parsed form, so spacing in the configured text need not match; a
      // configured name that does not parse matches nothing.
      if (dn) {
        auto p = ldap::ParseDN(want);
        if (p && p->Equal(*dn)) return {want, true};
        return {"", false};
      }
      if (name == want) return {want, true};
      return {"", false};
    };
    auto debugf = [&c](const std::string& s) { c.Debugf(s); };
    return checkClientTLSCertSubject(st ? &*st : nullptr, debugf, lookup);
  }
  std::string user, pass;
  {
    // The credentials are copied so that the comparison, slow for a bcrypt hash, runs without the
    // client's lock.
    std::lock_guard<base::Mutex> cg(c.mu);
    user = c.opts.Username;
    pass = c.opts.Password;
  }
  // Both are compared whatever the first gives, so the time taken does not
  // tell a wrong user from a wrong password.
  bool userOK = constantTimeEqual(want, user);
  bool passOK = comparePasswords(password, pass);
  return userOK && passOK;
}

bool Server::isClientAuthorized(Client& c) {
  auto o = getOpts();
  if (o->CustomClientAuthentication) {
    ClientAuthView v(c);
    return o->CustomClientAuthentication->Check(v);
  }
  return processClientOrLeafAuthentication(c);
}

namespace {

// The CONNECT's "sig" in either base64 alphabet; logs and gives none when
// missing or not base64.
std::optional<std::string> connectSignature(Client& c) {
  if (c.opts.Sig.empty()) {
    c.Debugf("Signature missing");
    return std::nullopt;
  }
  auto sig = nkeys::Base64Decode(c.opts.Sig, true);
  if (!sig) sig = nkeys::Base64Decode(c.opts.Sig, false);
  if (!sig) {
    c.Debugf("Signature not valid base64");
    return std::nullopt;
  }
  return *sig;
}

}  // namespace

// Admits a client by a decoded user JWT. The checks run from signature to account to revocation,
// and the first failure returns false before anything is registered. The caller releases the
// server's mu first, since the account lookup may wait for the resolver.
bool Server::processUserJWT(Client& c, const UserClaims& uc) {
  auto debugf = [&c](const std::string& s) { c.Debugf(s); };
  // The nonce's signature first: a fetch of the account is work (a request
  // to the resolver) that only a holder of the user's key may cause.
  auto sig = connectSignature(c);
  if (!sig) return false;
  auto pub = nkeys::KeyPair::FromPublicKey(uc.Subject);
  // A key can parse and still be of another kind than a user key, so both are tested; the log text
  // depends on which test failed.
  if (!pub || !nkeys::IsValidPublicUserKey(uc.Subject)) {
    debugf("User nkey not valid: " + (pub ? nkeys::ErrInvalidPublicKey : pub.error()).Text());
    return false;
  }
  // Verify returns an Error, so a true value means the signature is bad.
  if (pub->Verify(c.nonce, *sig)) {
    debugf("Signature not verified");
    return false;
  }
  // A login waits for its account's fetch as long as the resolver may take
  // to answer, or longer when its authentication time-out leaves more.
  base::Deadline fetchBy = base::DeadlineIn(kAccountFetchWait);
  {
    auto o = getOpts();
    double secs = c.kind == LEAF ? o->LeafNode.AuthTimeout : o->AuthTimeout;
    // Zero or less leaves the default deadline. A value of 2.5 proposes c.start plus 2.5 seconds,
    // and the later of the two deadlines is used.
    if (secs > 0)
      fetchBy = std::max(fetchBy,
                         c.start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs)));
  }
  // When the JWT names an issuer account, Issuer is a key that signs for that account and must be
  // known to it, which hasIssuer checks below. Otherwise the issuer is the account itself.
  const std::string& issuer = uc.IssuerAccount.empty() ? uc.Issuer : uc.IssuerAccount;
  auto acc = lookupAccount(issuer, fetchBy);
  if (!acc || !*acc) {
    debugf("Account JWT lookup error: " + (acc ? ErrMissingAccount : acc.error()).Text());
    return false;
  }
  const auto& a = *acc;
  if (!isTrustedIssuer(a->Issuer)) {
    debugf("Account JWT not signed by trusted operator");
    return false;
  }
  if (!uc.IssuerAccount.empty() && !a->hasIssuer(uc.Issuer)) {
    debugf("User JWT issuer is not known");
    return false;
  }
  if (a->IsExpired()) {
    debugf("Account JWT has expired");
    return false;
  }
  if (a->checkUserRevoked(uc.Subject, uc.IssuedAt)) {
    debugf("User authentication revoked");
    return false;
  }
  auto nu = buildInternalNkeyUser(uc, a);
  if (c.RegisterNkeyUser(*nu)) return false;
  accountConnectEvent(c);
  if (uc.Expires > 0) {
    // An expiry already passed is clamped: with Expires 1000 and the clock at 1003, left is -3 and
    // the timer is set to 0 seconds. Expires of 0 sets no timer.
    int64_t left = uc.Expires - NowUnix();
    c.setExpirationTimer(std::chrono::seconds(std::max<int64_t>(left, 0)));
  }
  return true;
}

// Works in two steps: under mu it finds the nkey or user entry, then without the lock it verifies
// the proof and registers the user. The shared pointers keep the entry alive if the maps are
// replaced in between.
bool Server::processClientOrLeafAuthentication(Client& c) {
  std::shared_ptr<NkeyUser> nkey;
  std::shared_ptr<User> user;
  bool noAuthUser = false;
  auto debugf = [&c](const std::string& s) { c.Debugf(s); };
  {
    std::unique_lock<base::Mutex> g(mu);
    auto o = getOpts();
    if (!info.AuthRequired) return true;
    if (!trustedKeys.empty()) {
      // Released early because the JWT path may fetch an account and needs neither user map.
      g.unlock();
      if (c.opts.JWT.empty()) {
        debugf("Authentication requires a user JWT");
        return false;
      }
      auto uc = DecodeUserClaims(c.opts.JWT);
      if (!uc) {
        debugf("User JWT not valid: " + uc.error().Text());
        return false;
      }
      auto vr = Validate(**uc, NowUnix());
      if (vr.IsBlocking(true)) {
        debugf("User JWT no longer valid: " + vr.String());
        return false;
      }
      return processUserJWT(c, **uc);
    }
    // A presented nkey is decisive when nkeys are configured: an unknown one is refused at once,
    // even with a valid user and password beside it.
    if (nkeys && !c.opts.Nkey.empty()) {
      auto it = nkeys->find(c.opts.Nkey);
      if (it == nkeys->end()) return false;
      nkey = it->second;
    } else if (users) {
      if (o->TLSMap) {
        std::optional<base::tls::ConnectionState> st;
        {
          std::lock_guard<base::Mutex> cg(c.mu);
          st = tlsStateOf(c.nc);
        }
        auto& um = *users;
        // Besides answering, the lookup stores the matched entry in user, which the code after the
        // certificate check dereferences.
        auto lookup = [&](const std::string& name, const ldap::DN* dn) -> std::pair<std::string, bool> {
          if (dn) {
            for (const auto& [n, u] : um) {
              auto p = ldap::ParseDN(n);
              if (p && p->Equal(*dn)) {
                user = u;
                return {u->Username, true};
              }
            }
            return {"", false};
          }
          auto it = um.find(name);
          if (it == um.end()) return {"", false};
          user = it->second;
          return {it->second->Username, true};
        };
        if (!checkClientTLSCertSubject(st ? &*st : nullptr, debugf, lookup)) return false;
        if (!c.opts.Username.empty())
          Warnf("User found in connect proto, but user required from cert - %s", c.String());
        // The certificate's user replaces any name the client sent. The password check further
        // down still applies: a mapped user stored without a password passes when the client sends
        // none.
        c.opts.Username = user->Username;
      } else {
        // Only ordinary clients that sent no user name become the no-auth user; a leaf node does
        // not.
        if (c.kind == CLIENT && c.opts.Username.empty() && !o->NoAuthUser.empty()) {
          auto it = users->find(o->NoAuthUser);
          if (it != users->end()) {
            // Only the name: the stored password is not copied into the
            // connection, and no comparison is made for this user.
            c.opts.Username = it->second->Username;
            noAuthUser = true;
          }
        }
        if (!c.opts.Username.empty()) {
          auto it = users->find(c.opts.Username);
          if (it == users->end()) return false;
          user = it->second;
        }
      }
    }
  }

  if (nkey) {
    auto sig = connectSignature(c);
    if (!sig) return false;
    auto pub = nkeys::KeyPair::FromPublicKey(c.opts.Nkey);
    if (!pub || !nkeys::IsValidPublicUserKey(c.opts.Nkey)) {
      debugf("User nkey not valid: " + (pub ? nkeys::ErrInvalidPublicKey : pub.error()).Text());
      return false;
    }
    if (pub->Verify(c.nonce, *sig)) {
      debugf("Signature not verified");
      return false;
    }
    return !c.RegisterNkeyUser(*nkey);
  }
  if (user) {
    // The designated no-auth user is admitted as that user without a
    // password: the client sent none, and a stored hash cannot match itself.
    if (!noAuthUser && !comparePasswords(user->Password, c.opts.Password)) return false;
    c.RegisterUser(*user);
    accountConnectEvent(c);
    return true;
  }
  auto o = getOpts();
  // A leaf node that no user identified is bound to the leaf-node account.
  if (c.kind == LEAF) return registerLeafWithAccount(c, o->LeafNode.Account);
  // A configured token settles the matter: when it is set, the single user and password below are
  // not tried.
  if (c.kind == CLIENT && !o->Authorization.empty())
    return comparePasswords(o->Authorization, c.opts.Authorization);
  if (c.kind == CLIENT && !o->Username.empty()) {
    if (c.opts.Username != o->Username) return false;
    return comparePasswords(o->Password, c.opts.Password);
  }
  // Reached, for example, when users are configured but the client named none and no token or
  // single user is set.
  return false;
}

}  // namespace torvan::broker::server::vuzivo::server
