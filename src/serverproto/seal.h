// ChaCha20-Poly1305 and HKDF-SHA256 as the server uses them. Internal to
// this library.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/keys.h"

namespace tavro::serverproto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
using NonceBytes = std::array<uint8_t, kNonceSize>;

// Sealer is one key's ChaCha20-Poly1305 context, made for one direction
// (sealing or opening) with the key set once.
class Sealer {
 public:
  Sealer(const crypto::Key& key, bool seal);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // Seal encrypts text in place and writes the tag into tag.
  Status Seal(const NonceBytes& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
              std::span<uint8_t, kTagSize> tag);
  // Open checks tag and decrypts text in place; false when the tag is wrong.
  bool Open(const NonceBytes& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
            std::span<const uint8_t, kTagSize> tag);

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ok_;
};

// Hkdf returns 32 bytes of HKDF-SHA256(ikm, salt, info); an empty salt is
// the default salt.
Result<crypto::Key> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info);

// Sha256Of returns the SHA-256 of a followed by b.
Result<crypto::Key> Sha256Of(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tavro::serverproto
