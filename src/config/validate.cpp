// Validation of the loaded record and the settings readers of its sections.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <fmt/printf.h>

#include "base/file.h"
#include "base/text.h"
#include "base/url.h"
#include "config/config.h"

namespace torvan::config {

namespace {

// Formats in printf style, with %s for texts, while the other messages here use braces. Values are
// passed as arguments, so a percent sign inside a path or a nested error text is printed as it
// stands and not read as a placeholder.
template <typename... Args>
Error NewConfigurationErrorf(std::string_view format, const Args&... args) {
  return NewConfigurationError(fmt::sprintf(format, args...));
}

// A signed decimal integer, or nullopt.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars takes a minus sign but no plus sign, so a leading plus is dropped here to let
  // "+8080" read as 8080.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80a" stops at the "a" and gives nullopt, and so do " 80", a
  // lone "+" and a number too large for 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The parts of one URL, copied out of the input. A part that the URL does not have stays empty,
// and has_password tells "u:@h", an empty password, from "u@h", no password.
struct ParsedURL {
  std::string scheme, user, password, host;
  bool has_password = false;
};

// The subset of URL parsing validation needs: scheme, authority, port.
Result<ParsedURL> ParseURL(std::string_view u) {
  // Builds each parse failure. The URL is quoted as RedactURL returns it rather than raw, since
  // its user part may hold a password.
  auto fail = [&](std::string_view why) {
    return base::Unexpected(base::Error::New(fmt::format("parse \"{}\": {}", RedactURL(u), why)));
  };
  // Runs over the whole input before anything is cut off, so a control character in the query or
  // fragment is refused too.
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  ParsedURL r;
  std::string_view rest = u;
  // The fragment goes first, so that a colon, slash or at sign behind "#" cannot be mistaken for
  // part of the scheme or authority.
  if (auto frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // The first colon ends the scheme, whatever follows it. "localhost:80" thus gives scheme
    // "localhost" and rest "80", which has no authority, so validateURL reports a missing host.
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      r.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Reached after the colon, or at a character no scheme can hold such as "/" or "?". Stopping
    // there keeps a colon further on, as in "/a:b", from being taken for the end of a scheme.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // Without "//" there is no authority. The result is returned with an empty host and no error,
  // and it is up to the caller to demand one.
  if (!rest.starts_with("//")) return r;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last at sign separates the user part from the host, and the first colon separates user
  // from password. A password may therefore contain both characters: "u:a@b:c@h" gives password
  // "a@b:c" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    r.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) r.password = std::string(info.substr(colon + 1)), r.has_password = true;
  }
  std::string_view host = authority, port;
  // An address in brackets has colons of its own, so the port is looked for behind the closing
  // bracket. "[::1]:80" gives host "[::1]", brackets kept, and port ":80".
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port[0] != ':')
      return fail(fmt::format("invalid port \"{}\" after host", port));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    // The port keeps its leading colon, so a text such as "h:" stays distinct from "h" and the
    // digit check below can skip exactly one character.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // Digits are checked here and then dropped, as ParsedURL has no port field. A colon with nothing
  // behind it passes.
  if (!port.empty()) {
    for (char c : port.substr(1))
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return fail(fmt::format("invalid port \"{}\" after host", port));
  }
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
        c == '^' || c == '`')
      return fail(fmt::format("invalid character \"{}\" in host name", std::string(1, c)));
  r.host = std::string(host);
  return r;
}

// StorePath must not name the root, the working directory or one of its
// parents: the store directory is removed recursively on a clean start.
bool UnsafeStorePath(const std::string& path) {
  namespace fs = std::filesystem;
  // An answer of true means the path is refused. An empty path would join to the working directory
  // itself.
  if (path.empty()) return true;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a known working directory there is nothing to compare with, so the path is refused.
  if (ec) return true;
  // Resolves symbolic links and dot segments while allowing a tail that does not exist yet, as on
  // a first start. A link that leads to a parent directory is thereby recognised as that parent.
  // If resolving fails, the next line falls back to a purely textual cleanup.
  fs::path target = fs::weakly_canonical(cwd / path, ec);
  if (ec) target = (cwd / path).lexically_normal();
  // A trailing slash leaves an empty file name, and "/a/b/" does not compare equal to "/a/b".
  // Dropping the empty part makes the comparisons below work.
  if (target.has_filename() == false && target.has_parent_path()) target = target.parent_path();
  fs::path canon_cwd = fs::weakly_canonical(cwd, ec);
  if (ec) canon_cwd = cwd;
  if (target == target.root_path()) return true;
  // Walks from the working directory up to the root and compares at each step. With the working
  // directory /srv/app, ".." resolves to /srv and is refused, while "./store" resolves to
  // /srv/app/store, which is not on the way up, and is accepted. The root's parent is the root
  // itself, so the break is what ends the loop.
  for (fs::path p = canon_cwd;; p = p.parent_path()) {
    if (target == p) return true;
    if (p == p.root_path() || p.empty()) break;
  }
  return false;
}

}  // namespace

// Puts the common prefix in front of a message. Helpers and nested sections that return a plain
// Error are wrapped by their caller, so the prefix appears once.
Error NewConfigurationError(std::string_view msg) {
  return Error::New(fmt::format("configuration validation error: {}", msg));
}

// Takes 64 bits so that a port parsed from text, such as 70000, reaches the range check
// unnarrowed. Port 0 is refused, and the caller adds the section's name to the message.
Error validatePort(int64_t port) {
  if (port < 1 || port > 65535) return Error::New(fmt::format("port {} is invalid", port));
  return {};
}

// True as soon as one of the texts is non-empty. Callers use it to tell a section with nothing set
// from one that is partly filled in.
bool validateParameters(std::initializer_list<std::string_view> params) {
  for (auto p : params)
    if (!p.empty()) return true;
  return false;
}

// Fails when stat reports that the path does not exist. The file is not opened here, so its
// content and read permission are not examined.
Error validateFileName(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Error::New(fmt::format("file {} dose not exist", path));
  return {};
}

std::string RedactURL(std::string_view u) { return base::RedactURL(u); }

Error validateURL(std::string_view u) {
  auto r = ParseURL(u);
  if (!r) return Error::New(fmt::format("url {} is invalid: {}", RedactURL(u), r.error().Text()));
  if (r->scheme.empty()) return Error::New(fmt::format("url {} is invalid, no scheme", RedactURL(u)));
  if (r->host.empty()) return Error::New(fmt::format("url {} is invalid, no host", RedactURL(u)));
  return {};
}

// ---- sections ----

Error GrpcConfig::Validate() const {
  // The port is held as text in this section, so a text that is no number is reported apart from a
  // number out of range.
  auto port = ParseDecimal(Port);
  if (!port) return NewConfigurationError("bad Grpc configuration: port is invalid");
  if (Error e = validatePort(*port)) return NewConfigurationErrorf("bad Grpc configuration: %s", e.Text());
  if (SubBuffSize < 0) return NewConfigurationError("bad Grpc configuration: SubBuffSize cannot be negative");
  if (BodyLimit < 0) return NewConfigurationError("bad Grpc configuration: BodyLimit cannot be negative");
  return {};
}

// Returns plain errors because RestConfig::Validate wraps them; the final text reads
// "configuration validation error: bad REST configuration: bad Cors configuration: ...".
Error RestCorsConfig::Validate() const {
  if (AllowOrigins.empty()) return Error::New("bad Cors configuration: AllowOrigins cannot be empty");
  if (AllowMethods.empty()) return Error::New("bad Cors configuration: AllowMethods cannot be empty");
  if (MaxAge < 0) return Error::New("bad Cors configuration: MaxAge cannot be negative");
  return {};
}

Error RestConfig::Validate() const {
  auto port = ParseDecimal(Port);
  if (!port) return NewConfigurationError("bad REST configuration: port is invalid");
  if (Error e = validatePort(*port)) return NewConfigurationErrorf("bad REST configuration: %s", e.Text());
  if (SubBuffSize < 0) return NewConfigurationError("bad REST configuration: SubBuffSize cannot be negative");
  if (ReadTimeout < 0) return NewConfigurationError("bad REST configuration: ReadTimeout cannot be negative");
  if (WriteTimeout < 0) return NewConfigurationError("bad REST configuration: WriteTimeout cannot be negative");
  if (IdleTimeout < 0) return NewConfigurationError("bad REST configuration: IdleTimeout cannot be negative");
  // Cors is a pointer and may be unset, so this test must come before the call through it.
  if (!Cors) return NewConfigurationError("bad Rest configuration: missing Cors configuration");
  if (Error e = Cors->Validate()) return NewConfigurationErrorf("bad REST configuration: %s", e.Text());
  return {};
}

// A disabled connector is skipped entirely, so wrong values in it do not stop a start.
Error ConnectorsConfig::Validate() const {
  if (Grpc.Enable)
    if (Error e = Grpc.Validate()) return e;
  if (Rest.Enable)
    if (Error e = Rest.Validate()) return e;
  return {};
}

Error ApiConfig::Validate() const {
  if (Error e = validatePort(MetricsPort)) return NewConfigurationErrorf("bad API config: metrics %s", e.Text());
  // The management API always starts: a switch that cannot turn it off is
  // refused rather than shown as off while the API serves.
  if (!Enable)
    return NewConfigurationError("bad API config: Enable cannot be false, the management API always starts");
  if (Error e = validatePort(Port)) return NewConfigurationErrorf("bad API config: %s", e.Text());
  return {};
}

// The sources have a fixed precedence: PolicyData, then FilePath, then Url. The first one set is
// the one examined, so a bad Url goes unnoticed while FilePath is set. AutoReload is checked ahead
// of these early returns and so applies to all three.
Error AuthorizationConfig::Validate() const {
  if (!Enable) return {};
  if (!validateParameters({PolicyData, FilePath, Url}))
    return NewConfigurationError("missing authorization configuration parameters");
  if (AutoReload < 0) return NewConfigurationError("invalid auto reload time, cannot be negative");
  if (!PolicyData.empty()) return {};
  if (!FilePath.empty()) {
    if (Error e = validateFileName(FilePath))
      return NewConfigurationErrorf("bad authorization configuration: %s", e.Text());
    return {};
  }
  if (Error e = validateURL(Url)) return NewConfigurationErrorf("bad authorization configuration: %s", e.Text());
  return {};
}

// SignatureType is needed in every case. An inline Key then settles the matter, and FilePath is
// looked at when Key is empty.
Error JWTAuthenticationConfig::Validate() const {
  if (!validateParameters({Key, FilePath, SignatureType}))
    return NewConfigurationError("missing jwt configuration parameters");
  if (SignatureType.empty()) return NewConfigurationError("bad jwt configuration: missing jwt signature type");
  if (!Key.empty()) return {};
  if (FilePath.empty()) return NewConfigurationError("bad jwt configuration: no verification key provided");
  if (Error e = validateFileName(FilePath)) return NewConfigurationErrorf("bad jwt configuration: %s", e.Text());
  return {};
}

Error AuthenticationOidcConfig::Validate() const {
  if (Issuer.empty()) return Error::New("oidc issuer must be provided");
  if (ClientID.empty() && !SkipClientIDCheck) return Error::New("oidc client id must be provided");
  if (KeySetRefreshSeconds < 1) return Error::New("oidc keySetRefreshSeconds must be at least 1");
  return {};
}

// Reads base64 text holding a JSON object and overwrites the fields it names; the others keep
// their values and unknown keys are ignored. Fields set before a failure stay set. Required values
// are not checked here, so Validate has to follow.
Error AuthenticationOidcConfig::FromString(std::string_view text) {
  std::string decoded = decodeBase64(text);
  try {
    auto j = nlohmann::json::parse(decoded);
    if (!j.is_object()) return Error::New("json: cannot unmarshal a non-object into the oidc settings");
    for (auto& [k, v] : j.items()) {
      std::string key = k;
      // Keys match without regard to case. Should two spellings of one key occur, both are applied
      // in the object's sorted order, where capitals come first, so "issuer" overrides "Issuer".
      // The cast is needed because tolower is undefined for negative char values.
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto text_field = [&](std::string& f) {
        // Throwing leaves both the lambda and the loop; the catch below turns it into an Error. A
        // JSON null is no string and is refused as well.
        if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type string");
        f = v.get<std::string>();
      };
      auto bool_field = [&](bool& f) {
        if (!v.is_boolean()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k + " of type bool");
        f = v.get<bool>();
      };
      if (key == "issuer") text_field(Issuer);
      else if (key == "clientid") text_field(ClientID);
      else if (key == "skipclientidcheck") bool_field(SkipClientIDCheck);
      else if (key == "skipexpirycheck") bool_field(SkipExpiryCheck);
      else if (key == "skipissuercheck") bool_field(SkipIssuerCheck);
      else if (key == "insecureskipsignaturecheck") bool_field(InsecureSkipSignatureCheck);
      else if (key == "keysetrefreshseconds") {
        // A number written with a fraction, such as 3600.0, is a floating value in the parser and
        // is refused even though it is whole.
        if (!v.is_number_integer())
          throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + k +
                                   " of type int64");
        KeySetRefreshSeconds = v.get<int64_t>();
      }
    }
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

// Builds the settings on first use and hands out the stored object afterwards. A type other than
// "oidc" gives a null pointer without an error, so callers must test both the result and the
// pointer.
Result<std::shared_ptr<AuthenticationOidcConfig>> AuthenticationConfig::GetOidcConfig() {
  if (oidc_) return oidc_;
  if (Type != "oidc") return std::shared_ptr<AuthenticationOidcConfig>();
  if (Config.empty()) return base::Unexpected(Error::New("missing oidc authentication config"));
  oidc_ = std::make_shared<AuthenticationOidcConfig>();
  if (Error e = oidc_->FromString(Config))
    return base::Unexpected(Error::New(fmt::format("parse oidc authentication config error: {}", e.Text())));
  if (Error e = oidc_->Validate())
    return base::Unexpected(Error::New(fmt::format("validation oidc authentication config error: {}", e.Text())));
  return oidc_;
}

// Not const, because it stores the parsed settings in oidc_. After a successful run GetOidcConfig
// returns this same object instead of parsing again.
Error AuthenticationConfig::Validate() {
  if (!Enable) return {};
  if (Type == "oidc") {
    if (Config.empty()) return NewConfigurationError("missing oidc authentication config");
    // Always starts from a fresh object, so a second validation reflects the current Config text
    // and not values left from the previous one.
    oidc_ = std::make_shared<AuthenticationOidcConfig>();
    if (Error e = oidc_->FromString(Config))
      return NewConfigurationErrorf("parse oidc authentication config error: %s", e.Text());
    if (Error e = oidc_->Validate())
      return NewConfigurationErrorf("validation oidc authentication config error: %s", e.Text());
    return {};
  }
  // Reached for any type other than "oidc", which makes the JWT section mandatory whenever
  // authentication is enabled.
  if (!JwtConfig)
    return NewConfigurationError("authentication was enabled but no authentication configuration was provided");
  return JwtConfig->Validate();
}

Error StoreConfig::Validate() {
  if (StorePath.empty()) return NewConfigurationError("bad store configuration: store path cannot be empty");
  // Makes an absolute path relative to the working directory: "/data" becomes "./data". This
  // changes the record, so later readers see the new path, and a second run leaves it alone. It
  // must precede the check below, which has to judge the final path: "/" becomes "./", the working
  // directory, and is refused.
  if (StorePath[0] == '/') StorePath = "." + StorePath;
  if (UnsafeStorePath(StorePath))
    return NewConfigurationErrorf(
        "bad store configuration: store path %s cannot be the root, the working directory or one of its parents",
        StorePath);
  // Zero passes for this limit and the ones below; negative values are refused.
  if (MaxQueues < 0) return NewConfigurationError("bad store configuration: MaxQueues cannot be negative");
  if (MaxSubscribers < 0) return NewConfigurationError("bad store configuration: MaxSubscribers cannot be negative");
  if (MaxMessages < 0) return NewConfigurationError("bad store configuration: MaxMessages cannot be negative");
  if (MaxQueueSize < 0) return NewConfigurationError("bad store configuration: MaxQueueSize cannot be negative");
  if (MaxRetention < 0) return NewConfigurationError("bad store configuration: MaxRetention cannot be negative");
  if (MaxPurgeInactive < 0)
    return NewConfigurationError("bad store configuration: MaxPurgeInactive cannot be negative");
  return {};
}

Error BrokerConfig::Validate() const {
  if (Error e = validatePort(MonitoringPort)) return NewConfigurationErrorf("bad broker configuration: %s", e.Text());
  if (MaxPayload < 0) return NewConfigurationError("bad broker configuration: MaxPayload can not be negative");
  // The message server holds the payload limit in 32 bits.
  if (MaxPayload > 2147483647)
    return NewConfigurationError("bad broker configuration: MaxPayload can not be more than 2147483647");
  // Pairs each value with its key so one loop can name the offender. The order of the table
  // decides which is reported when several are negative.
  const std::pair<int64_t, const char*> non_negative[] = {
      {WriteDeadline, "WriteDeadline"},     {MaxConn, "MaxConn"},
      {WriteBufferSize, "WriteBufferSize"}, {ReadBufferSize, "ReadBufferSize"},
      {DiskSyncSeconds, "DiskSyncSeconds"}, {SliceMaxMessages, "SliceMaxMessages"},
      {SliceMaxBytes, "SliceMaxBytes"},     {SliceMaxAgeSeconds, "SliceMaxAgeSeconds"},
  };
  for (auto [v, name] : non_negative)
    if (v < 0) return NewConfigurationErrorf("bad broker configuration: %s can not be negative", name);
  if (ParallelRecovery < 1)
    return NewConfigurationError("bad broker configuration: ParallelRecovery can not less than 1");
  return {};
}

Error NotificationConfig::Validate() const {
  // An enabled section needs at least one outlet: Log, or a non-empty ReportChannelPrefix.
  if (Enable && !Log && ReportChannelPrefix.empty())
    return NewConfigurationError("bad notification configuration: missing parameters");
  return {};
}

Error ClusterConfig::Validate() const {
  // Credentials and port matter in cluster mode alone, so a single node may leave them empty.
  if (!Enable) return {};
  if (Error e = validatePort(Port)) return NewConfigurationErrorf("bad cluster port: %s", e.Text());
  if (Username.empty() || Password.empty())
    return NewConfigurationError(
        "bad cluster configuration: Cluster.Username and Cluster.Password (CLUSTER_USERNAME, CLUSTER_PASSWORD) are "
        "required in cluster mode");
  // Credentials come from the two keys only; an entry is never echoed, it
  // may hold a password.
  if (Routes.find('@') != std::string::npos)
    return NewConfigurationError(
        "bad cluster configuration: Cluster.Routes entries cannot carry user information, set Cluster.Username and "
        "Cluster.Password");
  return {};
}

Error QueueConfig::Validate() const {
  const std::pair<int32_t, const char*> keys[] = {
      {MaxNumberOfMessages, "MaxNumberOfMessages"},
      {MaxWaitTimeoutSeconds, "MaxWaitTimeoutSeconds"},
      {MaxExpirationSeconds, "MaxExpirationSeconds"},
      {MaxDelaySeconds, "MaxDelaySeconds"},
      {MaxReceiveCount, "MaxReceiveCount"},
      {MaxVisibilitySeconds, "MaxVisibilitySeconds"},
      {DefaultVisibilitySeconds, "DefaultVisibilitySeconds"},
      {DefaultWaitTimeoutSeconds, "DefaultWaitTimeoutSeconds"},
      {MaxInflight, "MaxInflight"},
      {PubAckWaitSeconds, "PubAckWaitSeconds"},
  };
  for (auto [v, name] : keys)
    if (v < 0) return NewConfigurationErrorf("bad queue configuration: %s cannot be negative", name);
  return {};
}

Error LogConfig::Validate() const {
  if (Level < 0) return NewConfigurationError("bad logging configuration: invalid log level");
  if (FileEnable && FilePath.empty()) return NewConfigurationError("bad logging configuration: file path is missing");
  return {};
}

// Follows the same precedence as the authorization section: Data, then FilePath, then Url, with
// AutoReload checked before any of them.
Error RoutingConfig::Validate() const {
  if (!Enable) return {};
  if (!validateParameters({Data, FilePath, Url})) return NewConfigurationError("missing routing configuration parameters");
  if (AutoReload < 0) return NewConfigurationError("invalid auto reload time, cannot be negative");
  if (!Data.empty()) return {};
  if (!FilePath.empty()) {
    if (Error e = validateFileName(FilePath)) return NewConfigurationErrorf("bad routing configuration: %s", e.Text());
    return {};
  }
  if (Error e = validateURL(Url)) return NewConfigurationErrorf("bad routing configuration: %s", e.Text());
  return {};
}

// Runs the sections in a fixed order and returns the first error, so later sections stay unchecked
// until earlier ones are right. It must run before the record is used, since it also rewrites
// StorePath and fills the stored oidc settings.
Error Config::Validate() {
  if (Error e = Connectors.Validate()) return e;
  if (Error e = Api.Validate()) return e;
  if (Error e = Authorization.Validate()) return e;
  if (Error e = Authentication.Validate()) return e;
  if (Error e = Store.Validate()) return e;
  if (Error e = Broker.Validate()) return e;
  if (Error e = Notification.Validate()) return e;
  if (Error e = Cluster.Validate()) return e;
  if (Error e = Queue.Validate()) return e;
  if (Error e = Log.Validate()) return e;
  if (Error e = Routing.Validate()) return e;
  return {};
}

// ---- resources and security ----

Result<std::string> ResourceConfig::Get() const {
  if (!Data.empty()) return Data;
  return base::ReadFile(Filename);
}

// Works byte by byte on what Get returns, dropping tabs, line breaks and blanks anywhere in the
// text, not just at its ends. An error from Get is passed on unchanged.
Result<std::string> ResourceConfig::GetWithoutWithSpace() const {
  auto r = Get();
  if (!r) return r;
  std::string out;
  out.reserve(r->size());
  for (unsigned char c : *r)
    if (!((c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160)) out += static_cast<char>(c);
  return out;
}

// A resource counts as present when its pointer is set and it is not empty. Cert and Key together
// give TLS, and a Ca on top of them raises it to mutual TLS.
SecurityModeType SecurityConfig::Mode() const {
  auto present = [](const std::shared_ptr<ResourceConfig>& r) { return r && !r->Empty(); };
  if (!present(Cert) || !present(Key)) return kSecurityModeNone;
  return present(Ca) ? kSecurityModeMTLS : kSecurityModeTLS;
}

// Checks that the resources the mode calls for can be obtained, by calling Get on them in turn.
// The content is not parsed as a certificate or key.
Error SecurityConfig::Validate() const {
  auto check = [](const std::shared_ptr<ResourceConfig>& r, const char* prefix) -> Error {
    // Stands in for a null pointer so that Get can be called without a separate branch.
    static const ResourceConfig empty;
    auto got = (r ? *r : empty).Get();
    if (!got) return Error::New(fmt::format("{}{}", prefix, got.error().Text()));
    return {};
  };
  switch (Mode()) {
    case kSecurityModeTLS:
      if (Error e = check(Cert, "bad security TLS configuration: Cert data is invalid: ")) return e;
      return check(Key, "bad security TLS configuration: Key data is invalid: ");
    case kSecurityModeMTLS:
      if (Error e = check(Cert, "bad security mTLS configuration: Cert data is invalid: ")) return e;
      if (Error e = check(Key, "bad security mTLS configuration: Key data is invalid: ")) return e;
      return check(Ca, "bad security mTLS configuration: CA data is invalid: ");
    default:
      return {};
  }
}

}  // namespace torvan::config
