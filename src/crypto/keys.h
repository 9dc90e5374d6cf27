// X25519 key material of the tunnel protocol: key pairs, shared secrets and
// the base64 text form of keys found in credentials. Keys are 32-byte values
// in the byte order of RFC 7748 (little-endian). Nothing here keeps state;
// every function may be called from any thread at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tavro::crypto {

inline constexpr size_t kKeyLen = 32;

// Key is a private scalar, a public u-coordinate or a shared secret.
using Key = std::array<uint8_t, kKeyLen>;

// KeyPair is a private key and the public key X25519(Private, 9).
struct KeyPair {
  Key Private{};
  Key Public{};
};

// RandomSource fills its argument with cryptographic random bytes or fails.
// SystemRandom is the production source; tests hand in fixed bytes.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
Status SystemRandom(std::span<uint8_t> out);

// Clamp applies the X25519 clamping to a private scalar in place: clears
// the low three bits of byte 0 and bit 7 of byte 31, sets bit 6 of byte 31.
void Clamp(Key& key);

// GenerateKeyPair makes a fresh pair from `random` (SystemRandom when not
// given). The returned Private is already clamped. Fails with the random
// source's error or the X25519 error.
Result<KeyPair> GenerateKeyPair();
Result<KeyPair> GenerateKeyPair(const RandomSource& random);

// PublicFromPrivate returns X25519(clamped copy of priv, 9); priv itself is
// not changed.
Result<Key> PublicFromPrivate(const Key& priv);

// SharedSecret returns X25519(clamped copy of priv, peer_public). A peer
// value of small order, which makes the result all zeros, is an error; no
// other check is made of the peer's value.
Result<Key> SharedSecret(const Key& priv, const Key& peer_public);

// DecodeKey turns the text form of a key into its 32 bytes. The text is
// tried as unpadded URL-safe base64, then as padded standard base64. Fails
// with "decode key: <standard decoding's error>" when neither decodes, and
// with "key length N, want 32" when the bytes are not 32.
Result<Key> DecodeKey(std::string_view text);

}  // namespace tavro::crypto
