// ChaCha20-Poly1305 (RFC 8439) over one key, sealing and opening in place.
// The cipher context is made once with the key; each call only sets the
// nonce, so the per-record cost is the cipher itself.
#pragma once

#include <openssl/types.h>

#include <array>

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/keys.h"
#include "orlo/wire.h"

namespace tavro::orlo {

using Nonce = std::array<uint8_t, kNonceLen>;

// cipherAEAD is one ChaCha20-Poly1305 instance. It is not safe for
// concurrent use: each record direction owns its own instance.
class cipherAEAD {
 public:
  // New makes an instance over a 32-byte key; any other length fails with
  // "chacha20poly1305: bad key length".
  static Result<cipherAEAD> New(std::span<const uint8_t> key);

  cipherAEAD(cipherAEAD&&) noexcept;
  cipherAEAD& operator=(cipherAEAD&&) noexcept;
  ~cipherAEAD();

  static constexpr size_t NonceSize() { return kNonceLen; }
  static constexpr size_t Overhead() { return kTagLen; }

  // Seal encrypts the first plain_len bytes of buf in place and stores the
  // tag in the Overhead() bytes after them; buf must hold plain_len +
  // Overhead() bytes.
  Status Seal(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf, size_t plain_len);

  // Open checks and decrypts sealed (ciphertext and tag) in place and returns
  // the plaintext length, sealed.size() - Overhead(). Fails with
  // "chacha20poly1305: message authentication failed" on a wrong tag, in
  // which case the bytes of sealed are garbage.
  Result<size_t> Open(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> sealed);

 private:
  enum class Mode { kNone, kSeal, kOpen };
  cipherAEAD() = default;
  Status Ready(Mode mode);

  crypto::Key key_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Mode mode_ = Mode::kNone;
};

}  // namespace tavro::orlo
