/*
 * Checks the sealing engine on its own, then the store wrapper that applies it to message
 * payloads. The engine tests cover cipher choice, key sources, tampering, nonce uniqueness and
 * agreement with a Python implementation. The wrapper tests write through the encrypted channel
 * and look at the inner store, or at the files on disk, to see what was really kept. Creating an
 * engine or a wrapper overwrites the key string passed in, so the tests hand over a fresh copy
 * each time, and EnvKey keeps the process-wide key variable from leaking between tests.
 */
#include "broker/server/divo/stores/cryptostore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "broker/server/divo/stores/filestore.h"
#include "broker/server/divo/stores/filestore_testutil.h"
#include "broker/server/divo/stores/memstore.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

using testutil::Recorder;

// Unsets the key variable for the test's life (and sets it when asked).
struct EnvKey {
  explicit EnvKey(const char* v = nullptr) {
    if (v)
      setenv(CryptoKeyEnv, v, 1);
    else
      unsetenv(CryptoKeyEnv);
  }
  ~EnvKey() { unsetenv(CryptoKeyEnv); }
};

// Takes the key by value, which gives NewEDStore a private string to overwrite and lets callers
// pass literals.
std::unique_ptr<EDStore> ed(std::string_view cipher, std::string key) {
  return std::move(NewEDStore(cipher, key, 0).value());
}

// The fields get non-default values, so one that is lost when the wrapper copies a record shows up
// in the comparison after a read.
MsgPtr msg(uint64_t seq, std::string data) {
  auto m = std::make_shared<pb::MsgProto>();
  m->Sequence = seq;
  m->Subject = "foo";
  m->Reply = "inbox";
  m->Data = std::move(data);
  m->Timestamp = 1234;
  m->Redelivered = true;
  m->RedeliveryCount = 3;
  m->CRC32 = 77;
  return m;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a plain char of 0x80 or more can be negative, and the shift would
  // then index before the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(std::string_view s) {
  std::string out;
  // Works on whole pairs of digits; an odd digit at the end is ignored, and a character that is
  // not a hex digit at the start of a pair makes stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(EDStoreTest, CipherNamesAndKeys) {
  EnvKey env;
  struct Case {
    // Upper and lower case are both accepted, and an empty name selects AES, code 1.
    const char* name;
    int code;  // 0: not supported
  } cases[] = {{"aes", 1}, {"Aes", 1}, {"AES", 1}, {"chacha", 2}, {"CHACHA", 2}, {"", 1}, {"DES", 0}};
  for (auto& c : cases) {
    std::string key = "secret";
    auto e = NewEDStore(c.name, key, 0);
    if (c.code == 0) {
      EXPECT_EQ(e.error(), CipherNotSupportedError) << c.name;
      EXPECT_EQ(e.error().Text(), "encryption cipher not supported");
      EXPECT_EQ(key, "secret") << "a failed creation leaves the key";
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(key, "xxxxxx") << c.name;
    auto sealed = (*e)->Encrypt("hello").value();
    // A seal adds 29 bytes: 1 for the cipher code, 12 for the nonce and 16 for the authentication
    // tag, so 5 + 29 = 34.
    EXPECT_EQ(sealed.size(), 34u);
    EXPECT_EQ(sealed[0], c.code) << c.name;
  }
  // With the variable unset by env, an empty option leaves no source for a key.
  std::string empty;
  EXPECT_EQ(NewEDStore("AES", empty, 0).error().Text(), "encryption key required");
  std::string key = "abc";
  EXPECT_EQ(NewCryptoStore(NewMemoryStore(nullptr).value(), "DES", key).error(), CipherNotSupportedError);
}

TEST(EDStoreTest, SealAndOpen) {
  EnvKey env;
  auto aes = ed("AES", "k1"), chacha = ed("CHACHA", "k1"), other = ed("AES", "k2");
  auto a = aes->Encrypt("hello").value(), b = aes->Encrypt("hello").value();
  EXPECT_NE(a, b) << "every seal uses a new nonce";
  EXPECT_EQ(a.find("hello"), std::string::npos);
  // The code byte selects the cipher, so either engine of the key opens it.
  EXPECT_EQ(chacha->Decrypt({}, a).value(), "hello");
  // The first argument is a prefix that is kept in front of the opened text.
  EXPECT_EQ(aes->Decrypt("pre:", chacha->Encrypt("hello").value()).value(), "pre:hello");
  EXPECT_EQ(aes->Decrypt({}, aes->Encrypt("").value()).value(), "");
  EXPECT_FALSE(other->Decrypt({}, a));
  // A flipped bit anywhere fails to authenticate.
  for (size_t i = 1; i < a.size(); i++) {
    // Byte 0 is left out of the loop: flipping its low bit turns code 1 into 0, which marks
    // unsealed data that passes through without authentication.
    auto d = a;
    d[i] ^= 1;
    EXPECT_EQ(aes->Decrypt({}, d).error().Text(), "cipher: message authentication failed") << i;
  }
  // Unsealed data passes through; short sealed data fails.
  EXPECT_EQ(aes->Decrypt({}, std::string("\0abc", 4)).value(), std::string("\0abc", 4));
  EXPECT_EQ(aes->Decrypt({}, "").value(), "");
  // One code byte and 12 nonce bytes make 13, with nothing after them to authenticate.
  EXPECT_EQ(aes->Decrypt({}, "\x01" + std::string(12, 'n')).error().Text(),
            "trying to decrypt data that is not (len=13)");
  // The smallest complete seal has 29 bytes, that of an empty text, so total sizes 14 to 28 must
  // all be refused.
  for (size_t n = 14; n <= 28; n++) EXPECT_FALSE(aes->Decrypt({}, "\x02" + std::string(n - 1, 'n'))) << n;
  // A reused buffer grows and holds the seal.
  std::string buf;
  auto v = aes->Encrypt(buf, "12345").value();
  EXPECT_EQ(v.size(), 34u);
  EXPECT_EQ(aes->Decrypt({}, v).value(), "12345");
  v = aes->Encrypt(buf, std::string(100, 'z')).value();
  // 100 bytes of text and 29 of overhead; the buffer left from the 34-byte seal has to grow for
  // it.
  EXPECT_EQ(v.size(), 129u);
  EXPECT_GE(buf.size(), 129u);
  EXPECT_EQ(aes->Decrypt({}, v).value(), std::string(100, 'z'));
  aes->Close();
  // A closed engine refuses both directions, even for a seal it made itself earlier.
  EXPECT_FALSE(aes->Encrypt("x"));
  EXPECT_FALSE(aes->Decrypt({}, a));
}

TEST(EDStoreTest, EnvironmentKeyWins) {
  std::string sealed;
  {
    // Lives just for this block; its destructor unsets the variable, so the engines made
    // afterwards use their option keys.
    EnvKey env("from-env");
    std::string empty;
    auto e = NewEDStore("AES", empty, 0);
    ASSERT_TRUE(e) << "the variable is enough";
    sealed = (*e)->Encrypt("data").value();
    EXPECT_EQ(ed("AES", "from-option")->Decrypt({}, sealed).value(), "data") << "the variable beats the option";
  }
  EnvKey env;
  // The same key given as an option opens the seal, so the source of the key has no influence on
  // the result.
  EXPECT_EQ(ed("AES", "from-env")->Decrypt({}, sealed).value(), "data");
  EXPECT_FALSE(ed("AES", "from-option")->Decrypt({}, sealed));
}

// Nonces are random per seal: none repeats across engines made with the same
// start index (as after restarts).
TEST(EDStoreTest, NoNonceRepeatAcrossRestarts) {
  EnvKey env;
  struct H {
    size_t operator()(const std::string& s) const { return std::hash<std::string>()(s); }
  };
  std::unordered_set<std::string, H> seen;
  // Room for 4 x 250,000 nonces up front avoids rehashing while the set fills.
  seen.reserve(1'000'000);
  std::string buf;
  for (int restart = 0; restart < 4; restart++) {
    std::string key = "k";
    // Key and start index are the same in each round, so nonces counted up from the index would
    // repeat as soon as the second round starts.
    auto e = NewEDStore("AES", key, 42).value();
    for (int i = 0; i < 250'000; i++) {
      // The engine seals an empty text too, with a nonce of its own; it is the channel wrapper
      // that stores empty payloads as they are.
      auto v = e->Encrypt(buf, "").value();
      // The nonce is copied out before the next round seals into buf again.
      ASSERT_TRUE(seen.insert(std::string(v.substr(1, EDStore::NonceSize))).second) << restart << " " << i;
    }
  }
}

// Seals made here open with an independent AEAD implementation keyed the
// documented way, and its seals open here.
TEST(EDStoreTest, InteropWithPythonCryptography) {
  EnvKey env;
  if (system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with the cryptography package is not installed";
  std::string root = testutil::TempRoot("cryptotest");
  std::string key = "my-secret", k2 = key;
  auto st = NewCryptoStore(NewMemoryStore(nullptr).value(), "AES", k2).value();
  auto ch = st->CreateChannel("orders.eu").value();
  // The cast holds because the crypto store wraps a channel's message store in a CryptoMsgStore.
  // Inner() gives the store beneath, where the payloads are still sealed.
  auto cms = std::static_pointer_cast<CryptoMsgStore>(ch->Msgs);
  std::string chacha = "my-secret";
  auto chst = NewCryptoStore(NewMemoryStore(nullptr).value(), "CHACHA", chacha).value();
  auto chch = chst->CreateChannel("orders.eu").value();
  ASSERT_TRUE(ch->Msgs->Store(msg(1, "from torvan aes")));
  ASSERT_TRUE(chch->Msgs->Store(msg(1, "from torvan chacha")));
  std::string sealedAES = cms->Inner()->Lookup(1).value()->Data;
  std::string sealedChaCha = std::static_pointer_cast<CryptoMsgStore>(chch->Msgs)->Inner()->Lookup(1).value()->Data;
  std::string master = "my-master";
  std::string m2 = master;
  // An engine made directly uses the SHA-256 of the key itself, without a channel name, as the
  // third open_ call in the script shows.
  auto raft = NewEDStore("AES", m2, 7).value();
  std::string sealedRaft = raft->Encrypt("log entry").value();

  std::string script = root + "/x.py";
  // chan_key hashes n zero bytes, the SHA-256 of the key, a dot and the channel name. For
  // "orders.eu" n is 9 + 32 + 1 = 42, so 84 bytes are hashed. Both ciphers use the same channel
  // key, and the code byte in front of the nonce tells them apart.
  testutil::WriteFile(script, R"(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
def chan_key(key, name):
    mkh = hashlib.sha256(key).digest()
    n = len(name) + len(mkh) + 1
    return hashlib.sha256(b"\0" * n + mkh + b"." + name).digest()
def open_(k, d):
    c = AESGCM(k) if d[0] == 1 else ChaCha20Poly1305(k)
    return c.decrypt(d[1:13], d[13:], None).decode()
def seal(k, code, p):
    n = os.urandom(12)
    c = AESGCM(k) if code == 1 else ChaCha20Poly1305(k)
    return (bytes([code]) + n + c.encrypt(n, p, None)).hex()
ck = chan_key(b"my-secret", b"orders.eu")
print(open_(ck, bytes.fromhex(sys.argv[1])))
print(open_(ck, bytes.fromhex(sys.argv[2])))
print(open_(hashlib.sha256(b"my-master").digest(), bytes.fromhex(sys.argv[3])))
print(seal(ck, 1, b"from python aes"))
print(seal(ck, 2, b"from python chacha"))
)");
  // The seals travel as hex because raw ones may hold NUL bytes, which a command line cannot
  // carry.
  auto out = sqltest::Sh("python3 " + script + " " + hex(sealedAES) + " " + hex(sealedChaCha) + " " + hex(sealedRaft));
  std::filesystem::remove_all(root);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  // A Python exception ends the script early, so fewer lines arrive and the captured output is
  // shown.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "from torvan aes");
  EXPECT_EQ(lines[1], "from torvan chacha");
  EXPECT_EQ(lines[2], "log entry");
  // Python's seals, stored in the inner store, read back through the wrapper.
  auto inner = cms->Inner();
  // Storing into the inner store bypasses sealing, so the Python seal is kept byte for byte.
  auto m = msg(2, unhex(lines[3]));
  ASSERT_TRUE(inner->Store(m));
  EXPECT_EQ(ch->Msgs->Lookup(2).value()->Data, "from python aes");
  ASSERT_TRUE(inner->Store(msg(3, unhex(lines[4]))));
  EXPECT_EQ(ch->Msgs->Lookup(3).value()->Data, "from python chacha");
}

TEST(CryptoStoreTest, WrapsMessagePayloadsOnly) {
  EnvKey env;
  std::string key = "secret";
  auto inner = NewMemoryStore(nullptr).value();
  auto st = NewCryptoStore(inner, "", key).value();
  EXPECT_EQ(key, "xxxxxx");
  EXPECT_EQ(st->Name(), "MEMORY");
  auto ch = st->CreateChannel("foo").value();
  auto ims = std::static_pointer_cast<CryptoMsgStore>(ch->Msgs)->Inner();
  auto m = msg(1, "payload");
  EXPECT_EQ(ch->Msgs->Store(m).value(), 1u);
  EXPECT_EQ(m->Data, "payload") << "the caller's record is left alone";
  ASSERT_TRUE(ch->Msgs->Store(msg(2, "")));
  ASSERT_TRUE(ch->Msgs->Store(msg(3, "third")));
  auto stored = ims->Lookup(1).value();
  // The payload has 7 bytes and the seal adds 29, giving 36.
  EXPECT_EQ(stored->Data.size(), 7u + 29u);
  EXPECT_EQ(stored->Data[0], CryptoCodeAES);
  EXPECT_EQ(ims->Lookup(2).value()->Data, "") << "an empty payload is stored as it is";
  auto got = ch->Msgs->Lookup(1).value();
  EXPECT_EQ(got->Data, "payload");
  EXPECT_EQ(got->Sequence, 1u);
  EXPECT_EQ(got->Subject, "foo");
  EXPECT_EQ(got->Reply, "inbox");
  EXPECT_EQ(got->Timestamp, 1234);
  EXPECT_TRUE(got->Redelivered);
  EXPECT_EQ(got->RedeliveryCount, 3u);
  EXPECT_EQ(got->CRC32, 77u);
  // Opening has to work on a copy: a record decrypted in place would leave clear text in the inner
  // store.
  EXPECT_EQ(ims->Lookup(1).value()->Data, stored->Data) << "reading leaves the stored record";
  EXPECT_EQ(ch->Msgs->FirstMsg().value()->Data, "payload");
  EXPECT_EQ(ch->Msgs->LastMsg().value()->Data, "third");
  EXPECT_EQ(ch->Msgs->Lookup(2).value()->Data, "");
  // An unknown sequence is a null record and not an error, and the wrapper has to pass it on
  // without trying to open it.
  EXPECT_EQ(ch->Msgs->Lookup(9).value(), nullptr);
  EXPECT_EQ(ch->Msgs->LastSequence().value(), 3u);
  // The channel key depends on the name: another channel's engine cannot
  // open this one's data.
  auto other = st->CreateChannel("bar").value();
  // Plants the sealed bytes of "foo" in "bar" unchanged, so the key is the one thing that differs.
  ASSERT_TRUE(std::static_pointer_cast<CryptoMsgStore>(other->Msgs)->Inner()->Store(msg(1, stored->Data)));
  EXPECT_EQ(other->Msgs->Lookup(1).error().Text(), "cipher: message authentication failed");
  // Everything else passes through.
  ASSERT_TRUE(st->AddClient(spb::ClientInfo{}));
  EXPECT_EQ(st->CreateChannel("foo").error(), AlreadyExistsError);
  EXPECT_TRUE(st->GetChannelLimits("foo").has_value());
  EXPECT_FALSE(st->DeleteChannel("bar"));
  EXPECT_FALSE(st->Close());
  EXPECT_FALSE(st->CreateChannel("late"));
}

// Over a file store: the payload never reaches the files in the clear, nor
// does the key, and recovery wraps the channels again.
TEST(CryptoStoreTest, FileStoreRecoveryAndNoSecretsAtRest) {
  EnvKey env;
  auto log = std::make_shared<Recorder>();
  std::string root = testutil::TempRoot("cryptostore");
  const std::string secret = "a-very-secret-key-value";
  // The key is taken by value because creation overwrites it, while secret is needed again for
  // later opens and searches.
  auto open = [&](std::string cipher, std::string key) {
    auto fs = NewFileStore(log, root);
    EXPECT_TRUE(fs) << fs.error().Text();
    auto st = NewCryptoStore(*fs, cipher, key);
    EXPECT_TRUE(st) << st.error().Text();
    return *st;
  };
  {
    auto st = open("CHACHA", secret);
    ASSERT_FALSE(st->Recover().value());
    spb::ServerInfo info;
    info.ClusterID = "c1";
    // Without a server record the next recovery would find a channel directory but no server
    // information, and report that no state was recovered.
    ASSERT_FALSE(st->Init(info));
    auto chr = st->CreateChannel("foo");
    ASSERT_TRUE(chr) << chr.error().Text();
    auto ch = *chr;
    for (uint64_t i = 1; i <= 3; i++) ASSERT_TRUE(ch->Msgs->Store(msg(i, "clear text " + std::to_string(i))));
    ASSERT_FALSE(ch->Msgs->Flush());
    ASSERT_FALSE(st->Close());
  }
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto data = testutil::ReadFile(e.path());
    // The text is common to the three stored payloads, so one search covers them.
    EXPECT_EQ(data.find("clear text"), std::string::npos) << e.path();
    EXPECT_EQ(data.find(secret), std::string::npos) << e.path();
  }
  {
    auto st = open("AES", secret);
    auto r = st->Recover();
    ASSERT_TRUE(r) << r.error().Text();
    auto rs = *r;
    ASSERT_TRUE(rs);
    auto& ch = rs->Channels.at("foo")->Channel;
    EXPECT_EQ(ch->Msgs->Lookup(2).value()->Data, "clear text 2") << "a cipher change keeps old data readable";
    ASSERT_TRUE(ch->Msgs->Store(msg(4, "four")));
    // New records use the cipher chosen now, while the older ones in the same channel stay sealed
    // with ChaCha.
    EXPECT_EQ(std::static_pointer_cast<CryptoMsgStore>(ch->Msgs)->Inner()->Lookup(4).value()->Data[0],
              CryptoCodeAES);
    EXPECT_EQ(ch->Msgs->LastMsg().value()->Data, "four");
    ASSERT_FALSE(st->Close());
  }
  {
    auto st = open("AES", "wrong");
    // Recovery works with a wrong key, since the records around the payloads are not encrypted;
    // the failure shows when a payload is opened.
    auto rs = st->Recover().value();
    EXPECT_FALSE(rs->Channels.at("foo")->Channel->Msgs->Lookup(1)) << "another key cannot read";
    ASSERT_FALSE(st->Close());
  }
  for (auto& l : log->lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
