// Wire layout of the tunnel protocol: handshake frames, the two hellos, and
// records. All integers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavro::orlo {

// Error values of the protocol, compared by identity; callers wrap them.
inline constexpr ErrorKind ErrFrameTooLarge{"orlo: frame too large"};
inline constexpr ErrorKind ErrBadFrame{"orlo: bad frame"};
inline constexpr ErrorKind ErrHandshakeFailed{"orlo: handshake failed"};

// Primitive sizes: X25519 keys, ChaCha20-Poly1305 nonces and tags.
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// Handshake frame: a 4-byte body length, then the body.
inline constexpr size_t kFrameHeaderLen = 4;
inline constexpr size_t kMaxFrameLen = 65535;

// Both hellos start with this marker byte.
inline constexpr uint8_t kHelloMarker = 0x01;

// Client hello: marker, ephemeral public, static public, nonce, sealed part.
// The first kClientHelloHeadLen bytes are the associated data of the sealed
// part, whose plaintext is an 8-byte clock, a name length and the name.
inline constexpr size_t kClientHelloEphemeralOff = 1;
inline constexpr size_t kClientHelloStaticOff = 33;
inline constexpr size_t kClientHelloHeadLen = 65;
inline constexpr size_t kClientHelloNonceOff = 65;
inline constexpr size_t kClientHelloSealedOff = 77;
inline constexpr size_t kClientClockLen = 8;
inline constexpr size_t kMaxClientNameLen = 255;
inline constexpr size_t kMinClientHelloLen = kClientHelloSealedOff + kClientClockLen + 1 + kTagLen;  // 102

// Server hello: marker, ephemeral public, nonce, sealed assignment. The
// associated data of the assignment is the marker and the ephemeral public.
inline constexpr size_t kServerHelloEphemeralOff = 1;
inline constexpr size_t kServerHelloNonceOff = 33;
inline constexpr size_t kServerHelloSealedOff = 45;
inline constexpr size_t kServerHelloADLen = 33;
inline constexpr size_t kMinServerHelloLen = kServerHelloSealedOff + kTagLen;  // 61

// HKDF-SHA256 info labels of the key schedule.
inline constexpr std::string_view kLabelHS1 = "tavro-hs1";
inline constexpr std::string_view kLabelSession = "tavro-session";
inline constexpr std::string_view kLabelC2S = "c2s";
inline constexpr std::string_view kLabelS2C = "s2c";
inline constexpr std::string_view kLabelHS2 = "tavro-hs2";

// Record: a 4-byte length N of the sealed part, then the sealed part, whose
// plaintext is a type byte and the payload. The nonce is four zero bytes and
// the direction's 64-bit counter.
inline constexpr size_t kRecordHeaderLen = 4;
inline constexpr size_t kMaxRecordPayload = 65534;
inline constexpr size_t kMinSealedLen = kTagLen;                              // 16
inline constexpr size_t kMaxSealedLen = 1 + kMaxRecordPayload + kTagLen;      // 65551
inline constexpr size_t kRecordOverhead = kRecordHeaderLen + 1 + kTagLen;     // 21

// Record types, the first plaintext byte.
inline constexpr uint8_t RecordData = 1;
inline constexpr uint8_t RecordKeepalive = 2;
inline constexpr uint8_t RecordClose = 4;

}  // namespace tavro::orlo
