// Payload encryption at rest. CryptoStore sits in front of any root store and
// wraps each channel's message store in a CryptoMsgStore, which seals the
// payload of every stored message and opens it on every read; clients,
// subscriptions, the server record, limits and message metadata pass through
// unchanged.
//
// Sealed form, byte by byte: [code][12-byte nonce][ciphertext][16-byte tag],
// 29 bytes longer than the payload. Code 1 is AES-256-GCM, code 2
// ChaCha20-Poly1305; no additional authenticated data. Opening picks the
// cipher by the code byte, so a change of cipher between runs keeps old
// messages readable; data whose first byte is neither 1 nor 2 was stored
// unsealed and reads back as it is.
//
// Keys: the user's key is RIVU_STREAMING_ENCRYPTION_KEY when that is set and
// not empty, else the key passed in. The master hash is SHA-256 of it; a
// channel's key is SHA-256 of (len(name)+33 zero bytes, master hash, ".",
// name). Every copy of a key (the caller's bytes, the environment copy, the
// hashes, the derivation buffer) is overwritten once used, and the keys an
// EDStore holds are wiped when it is closed or destroyed. Keys never reach a
// log or an error text.
//
// Nonces: every seal draws 12 fresh bytes from the system's CSPRNG. (A
// counter restarted from the last sequence would leave only a few random
// bits between the seals of two runs.)
//
// Concurrency: EDStore, CryptoStore and CryptoMsgStore are safe for
// concurrent use by many tasks. Decrypt takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "broker/server/divo/stores/store.h"

struct evp_cipher_ctx_st;

namespace torvan::broker::server::divo::stores {

inline constexpr std::string_view CryptoCipherAES = "AES";
inline constexpr std::string_view CryptoCipherChaChaPoly = "CHACHA";
inline constexpr uint8_t CryptoCodeAES = 1;
inline constexpr uint8_t CryptoCodeChaChaPoly = 2;
// The environment variable that overrides the configured key.
inline constexpr const char* CryptoKeyEnv = "RIVU_STREAMING_ENCRYPTION_KEY";

// The sealing engine of one key: one per channel, and one for the clustered
// store's log entries.
class EDStore {
 public:
  static constexpr size_t NonceSize = 12;
  static constexpr size_t Overhead = 16;  // the authentication tag

  ~EDStore();
  EDStore(const EDStore&) = delete;
  EDStore& operator=(const EDStore&) = delete;

  // Seals the payload into a new string.
  Result<std::string> Encrypt(std::string_view payload);
  // Seals into `buf` (grown when too short) and returns a view of it, valid
  // until the next call with the same buffer.
  Result<std::string_view> Encrypt(std::string& buf, std::string_view payload);
  // Appends the opened payload to `dst`. Data whose first byte is neither
  // 1 nor 2 is appended unchanged.
  Result<std::string> Decrypt(std::string dst, std::string_view data) const;
  // Where the ciphertext starts in a sealed form.
  static constexpr size_t EncryptionOffset() { return NonceSize + 1; }
  // Wipes the key; later seals and opens fail.
  void Close();

 private:
  friend Result<std::unique_ptr<EDStore>> newEDStore(uint8_t code, const std::array<uint8_t, 32>& key,
                                                     uint64_t startIndex);
  EDStore() = default;

  uint8_t code = CryptoCodeAES;
  mutable base::Mutex mu;  // guards key, encCtx and closed
  std::array<uint8_t, 32> key{};
  bool closed = false;
  evp_cipher_ctx_st* encCtx = nullptr;  // sealing context, keyed once
  // Opening contexts by code (AES, ChaCha), keyed once; Close takes decMu
  // after mu.
  mutable base::Mutex decMu;
  mutable evp_cipher_ctx_st* decCtx[2] = {nullptr, nullptr};
};
using EDStorePtr = std::shared_ptr<EDStore>;

// An engine keyed with the master hash of the key (the clustered store's log).
// The caller's key bytes are overwritten with 'x' on success. `startIndex` is
// accepted for the log's sake and unused: nonces are random.
Result<std::unique_ptr<EDStore>> NewEDStore(std::string_view cipher, std::string& key, uint64_t startIndex);

class CryptoStore final : public Store {
 public:
  ~CryptoStore() override;
  Result<ClientPtr> AddClient(const spb::ClientInfo& info) override { return inner->AddClient(info); }
  // Closes the wrapped store, then wipes the master hash; later channel
  // creation or recovery fails.
  Error Close() override;
  // The wrapped store's channel with its message store wrapped. When wrapping
  // fails the channel stays created in the wrapped store.
  Result<ChannelPtr> CreateChannel(const std::string& channel) override;
  Error DeleteChannel(const std::string& channel) override { return inner->DeleteChannel(channel); }
  Error DeleteClient(const std::string& clientID) override { return inner->DeleteClient(clientID); }
  std::optional<ChannelLimits> GetChannelLimits(const std::string& channel) override {
    return inner->GetChannelLimits(channel);
  }
  Result<bool> GetExclusiveLock() override { return inner->GetExclusiveLock(); }
  Error Init(const spb::ServerInfo& info) override { return inner->Init(info); }
  std::string Name() override { return inner->Name(); }
  // The wrapped store's state with every channel's message store wrapped.
  Result<RecoveredStatePtr> Recover() override;
  Error SetLimits(const StoreLimits& limits) override { return inner->SetLimits(limits); }

  const StorePtr& Inner() const { return inner; }

 private:
  friend Result<std::shared_ptr<CryptoStore>> NewCryptoStore(StorePtr, std::string_view, std::string&);
  CryptoStore() = default;
  // Requires: mu held.
  Result<MsgStorePtr> wrap(const std::string& channel, const MsgStorePtr& ms);

  base::Mutex mu;  // serialises Recover, CreateChannel and Close
  StorePtr inner;
  uint8_t code = CryptoCodeAES;
  std::array<uint8_t, 32> mkh{};
  bool closed = false;
};

// Wraps `store`. Fails with CipherNotSupportedError for a cipher other than
// "AES" or "CHACHA" (any case; empty selects "AES") and with
// EncryptionKeyRequiredError when neither the environment nor `key` gives a
// key. On success the caller's key bytes are overwritten with 'x'; a caller
// that still needs the key passes a copy.
Result<std::shared_ptr<CryptoStore>> NewCryptoStore(StorePtr store, std::string_view cipher, std::string& key);

class CryptoMsgStore final : public MsgStore {
 public:
  CryptoMsgStore(MsgStorePtr inner, std::unique_ptr<EDStore> eds) : inner(std::move(inner)), eds(std::move(eds)) {}
  // Closes the wrapped store, then wipes the channel key.
  Error Close() override;
  Error Empty() override { return inner->Empty(); }
  Result<FirstAndLast> FirstAndLastSequence() override { return inner->FirstAndLastSequence(); }
  Result<MsgPtr> FirstMsg() override;
  Result<uint64_t> FirstSequence() override { return inner->FirstSequence(); }
  Error Flush() override { return inner->Flush(); }
  Result<uint64_t> GetSequenceFromTimestamp(int64_t timestamp) override {
    return inner->GetSequenceFromTimestamp(timestamp);
  }
  Result<MsgPtr> LastMsg() override;
  Result<uint64_t> LastSequence() override { return inner->LastSequence(); }
  // The wrapped store's message with its payload opened, as a new record.
  Result<MsgPtr> Lookup(uint64_t seq) override;
  Result<MsgStoreState> State() override { return inner->State(); }
  // Stores a copy of the message whose non-empty payload is sealed.
  Result<uint64_t> Store(MsgPtr m) override;

  const MsgStorePtr& Inner() const { return inner; }

 private:
  Result<MsgPtr> open(Result<MsgPtr> r) const;

  base::Mutex mu;  // serialises sealing
  MsgStorePtr inner;
  std::unique_ptr<EDStore> eds;
};

}  // namespace torvan::broker::server::divo::stores
