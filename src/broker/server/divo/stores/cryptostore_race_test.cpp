// Sealing and opening of one channel from many tasks at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "base/go.h"
#include "base/sync.h"
#include "broker/server/divo/stores/cryptostore.h"
#include "broker/server/divo/stores/memstore.h"

namespace torvan::broker::server::divo::stores {
namespace {

// Hammers one EDStore and one encrypted channel from concurrent tasks, counting failures in an
// atomic that must end at zero. Eight tasks seal and open 200 texts each and pool the nonces in a
// set, while four more store and read records of one channel. Both groups share a wait group,
// whose final wait keeps the locals captured by reference alive until the tasks are done.
TEST(CryptoRace, ManyTasksSealAndOpen) {
  unsetenv(CryptoKeyEnv);
  std::string key = "race-key";
  auto e = NewEDStore("CHACHA", key, 0).value();
  base::WaitGroup wg;
  base::Mutex mu;
  std::set<std::string> nonces;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; t++) {
    wg.Add(1);
    base::Go([&, t] {
      for (int i = 0; i < 200; i++) {
        std::string p = std::to_string(t) + "/" + std::to_string(i);
        auto s = e->Encrypt(p);
        if (!s) {
          bad++;
          continue;
        }
        auto o = e->Decrypt({}, *s);
        if (!o || *o != p) bad++;
        std::lock_guard g(mu);
        // The nonce sits right after the cipher code byte; a repeated one makes the insert fail.
        if (!nonces.insert(s->substr(1, EDStore::NonceSize)).second) bad++;
      }
      wg.Done();
    });
  }
  // A channel store used by several tasks while the wrapper closes at the end.
  std::string k2 = "race-key";
  auto cs = NewCryptoStore(NewMemoryStore(nullptr).value(), "AES", k2).value();
  auto ch = cs->CreateChannel("foo").value();
  std::atomic<uint64_t> seq{0};
  base::Mutex storeMu;  // stores take sequences in order
  for (int t = 0; t < 4; t++) {
    wg.Add(1);
    base::Go([&] {
      for (int i = 0; i < 100; i++) {
        {
          std::lock_guard g(storeMu);
          auto m = std::make_shared<pb::MsgProto>();
          m->Sequence = ++seq;
          m->Data = "payload";
          if (!ch->Msgs->Store(m)) bad++;
        }
        // Read outside storeMu, so the record may be another task's; the check still holds because
        // the payloads are equal.
        auto r = ch->Msgs->LastMsg();
        if (!r || !*r || (*r)->Data != "payload") bad++;
      }
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(nonces.size(), 1600u);
  EXPECT_FALSE(cs->Close());
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
