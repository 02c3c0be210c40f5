/*
 * Seals message payloads on their way into a wrapped store and opens them on the way out. A user
 * key is hashed into a master hash, CryptoStore derives one key per channel from it, and an
 * EDStore holding that key does the work for the channel's CryptoMsgStore. Channels get their
 * wrapper in Recover or CreateChannel, so both need the master hash and fail once Close has wiped
 * it. An EDStore sets its OpenSSL contexts up on first use and reuses them, changing just the
 * nonce from one message to the next.
 */
#include "broker/server/divo/stores/cryptostore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"

namespace torvan::broker::server::divo::stores {

namespace {

// Returned when the tag does not match and also when the data is too short to hold one.
const Error AuthFailedError = Error::New("cipher: message authentication failed");
const Error KeyWipedError = Error::New("encryption store closed");

// Every code other than 2 selects AES here, so Decrypt checks the code byte before it gets this
// far.
const EVP_CIPHER* cipherOf(uint8_t code) {
  return code == CryptoCodeChaChaPoly ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::array<uint8_t, 32> sha256(const uint8_t* p, size_t n) {
  std::array<uint8_t, 32> out{};
  SHA256(p, n, out.data());
  return out;
}

// Sets a context up for a cipher and key (the key schedule is kept; each
// operation then only sets its nonce).
bool initCtx(EVP_CIPHER_CTX* c, uint8_t code, const uint8_t* key, bool enc) {
  auto init = enc ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the nonce length can be set only once the cipher is known, and the key goes
  // in last, without a nonce.
  return init(c, cipherOf(code), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, EDStore::NonceSize, nullptr) == 1 &&
         init(c, nullptr, nullptr, key, nullptr) == 1;
}

// Seals (n bytes of ciphertext, then the tag, into out) or opens (checking
// the tag that follows the n bytes at in) with a context set up by initCtx.
bool aead(EVP_CIPHER_CTX* c, bool enc, const uint8_t* nonce, const uint8_t* in, size_t n, uint8_t* out) {
  auto init = enc ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  auto update = enc ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // Passing only a nonce keeps the cipher and key and starts a new operation, which is what makes
  // a context reusable, also after a failed open.
  if (init(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
  // EVP lengths are int: large payloads go in pieces.
  size_t done = 0;
  int len = 0;
  while (done < n) {
    // A payload of 2.5 GiB goes in as 1, 1 and 0.5 GiB. An empty payload skips the loop and yields
    // just a tag.
    int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (update(c, out + done, &len, in + done, chunk) != 1) return false;
    done += static_cast<size_t>(len);
  }
  if (enc)
    return EVP_EncryptFinal_ex(c, out + done, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, EDStore::Overhead, out + n) == 1;
  // The tag has to be set before the final call, which does the comparison. By then the plaintext
  // is already in `out`, so on false the caller must discard it.
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, EDStore::Overhead, const_cast<uint8_t*>(in + n)) == 1 &&
         EVP_DecryptFinal_ex(c, out + done, &len) == 1;
}

// Derives the code and master hash; wipes every key copy it makes.
Result<std::pair<uint8_t, std::array<uint8_t, 32>>> createMasterKeyHash(std::string_view cipher,
                                                                         const std::string& key) {
  uint8_t code = CryptoCodeAES;
  if (!cipher.empty()) {
    std::string c = base::ToUpper(cipher);
    if (c == CryptoCipherAES)
      code = CryptoCodeAES;
    else if (c == CryptoCipherChaChaPoly)
      code = CryptoCodeChaChaPoly;
    else
      return base::Unexpected(CipherNotSupportedError);
  }
  const char* env = std::getenv(CryptoKeyEnv);
  std::array<uint8_t, 32> hash{};
  // An environment variable that is set but empty counts as not set. The caller's `key` is only
  // read here; the public constructors overwrite it once they succeed.
  if (env && *env) {
    std::string k(env);
    hash = sha256(reinterpret_cast<const uint8_t*>(k.data()), k.size());
    OPENSSL_cleanse(k.data(), k.size());
  } else if (!key.empty()) {
    hash = sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  } else {
    return base::Unexpected(EncryptionKeyRequiredError);
  }
  return std::pair{code, hash};
}

// The key of one channel: SHA-256 of (len(name)+33 zero bytes, master hash,
// ".", name). The buffer layout is what stored data was sealed with.
std::array<uint8_t, 32> channelKey(const std::array<uint8_t, 32>& mkh, const std::string& name) {
  // For the name "foo", n = 3 + 32 + 1 = 36 and the buffer has 72 bytes: zeros at 0-35, the hash
  // at 36-67, "." at 68 and the name at 69-71.
  size_t n = name.size() + mkh.size() + 1;
  std::string buf(2 * n, '\0');
  std::copy(mkh.begin(), mkh.end(), buf.begin() + n);
  buf[n + mkh.size()] = '.';
  std::copy(name.begin(), name.end(), buf.begin() + n + mkh.size() + 1);
  auto k = sha256(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  std::fill(buf.begin(), buf.end(), 'x');
  OPENSSL_cleanse(buf.data(), buf.size());
  return k;
}

}  // namespace

Result<std::unique_ptr<EDStore>> newEDStore(uint8_t code, const std::array<uint8_t, 32>& key, uint64_t) {
  std::unique_ptr<EDStore> e(new EDStore());
  e->code = code;
  // The engine keeps its own copy of the key, so callers wipe theirs right after this returns.
  e->key = key;
  return e;
}

EDStore::~EDStore() { Close(); }

void EDStore::Close() {
  // Holding both locks waits for a running seal and for an open on a shared context before their
  // contexts are freed. Calling this again, as the destructor does after an explicit Close, is
  // harmless: the pointers are null by then and freeing null does nothing.
  std::lock_guard g(mu);
  std::lock_guard d(decMu);
  OPENSSL_cleanse(key.data(), key.size());
  // Freeing a context wipes its key schedule.
  EVP_CIPHER_CTX_free(encCtx);
  encCtx = nullptr;
  for (auto& c : decCtx) {
    EVP_CIPHER_CTX_free(c);
    c = nullptr;
  }
  closed = true;
}

Result<std::string> EDStore::Encrypt(std::string_view payload) {
  std::string buf;
  auto r = Encrypt(buf, payload);
  if (!r) return base::Unexpected(r.error());
  buf.resize(r->size());
  return buf;
}

Result<std::string_view> EDStore::Encrypt(std::string& buf, std::string_view payload) {
  // The 1 is the code byte, so a 5-byte payload needs 12 + 16 + 5 + 1 = 34 bytes.
  size_t needed = NonceSize + Overhead + payload.size() + 1;
  // An empty buffer gets the exact size; one that is being reused grows by a tenth more, 1100 for
  // 1000 needed, to save later resizes. The max guards against float rounding below `needed`. The
  // buffer is not shrunk, so only the returned view tells where the sealed form ends.
  if (buf.size() < needed) {
    if (buf.empty())
      buf.resize(needed);
    else
      buf.resize(std::max(needed, static_cast<size_t>(static_cast<float>(needed) * 1.1f)));
  }
  auto* out = reinterpret_cast<uint8_t*>(buf.data());
  out[0] = code;
  // Both ciphers lose their protection if a nonce repeats under one key, so a failing generator
  // must end the call. The buffer is written before the lock is taken and must not be shared
  // between concurrent calls.
  if (RAND_bytes(out + 1, NonceSize) != 1) return base::Unexpected(Error::New("encryption: no random nonce"));
  std::lock_guard g(mu);
  if (closed) return base::Unexpected(KeyWipedError);
  // After a failed setup the pointer goes back to null, so the next call tries again and does not
  // use a half-prepared context.
  if (!encCtx) {
    encCtx = EVP_CIPHER_CTX_new();
    if (!encCtx || !initCtx(encCtx, code, key.data(), true)) {
      EVP_CIPHER_CTX_free(encCtx);
      encCtx = nullptr;
      return base::Unexpected(Error::New("encryption: unable to set up the cipher"));
    }
  }
  if (!aead(encCtx, true, out + 1, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
            out + EncryptionOffset()))
    return base::Unexpected(Error::New("encryption: unable to seal"));
  return std::string_view(buf.data(), needed);
}

Result<std::string> EDStore::Decrypt(std::string dst, std::string_view data) const {
  // Empty data takes this path too and adds nothing to `dst`.
  if (data.empty() || (data[0] != CryptoCodeAES && data[0] != CryptoCodeChaChaPoly)) {
    dst.append(data);
    return dst;
  }
  // Up to 13 bytes cannot go beyond code and nonce and get this error; 14 to 28 fail as
  // unauthenticated below; 29 is a sealed empty payload.
  if (data.size() <= NonceSize + 1)
    return base::Unexpected(Error::New(fmt::format("trying to decrypt data that is not (len={})", data.size())));
  // Too short to hold a tag: nothing to authenticate.
  if (data.size() < EncryptionOffset() + Overhead) return base::Unexpected(AuthFailedError);
  uint8_t c = static_cast<uint8_t>(data[0]);
  auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size() - EncryptionOffset() - Overhead;
  // The opened bytes go behind what `dst` already holds. The output pointer is taken after the
  // resize because that may move the storage.
  size_t at = dst.size();
  dst.resize(at + n);
  auto* out = reinterpret_cast<uint8_t*>(dst.data()) + at;
  bool ok = false;
  // Opens share one context per cipher; a caller that finds it in use
  // (another task opening at once) sets up its own.
  std::unique_lock d(decMu, std::try_to_lock);
  if (d.owns_lock()) {
    // Close sets `closed` while holding both locks, so reading it under either one is enough.
    if (closed) return base::Unexpected(KeyWipedError);
    // Codes 1 and 2 map to slots 0 and 1. The slot follows the data's code, not this engine's own,
    // so messages sealed with the other cipher open as well.
    auto& ctx = decCtx[c - 1];
    if (!ctx) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx && !initCtx(ctx, c, key.data(), false)) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ok = ctx && aead(ctx, false, in + 1, in + EncryptionOffset(), n, out);
  } else {
    // Only the copying of the key is done under `mu`; the opening itself runs unlocked, in
    // parallel with others. `decMu` is not held on this path, so taking `mu` cannot clash with the
    // order used in Close.
    std::array<uint8_t, 32> k;
    {
      std::lock_guard g(mu);
      if (closed) return base::Unexpected(KeyWipedError);
      k = key;
    }
    Ctx ctx(EVP_CIPHER_CTX_new());
    ok = ctx && initCtx(ctx.get(), c, k.data(), false);
    // The context has its own key schedule by now, so the copy can go before the data is opened.
    OPENSSL_cleanse(k.data(), k.size());
    ok = ok && aead(ctx.get(), false, in + 1, in + EncryptionOffset(), n, out);
  }
  if (!ok) {
    // What was written here failed authentication and must not be left in memory.
    OPENSSL_cleanse(out, n);
    return base::Unexpected(AuthFailedError);
  }
  return dst;
}

Result<std::unique_ptr<EDStore>> NewEDStore(std::string_view cipher, std::string& key, uint64_t startIndex) {
  auto h = createMasterKeyHash(cipher, key);
  if (!h) return base::Unexpected(h.error());
  auto e = newEDStore(h->first, h->second, startIndex);
  OPENSSL_cleanse(h->second.data(), h->second.size());
  // The caller's key is overwritten only on success; after an error it is intact and can be used
  // for another attempt.
  if (e) std::fill(key.begin(), key.end(), 'x');
  return e;
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<CryptoStore>> NewCryptoStore(StorePtr store, std::string_view cipher, std::string& key) {
  auto h = createMasterKeyHash(cipher, key);
  if (!h) return base::Unexpected(h.error());
  std::shared_ptr<CryptoStore> s(new CryptoStore());
  s->inner = std::move(store);
  s->code = h->first;
  s->mkh = h->second;
  OPENSSL_cleanse(h->second.data(), h->second.size());
  std::fill(key.begin(), key.end(), 'x');
  return s;
}

CryptoStore::~CryptoStore() { OPENSSL_cleanse(mkh.data(), mkh.size()); }

Error CryptoStore::Close() {
  std::lock_guard g(mu);
  auto err = inner->Close();
  // The hash is wiped even when the wrapped store reports an error, which is still returned.
  OPENSSL_cleanse(mkh.data(), mkh.size());
  closed = true;
  return err;
}

Result<MsgStorePtr> CryptoStore::wrap(const std::string& channel, const MsgStorePtr& ms) {
  // A key derived from the wiped hash would differ from the channel's real one, and messages
  // sealed with it could not be opened after a restart.
  if (closed) return base::Unexpected(KeyWipedError);
  auto last = ms->LastSequence();
  if (!last) return base::Unexpected(last.error());
  auto k = channelKey(mkh, channel);
  auto e = newEDStore(code, k, *last);
  OPENSSL_cleanse(k.data(), k.size());
  if (!e) return base::Unexpected(e.error());
  return MsgStorePtr(std::make_shared<CryptoMsgStore>(ms, std::move(*e)));
}

Result<RecoveredStatePtr> CryptoStore::Recover() {
  std::lock_guard g(mu);
  auto rs = inner->Recover();
  // An error or a null state, meaning nothing was recovered, is handed on as it is.
  if (!rs || !*rs) return rs;
  // The wrapper replaces the store inside the channel object itself, so others holding that
  // channel also go through it. If one channel fails, those handled before it stay wrapped.
  for (auto& [name, rc] : (*rs)->Channels) {
    auto w = wrap(name, rc->Channel->Msgs);
    if (!w) return base::Unexpected(w.error());
    rc->Channel->Msgs = *w;
  }
  return rs;
}

Result<ChannelPtr> CryptoStore::CreateChannel(const std::string& channel) {
  std::lock_guard g(mu);
  // wrap checks this too, but only after the channel would have been created in the wrapped store.
  if (closed) return base::Unexpected(KeyWipedError);
  auto c = inner->CreateChannel(channel);
  if (!c) return c;
  auto w = wrap(channel, (*c)->Msgs);
  if (!w) return base::Unexpected(w.error());
  (*c)->Msgs = *w;
  return c;
}

// ---------------------------------------------------------------------------

Error CryptoMsgStore::Close() {
  auto err = inner->Close();
  // The channel key is wiped even if the wrapped store failed to close; later reads of sealed
  // payloads then return an error.
  eds->Close();
  return err;
}

Result<uint64_t> CryptoMsgStore::Store(MsgPtr m) {
  if (m && !m->Data.empty()) {
    // Sealing happens on a copy, so the caller's message keeps its plain payload.
    auto sealed = std::make_shared<pb::MsgProto>(*m);
    {
      // The lock covers sealing only. Concurrent calls may reach the wrapped store in another
      // order than they were sealed, which does no harm because each sealed form carries its own
      // nonce.
      std::lock_guard g(mu);
      auto d = eds->Encrypt(m->Data);
      if (!d) return base::Unexpected(d.error());
      sealed->Data = std::move(*d);
    }
    m = std::move(sealed);
  }
  return inner->Store(std::move(m));
}

Result<MsgPtr> CryptoMsgStore::open(Result<MsgPtr> r) const {
  // Empty payloads are stored unsealed, so they are returned without opening, as are errors and
  // null messages.
  if (!r || !*r || (*r)->Data.empty()) return r;
  auto d = eds->Decrypt({}, (*r)->Data);
  if (!d) return base::Unexpected(d.error());
  // The wrapped store may still hold the message it returned, so the plain payload goes into a new
  // one and the sealed one stays unchanged.
  auto m = std::make_shared<pb::MsgProto>(**r);
  m->Data = std::move(*d);
  return MsgPtr(std::move(m));
}

Result<MsgPtr> CryptoMsgStore::Lookup(uint64_t seq) { return open(inner->Lookup(seq)); }
Result<MsgPtr> CryptoMsgStore::FirstMsg() { return open(inner->FirstMsg()); }
Result<MsgPtr> CryptoMsgStore::LastMsg() { return open(inner->LastMsg()); }

}  // namespace torvan::broker::server::divo::stores
