#include "broker/server/vuzivo/server/resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "broker/pkg/nkeys/nkeys.h"
#include "pkg/http/testing.h"

namespace srv = torvan::broker::server::vuzivo::server;
namespace nkeys = torvan::broker::pkg::nkeys;
namespace fs = std::filesystem;

namespace {

TEST(MemResolver, FetchAndStore) {
  srv::MemAccResolver r;
  auto miss = r.Fetch("A1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), "account missing");
  EXPECT_FALSE(r.Store("A1", "jwt"));
  EXPECT_EQ(r.Fetch("A1").value_or(""), "jwt");
}

class URLResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vuzivo-resolver-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "jwt");
    web_ = std::make_unique<torvan::pkg::http::testing::PythonServer>(dir_.string());
    if (!web_->ok()) GTEST_SKIP() << "python3 is needed for the HTTP fixture";
  }
  void TearDown() override {
    web_.reset();
    fs::remove_all(dir_);
  }
  std::string base() { return web_->Url("jwt"); }  // no trailing "/"
  fs::path dir_;
  std::unique_ptr<torvan::pkg::http::testing::PythonServer> web_;
};

TEST_F(URLResolver, FetchesBaseSlashKeyAndRefusesTheRest) {
  auto kp = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto missing = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  auto big = nkeys::KeyPair::Create(nkeys::PrefixByte::Account);
  std::ofstream(dir_ / "jwt" / kp->PublicKey()) << "the-jwt";
  std::ofstream(dir_ / "jwt" / big->PublicKey()) << std::string(srv::kMaxResolverBody + 1, 'x');
  srv::URLAccResolver r(base());
  EXPECT_EQ(r.URL(), base() + "/");
  auto got = r.Fetch(kp->PublicKey());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "the-jwt");
  // The probe: the base URL answers (a directory listing).
  EXPECT_TRUE(r.Fetch(""));

  auto nf = r.Fetch(missing->PublicKey());
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Text(), "could not fetch <\"" + base() + "/" + missing->PublicKey() + "\">: 404 File not found");
  auto tooBig = r.Fetch(big->PublicKey());
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().Text().find("body exceeds 1048576 bytes"), std::string::npos) << tooBig.error().Text();
  // A name that is no account key makes no request.
  for (const std::string& bad : {std::string("../etc/passwd"), std::string("?x=1"), kp->PublicKey() + "/x"}) {
    auto e = r.Fetch(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text(), "account missing");
  }
  EXPECT_EQ(r.Store("A", "x").Text(), "Store operation not supported for URL Resolver");

  // User information never shows in errors.
  std::string withUser = base();
  withUser.insert(withUser.find("://") + 3, "me:secret@");
  srv::URLAccResolver ru(withUser);
  auto e = ru.Fetch(missing->PublicKey());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text().find("secret"), std::string::npos) << e.error().Text();
}

}  // namespace
