/*
 * Turns a credentials or seed file on disk into options that authenticate a connection. The
 * options capture the file path, not the secret, so each callback reads the file again:
 * userFromFile supplies the JWT and sigHandler signs the nonce. Both hold the file text in a
 * Wiped, which overwrites it on return, and key pairs are wiped as soon as they have been used.
 */
#include "broker/client/rivu/creds.h"

#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "broker/client/rivu/errors.h"
#include "broker/client/rivu/options.h"

#include <cctype>

namespace torvan::broker::client::rivu {

namespace nkeys = pkg::nkeys;

void wipeSlice(std::string& b) {
  for (auto& c : b) c = 'x';
}

namespace {
base::Error wrapRivu(const base::Error& e) { return base::Error::WithCause("rivu: " + e.Text(), e); }

// Wipes the file text on every way out.
struct Wiped {
  std::string text;
  // The destructor runs after the return value has been built, so the parsers still see the real
  // text, while the observer sees the overwritten one.
  ~Wiped() {
    wipeSlice(text);
    if (detail::wipeObserver) detail::wipeObserver(text);
  }
};
}  // namespace

base::Result<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return base::Unexpected(base::Error::New("rivu: failed to get home dir, require $HOME"));
  return std::string(h);
}

// Variables are replaced in one pass, so a "$" inside a variable's value stays as it is. With D=x,
// "$D/${D}.k" gives "x/x.k". An unset variable adds nothing, and a "$" without a name or with an
// unclosed brace is kept.
base::Result<std::string> expandPath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '$' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (p[j] == '{') {
      size_t e = p.find('}', j);
      if (e == std::string_view::npos) {
        out += p[i];
        continue;
      }
      name = std::string(p.substr(j + 1, e - j - 1));
      i = e;
    } else {
      while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_')) j++;
      if (j == i + 1) {
        out += p[i];
        continue;
      }
      name = std::string(p.substr(i + 1, j - i - 1));
      // Leaves i on the last byte of the name, because the loop's own i++ steps past it.
      i = j - 1;
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
  }
  // Tests the expanded text, so a "~" that came from a leading variable counts too.
  if (!out.starts_with("~")) return out;
  auto home = homeDir();
  if (!home) return base::Unexpected(home.error());
  return base::CleanPath(base::JoinPath(*home, out.substr(1)));
}

base::Result<nkeys::KeyPair> nkeyPairFromSeedFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Unexpected(wrapRivu(text.error()));
  Wiped w{std::move(*text)};
  return nkeys::ParseDecoratedNKey(w.text);
}

base::Result<std::string> sigHandler(std::string_view nonce, const std::string& path) {
  auto kp = nkeyPairFromSeedFile(path);
  if (!kp)
    return base::Unexpected(base::Error::WithCause(
        fmt::format("unable to extract key pair from file {}: {}", base::Quote(path), kp.error().Text()), kp.error()));
  auto sig = kp->Sign(nonce);
  // Runs whether or not signing succeeded; the result is returned only afterwards.
  kp->Wipe();
  return sig;
}

base::Result<std::string> userFromFile(const std::string& path) {
  auto p = expandPath(path);
  if (!p) return base::Unexpected(wrapRivu(p.error()));
  auto text = base::ReadFile(*p);
  if (!text) return base::Unexpected(wrapRivu(text.error()));
  Wiped w{std::move(*text)};
  return nkeys::ParseDecoratedJWT(w.text);
}

Option UserCredentials(std::string file) {
  return UserJWT([file] { return userFromFile(file); },
                 [file](std::string_view nonce) { return sigHandler(nonce, file); });
}

base::Result<Option> NkeyOptionFromSeed(const std::string& seedFile) {
  auto kp = nkeyPairFromSeedFile(seedFile);
  if (!kp) return base::Unexpected(kp.error());
  std::string pub = kp->PublicKey();
  // The public key must be taken before this wipe; from here on only it and the path are kept.
  kp->Wipe();
  if (!nkeys::IsValidPublicUserKey(pub)) return base::Unexpected(ErrNotValidNkeyUserSeed);
  return Nkey(pub, [seedFile](std::string_view nonce) { return sigHandler(nonce, seedFile); });
}

}  // namespace torvan::broker::client::rivu
