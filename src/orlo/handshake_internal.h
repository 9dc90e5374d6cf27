// Pieces of the handshake exposed to its tests, the fuzzers and the
// benchmark; not for other callers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "crypto/keys.h"
#include "orlo/handshake.h"

namespace tavro::orlo {

// HandshakeEnv supplies the randomness and the clock of a handshake; the
// known-answer tests fix both.
struct HandshakeEnv {
  crypto::RandomSource random;    // ephemeral private key, then the hs1 nonce
  std::function<int64_t()> now;   // whole Unix seconds
};

// SystemHandshakeEnv uses the system's random source and clock.
HandshakeEnv SystemHandshakeEnv();

Result<HandshakeResult> clientHandshake(Stream& s, std::string_view name, const crypto::KeyPair& static_pair,
                                        const crypto::Key& server_public, const HandshakeEnv& env);

// decodeHelloPayload parses an opened assignment: address length, address,
// DNS count, then that many length-prefixed entries; trailing bytes are
// ignored. Any overrun or an empty input fails with ErrHandshakeFailed.
Result<ServerHelloInfo> decodeHelloPayload(std::span<const uint8_t> b);

// deriveKey fills out with HKDF-SHA256 (RFC 5869) of secret, extracted with
// salt (empty: the default all-zero salt) and expanded with info.
Status deriveKey(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
                 std::span<uint8_t> out);

}  // namespace tavro::orlo
