// Test helpers: keys made with `openssl genpkey` and tokens signed by npm
// jose (tests/node/node_modules) through Node, so that verification is
// checked against an independent signer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef TORVAN_SOURCE_DIR_FALLBACK
#define TORVAN_SOURCE_DIR_FALLBACK "."
#endif

namespace torvan::pkg::authentication::testing {

inline std::filesystem::path SourceDir() {
  const char* d = std::getenv("TORVAN_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(TORVAN_SOURCE_DIR_FALLBACK);
}
inline std::filesystem::path NodeModules() { return SourceDir() / "tests/node/node_modules"; }
inline std::filesystem::path TestData() { return SourceDir() / "src/pkg/authentication/testdata"; }

// Empty when node and jose can be used, else why not.
inline std::string NodeMissing() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (!std::filesystem::exists(NodeModules() / "jose")) return "npm package jose is not installed";
  return "";
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void WriteAll(const std::filesystem::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// A directory removed with its content at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "torvan-auth-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct KeyPair {
  std::string private_file;  // PKCS #8 PEM
  std::string public_file;   // SubjectPublicKeyInfo PEM
  std::string public_pem;
};

// kind: "rsa" or a curve name ("P-256", "P-384", "P-521").
inline KeyPair GenKey(const TempDir& dir, const std::string& kind, const std::string& name) {
  KeyPair k{dir.file(name + ".key"), dir.file(name + ".pub"), ""};
  std::string gen = kind == "rsa" ? "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                                  : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + kind;
  std::string cmd = gen + " -out '" + k.private_file + "' 2>/dev/null && openssl pkey -in '" + k.private_file +
                    "' -pubout -out '" + k.public_file + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  k.public_pem = ReadAll(k.public_file);
  return k;
}

struct MintJob {
  std::string alg;
  std::string secret;    // HMAC
  std::string key_file;  // RSA and ECDSA: the private key
  nlohmann::json claims = nlohmann::json::object();
  nlohmann::json header = nlohmann::json::object();
};

// Signs every job in one Node run; empty on failure.
inline std::vector<std::string> Mint(const std::vector<MintJob>& jobs) {
  TempDir dir;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& j : jobs) {
    nlohmann::json o = {{"alg", j.alg}, {"claims", j.claims}, {"header", j.header}};
    if (!j.key_file.empty()) o["keyFile"] = j.key_file;
    else o["secret"] = j.secret;
    in.push_back(o);
  }
  WriteAll(dir.path / "in.json", in.dump());
  std::string cmd = "NODE_PATH='" + NodeModules().string() + "' timeout 30 node '" + (TestData() / "mint.cjs").string() +
                    "' < '" + dir.file("in.json") + "' > '" + dir.file("out.json") + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  auto out = nlohmann::json::parse(ReadAll(dir.path / "out.json"), nullptr, false);
  if (!out.is_array()) return {};
  return out.get<std::vector<std::string>>();
}

}  // namespace torvan::pkg::authentication::testing

namespace torvan::pkg::authentication::testing {

// The test issuer (testdata/issuer.cjs) run by Node for the scope's life.
struct Issuer {
  FILE* proc = nullptr;
  int port = 0;
  Issuer() {
    std::string cmd = "NODE_PATH='" + NodeModules().string() + "' exec node '" + (TestData() / "issuer.cjs").string() + "'";
    proc = popen(cmd.c_str(), "r");
    char line[64] = {0};
    if (proc && std::fgets(line, sizeof line, proc)) std::sscanf(line, "PORT %d", &port);
  }
  ~Issuer() {
    if (!proc) return;
    if (port) std::system(("curl -s -o /dev/null --max-time 5 " + Url() + "/quit").c_str());
    pclose(proc);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

inline std::string Base64Url(const std::string& s) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out.push_back(kAlpha[(acc >> (bits -= 6)) & 0x3f]);
  }
  if (bits > 0) out.push_back(kAlpha[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace torvan::pkg::authentication::testing

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace torvan::pkg::authentication::testing {

// An HS256/384/512 token signed here (for tests and benchmarks that do not
// need an independent signer).
inline std::string SignHmac(const std::string& alg, const std::string& secret, const nlohmann::json& claims) {
  const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
  std::string input = Base64Url(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + Base64Url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), len));
}

}  // namespace torvan::pkg::authentication::testing
