/*
 * Implements the X25519 functions on OpenSSL's EVP interface. Each private key reaches OpenSSL
 * through PrivateKey, which clamps a local copy so the caller's bytes stay as given. Results are
 * copied into their Result before the stack copy of any secret is wiped. DecodeKey tries one
 * base64 alphabet, then the other, then checks the length. No function keeps state between calls.
 */
#include "crypto/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/ossl.h"
#include "crypto/wipe.h"

namespace tavro::crypto {

namespace {

// The deleters let unique_ptr free OpenSSL objects on every early return below.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// PrivateKey wraps a clamped copy of priv; OpenSSL clamps again, which
// changes nothing, but the copy keeps the caller's bytes as they were.
PkeyPtr PrivateKey(const Key& priv) {
  Key clamped = priv;
  SecretWiper wipe{clamped};
  Clamp(clamped);
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
}

// ORs all bytes into one accumulator rather than returning at the first nonzero byte, so all 32
// bytes are read whatever the key holds.
bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

Error SmallOrder() { return Error::Msg("x25519: shared secret is all zeros (peer public key of small order)"); }

}  // namespace

Status SystemRandom(std::span<uint8_t> out) {
  // RAND_bytes reports success only with 1; any other value becomes an error labelled "random".
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(OpenSSLError("random"));
  return {};
}

// Example: a key of all 0xFF bytes gets 0xF8 in byte 0 and 0x7F in byte 31; a byte 31 of 0x00
// becomes 0x40.
void Clamp(Key& key) {
  key[0] &= 0xF8;
  key[31] &= 0x7F;
  key[31] |= 0x40;
}

Result<KeyPair> GenerateKeyPair() { return GenerateKeyPair(SystemRandom); }

Result<KeyPair> GenerateKeyPair(const RandomSource& random) {
  KeyPair pair;
  // Each failure path wipes Private first, so random bytes already written do not stay in memory.
  if (auto st = random(pair.Private); !st) {
    Wipe(pair.Private);
    return Fail(st.error());
  }
  // PublicFromPrivate clamps its own copy as well, but clamping here makes the stored Private the
  // exact scalar in use.
  Clamp(pair.Private);
  auto pub = PublicFromPrivate(pair.Private);
  if (!pub) {
    Wipe(pair.Private);
    return Fail(pub.error());
  }
  pair.Public = *pub;
  // The result holds its own copy; the one on this stack frame is wiped.
  Result<KeyPair> out(pair);
  Wipe(pair.Private);
  return out;
}

Result<Key> PublicFromPrivate(const Key& priv) {
  PkeyPtr pkey = PrivateKey(priv);
  Key pub{};
  size_t len = pub.size();
  // len goes in as the buffer size and comes back as the bytes written; a null pkey or any length
  // other than 32 counts as failure.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OpenSSLError("x25519"));
  }
  return pub;
}

Result<Key> SharedSecret(const Key& priv, const Key& peer_public) {
  PkeyPtr own = PrivateKey(priv);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return Fail(OpenSSLError("x25519"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(OpenSSLError("x25519"));
  }
  Key secret{};
  size_t len = secret.size();
  // OpenSSL refuses an all-zero result itself; the explicit test below keeps
  // that guarantee whatever the library version does.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    Wipe(secret);
    // OpenSSL's own refusal of an all-zero result is reported with the small-order message.
    // Clearing the error queue keeps that entry out of any later OpenSSLError text; other reasons
    // keep OpenSSL's error.
    if (ERR_GET_REASON(ERR_peek_error()) != PROV_R_FAILED_DURING_DERIVATION) return Fail(OpenSSLError("x25519"));
    ERR_clear_error();
    return Fail(SmallOrder());
  }
  if (IsZero(secret)) return Fail(SmallOrder());
  Result<Key> out(secret);
  Wipe(secret);
  return out;
}

Result<Key> DecodeKey(std::string_view text) {
  // raw is reassigned by the fallback, so a text that fails both decodings reports the standard
  // decoding's error.
  auto raw = base64::Decode(base64::kRawURL, text);
  if (!raw) {
    raw = base64::Decode(base64::kStd, text);
    if (!raw) return Fail(Error::Wrapped("decode key: " + raw.error().text(), raw.error()));
  }
  std::vector<uint8_t>& bytes = *raw;
  // 32 bytes come from 43 unpadded or 44 padded characters; any other decoded size is refused and
  // its bytes wiped.
  if (bytes.size() != kKeyLen) {
    Wipe(bytes);
    return FailMsg(fmt::format("key length {}, want {}", bytes.size(), kKeyLen));
  }
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  Wipe(bytes);
  return key;
}

}  // namespace tavro::crypto
