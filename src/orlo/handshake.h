// The client side of the tunnel handshake: one hello each way over the
// upgraded stream, giving the session's record keys and the server's
// assignment.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keys.h"
#include "orlo/record.h"
#include "orlo/wire.h"

namespace tavro::orlo {

// ServerHelloInfo is the server's assignment. Neither field is validated;
// empty means "use the credentials' value".
struct ServerHelloInfo {
  std::string AssignedIP;        // tunnel address, e.g. "10.0.0.2/24"
  std::vector<std::string> DNS;  // DNS servers in the server's order
};

// HandshakeResult is what a successful handshake hands to the caller, who
// then owns the keys (both counters at zero).
struct HandshakeResult {
  SessionKeys keys;
  ServerHelloInfo hello;
};

// WriteRawLengthPrefixed writes the 4-byte length and body in one Write
// call. A body above 65535 bytes fails with ErrFrameTooLarge and nothing is
// written; a write error is returned as is.
Status WriteRawLengthPrefixed(Writer& w, std::span<const uint8_t> body);

// ReadRawLengthPrefixed reads one frame and returns its body. The stream
// ending right before or right after the header gives kEOF, inside either
// part kUnexpectedEOF; a length above 65535 gives ErrFrameTooLarge without
// reading the body. Other read errors pass up unchanged.
Result<std::vector<uint8_t>> ReadRawLengthPrefixed(Reader& r);

// ClientHandshake runs the exchange on s, which nobody else may use until it
// returns. name is sent (its first 255 bytes) sealed, with the clock;
// static_pair is the client's static pair and server_public the server's
// static public key from the credentials. Errors: the random source's or
// X25519's error, the stream's errors, ErrFrameTooLarge,
// ErrHandshakeFailed for a malformed server hello or assignment, and
// "orlo: handshake failed: hs2 auth" when the server does not prove the key
// server_public. On failure the stream is left open for the caller to close.
// Every one-handshake secret is wiped before returning.
Result<HandshakeResult> ClientHandshake(Stream& s, std::string_view name, const crypto::KeyPair& static_pair,
                                        const crypto::Key& server_public);

}  // namespace tavro::orlo
