// Checks under many tasks at once: access checks while the policy reloads,
// and token checks sharing the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/go.h"
#include "base/timer.h"
#include "pkg/authentication/test_tokens.h"
#include "pkg/authorization/controller.h"
#include "services/authentication/authentication.h"
#include "services/authorization/authorization.h"

namespace torvan::services::authorization {
namespace {

namespace t = pkg::authentication::testing;
namespace authz = pkg::authorization;

// Four tasks make 3000 checks each while the file is swapped 40 times and reloaded every 2 ms, so
// checks and list replacements overlap.
TEST(Concurrency, EnforceDuringReloads) {
  t::TempDir dir;
  std::string path = dir.file("acl.json");
  const std::string a = R"([{"Events":true,"ClientID":"^a$","Channel":".*","Read":true,"Write":true}])";
  const std::string b = R"([{"Events":true,"ClientID":"^b$","Channel":".*","Read":true,"Write":true},
                            {"Queues":true,"ClientID":".*","Channel":"q","Read":true}])";
  t::WriteAll(path, a);
  auto [ctx, cancel] = base::WithCancel({});
  auto c = authz::NewAuthorizationController(ctx, std::make_shared<authz::FileProvider>(path), std::chrono::milliseconds(2));
  ASSERT_TRUE(c) << c.error().Text();
  auto ctl = *c;

  std::atomic<int> errors{0}, allowed{0};
  base::WaitGroup wg;
  for (int w = 0; w < 4; ++w) {
    wg.Add();
    base::Go([&, w] {
      // Odd tasks ask as "a" and even ones as "b". Either list therefore allows two of the four
      // tasks, whichever is in force.
      std::vector<std::string> req{"events", w % 2 ? "a" : "b", "ch", "write"};
      for (int i = 0; i < 3000; ++i) {
        auto r = ctl->Enforce(req);
        // A refusal is normal here, as the list in force may name the other client; only a check
        // that could not be evaluated counts as an error.
        if (!r) errors++;
        else if (*r) allowed++;
      }
      wg.Done();
    });
  }
  // Flip the list while the checks run; a rename keeps each file whole.
  for (int i = 0; i < 40; ++i) {
    // Even passes write list b and odd ones list a, so the first swap already changes the policy.
    // The temporary file lies in the same directory, which keeps the rename within one file
    // system.
    t::WriteAll(path + ".tmp", i % 2 ? a : b);
    std::filesystem::rename(path + ".tmp", path);
    base::SleepFor(std::chrono::milliseconds(3));
  }
  // The tasks hold references to the counters and the wait group, so they must finish before these
  // leave scope.
  wg.Wait();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(ctl->Reloads(), 0u);
  EXPECT_GT(allowed.load(), 0);
  cancel();
}

// Four tasks go through the same 64 tokens 20 times, 5120 calls in all, so most calls repeat a
// token already seen.
TEST(Concurrency, AuthenticateSharesTheCache) {
  config::Config cfg;
  cfg.Authentication.Enable = true;
  cfg.Authentication.JwtConfig->SignatureType = "HS256";
  cfg.Authentication.JwtConfig->Key = "secret";
  auto [svc, err] = authentication::CreateAuthenticationService({}, cfg);
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> tokens;
  // Expiry is in seconds since the epoch, ten minutes ahead, so that no token runs out during the
  // test.
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  for (int i = 0; i < 64; ++i)
    tokens.push_back(t::SignHmac("HS256", "secret", {{"sub", "c" + std::to_string(i)}, {"exp", exp}}));
  std::atomic<int> failures{0};
  base::WaitGroup wg;
  for (int w = 0; w < 4; ++w) {
    wg.Add();
    base::Go([&] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = 0; i < tokens.size(); ++i) {
          auto r = svc->Authenticate(tokens[i]);
          // Comparing the subject also catches a cache that returns the claims of another token.
          if (!r || r.value()->StandardClaims.Subject != "c" + std::to_string(i)) failures++;
        }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace torvan::services::authorization
