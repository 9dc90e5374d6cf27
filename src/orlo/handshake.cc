/*
 * Runs the client hello exchange. An ephemeral X25519 key with the server's static key gives the
 * hs1 key, which seals the client's clock and name in the first frame. The server's ephemeral key
 * then adds two more shared secrets. All three are hashed with the transcript into the session
 * secret, from which HKDF expands both record keys and the hs2 key that must open the server's
 * assignment. Every one-handshake value lives in HandshakeSecrets, which is wiped however
 * clientHandshake returns. Frames are a 4-byte big-endian length followed by the body.
 */
#include "orlo/handshake.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "crypto/ossl.h"
#include "crypto/wipe.h"
#include "orlo/aead.h"
#include "orlo/handshake_internal.h"

namespace tavro::orlo {

namespace {

using crypto::Key;

// HandshakeSecrets holds everything that lives for one handshake only; the
// destructor wipes it on every return path.
struct HandshakeSecrets {
  Key eph_private{};
  Key es{}, ee{}, se{};
  Key session{};
  Key hs1{}, hs2{};
  Key c2s{}, s2c{};  // copied into SessionKeys on success
  // Wiping in the destructor means every early return in clientHandshake clears all nine keys.
  ~HandshakeSecrets() {
    for (Key* k : {&eph_private, &es, &ee, &se, &session, &hs1, &hs2, &c2s, &s2c}) crypto::Wipe(*k);
  }
};

// Hashes a followed by b as one input; the length check makes sure the digest filled the whole
// Key.
Result<Key> Sha256(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Key out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail(crypto::OpenSSLError("sha256"));
  }
  return out;
}

// buildClientHello returns the hello body: head (marker, ephemeral public,
// static public), the hs1 nonce, and the sealed clock and name.
Result<std::vector<uint8_t>> buildClientHello(const HandshakeSecrets& sec, const Key& eph_public,
                                              const Key& static_public, const Nonce& nonce, int64_t now,
                                              std::string_view name) {
  // Names are cut to kMaxClientNameLen bytes with no regard to character boundaries; the kept
  // length goes in one byte after the clock.
  const size_t name_len = std::min(name.size(), kMaxClientNameLen);
  const size_t plain_len = kClientClockLen + 1 + name_len;
  // Sized for head, nonce, plaintext and tag, so Seal can work in place from kClientHelloSealedOff
  // onward.
  std::vector<uint8_t> hello(kClientHelloSealedOff + plain_len + kTagLen);
  hello[0] = kHelloMarker;
  std::copy(eph_public.begin(), eph_public.end(), hello.begin() + kClientHelloEphemeralOff);
  std::copy(static_public.begin(), static_public.end(), hello.begin() + kClientHelloStaticOff);
  std::copy(nonce.begin(), nonce.end(), hello.begin() + kClientHelloNonceOff);
  uint8_t* plain = hello.data() + kClientHelloSealedOff;
  const auto clock = static_cast<uint64_t>(now);
  // The clock is stored most significant byte first; a negative now keeps its two's-complement
  // bits through the unsigned cast.
  for (size_t i = 0; i < kClientClockLen; ++i) plain[i] = static_cast<uint8_t>(clock >> (56 - 8 * i));
  plain[kClientClockLen] = static_cast<uint8_t>(name_len);
  std::copy_n(name.begin(), name_len, plain + kClientClockLen + 1);

  auto aead = cipherAEAD::New(sec.hs1);
  if (!aead) return Fail(aead.error());
  // The head is bound as associated data, so any change to the marker or either public key makes
  // the seal fail to open.
  std::span<const uint8_t> head(hello.data(), kClientHelloHeadLen);
  std::span<uint8_t> sealed(plain, plain_len + kTagLen);
  if (auto st = aead->Seal(nonce, head, sealed, plain_len); !st) return Fail(st.error());
  return hello;
}

// deriveSchedule computes ee and se with the server's ephemeral key, then
// the session secret over the transcript, and from it the record keys and
// the hs2 key.
Status deriveSchedule(HandshakeSecrets& sec, const Key& static_private, std::span<const uint8_t> client_hello,
                      const Key& server_eph) {
  // ee pairs the client's ephemeral key with the server's ephemeral key, and se pairs the client's
  // static key with it. Each result is wiped once it is copied into sec.
  auto ee = crypto::SharedSecret(sec.eph_private, server_eph);
  if (!ee) return Fail(ee.error());
  sec.ee = *ee;
  crypto::Wipe(*ee);
  auto se = crypto::SharedSecret(static_private, server_eph);
  if (!se) return Fail(se.error());
  sec.se = *se;
  crypto::Wipe(*se);
  // The transcript hash covers the client hello body, without its length prefix, and the server's
  // ephemeral key; it becomes the HKDF salt for the session secret.
  auto transcript = Sha256(client_hello, server_eph);
  if (!transcript) return Fail(transcript.error());

  // The input keying material is ee, es and se in that order, 32 bytes each, so all three
  // exchanges feed the session secret.
  std::array<uint8_t, 3 * crypto::kKeyLen> ikm;
  crypto::SecretWiper wipe_ikm{ikm};
  std::copy(sec.ee.begin(), sec.ee.end(), ikm.begin());
  std::copy(sec.es.begin(), sec.es.end(), ikm.begin() + 32);
  std::copy(sec.se.begin(), sec.se.end(), ikm.begin() + 64);
  if (auto st = deriveKey(ikm, *transcript, kLabelSession, sec.session); !st) return st;
  // The record keys and hs2 are expanded from the session secret without salt and differ only by
  // label, so changing a label changes what the peer must derive.
  if (auto st = deriveKey(sec.session, {}, kLabelC2S, sec.c2s); !st) return st;
  if (auto st = deriveKey(sec.session, {}, kLabelS2C, sec.s2c); !st) return st;
  return deriveKey(sec.session, {}, kLabelHS2, sec.hs2);
}

// openAssignment checks the server hello's seal with the hs2 key and parses
// what it carries.
Result<ServerHelloInfo> openAssignment(const HandshakeSecrets& sec, std::vector<uint8_t>& server_hello) {
  auto aead = cipherAEAD::New(sec.hs2);
  if (!aead) return Fail(aead.error());
  Nonce nonce;
  // The nonce for hs2 is carried in the server hello itself.
  std::copy_n(server_hello.begin() + kServerHelloNonceOff, kNonceLen, nonce.begin());
  // The associated data, marker and ephemeral key, is the hello's first 33
  // bytes, and the marker was already checked to be 0x01.
  std::span<const uint8_t> ad(server_hello.data(), kServerHelloADLen);
  // Everything after kServerHelloSealedOff is ciphertext plus tag; the minimum-length check in
  // clientHandshake keeps both offsets inside the vector.
  std::span<uint8_t> sealed(server_hello.data() + kServerHelloSealedOff, server_hello.size() - kServerHelloSealedOff);
  auto plain_len = aead->Open(nonce, ad, sealed);
  if (!plain_len) {
    // Any open failure, including a server that lacks the expected static key, becomes this error.
    // Its text adds ": hs2 auth", and it still matches ErrHandshakeFailed.
    return Fail(Error::Wrapped(std::string(ErrHandshakeFailed.text) + ": hs2 auth", Error::From(ErrHandshakeFailed)));
  }
  // Only the plaintext prefix, already decrypted in place, is parsed.
  return decodeHelloPayload(sealed.first(*plain_len));
}

}  // namespace

Status deriveKey(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view info,
                 std::span<uint8_t> out) {
  // Fetched once per process; a failed fetch stays null and fails every later call too.
  static EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (hkdf == nullptr) return Fail(crypto::OpenSSLError("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(hkdf), EVP_KDF_CTX_free);
  if (!ctx) return Fail(crypto::OpenSSLError("hkdf"));
  // Kept as a writable array because the OSSL_PARAM constructors take non-const pointers, which is
  // also why the const_casts below are needed.
  char digest[] = "SHA256";
  // Five slots: digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size());
  // An absent salt makes HKDF use its default, a string of zero bytes.
  if (!salt.empty()) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(crypto::OpenSSLError("hkdf"));
  return {};
}

Result<ServerHelloInfo> decodeHelloPayload(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(ErrHandshakeFailed);
  // Example: the bytes 1, 'a', 0 give address "a" and no DNS entries.
  const size_t addr_len = b[0];
  // This guarantees that the whole address and the count byte at index addr_len + 1 are both
  // present.
  if (b.size() < addr_len + 2) return Fail(ErrHandshakeFailed);
  ServerHelloInfo info;
  info.AssignedIP.assign(reinterpret_cast<const char*>(b.data() + 1), addr_len);
  const size_t count = b[addr_len + 1];
  size_t pos = addr_len + 2;
  for (size_t i = 0; i < count; ++i) {
    // Each entry needs its length byte and then len bytes; comparing against the remaining size
    // avoids computing pos + len.
    if (pos >= b.size()) return Fail(ErrHandshakeFailed);
    const size_t len = b[pos++];
    if (b.size() - pos < len) return Fail(ErrHandshakeFailed);
    info.DNS.emplace_back(reinterpret_cast<const char*>(b.data() + pos), len);
    pos += len;
  }
  return info;
}

Status WriteRawLengthPrefixed(Writer& w, std::span<const uint8_t> body) {
  // Checked before allocating or writing, so an oversized body leaves the stream untouched.
  if (body.size() > kMaxFrameLen) return Fail(ErrFrameTooLarge);
  std::vector<uint8_t> frame(kFrameHeaderLen + body.size());
  const auto n = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::copy(body.begin(), body.end(), frame.begin() + kFrameHeaderLen);
  // Header and body go out in a single Write, so the writer never sees a frame split across calls.
  return w.Write(frame);
}

Result<std::vector<uint8_t>> ReadRawLengthPrefixed(Reader& r) {
  uint8_t header[kFrameHeaderLen];
  if (auto st = ReadFull(r, header); !st) return Fail(st.error());
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  // Checked before allocating, so an oversized length neither allocates nor reads its body.
  if (n > kMaxFrameLen) return Fail(ErrFrameTooLarge);
  std::vector<uint8_t> body(n);
  if (auto st = ReadFull(r, body); !st) return Fail(st.error());
  return body;
}

HandshakeEnv SystemHandshakeEnv() {
  return HandshakeEnv{
      crypto::SystemRandom,
      [] {
        // Whole seconds since the Unix epoch on the system clock.
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
      },
  };
}

Result<HandshakeResult> ClientHandshake(Stream& s, std::string_view name, const crypto::KeyPair& static_pair,
                                        const crypto::Key& server_public) {
  return clientHandshake(s, name, static_pair, server_public, SystemHandshakeEnv());
}

Result<HandshakeResult> clientHandshake(Stream& s, std::string_view name, const crypto::KeyPair& static_pair,
                                        const crypto::Key& server_public, const HandshakeEnv& env) {
  // sec is wiped by its destructor whichever return below is taken.
  HandshakeSecrets sec;
  // The first draw from env.random; the hs1 nonce below is the second draw.
  auto eph = crypto::GenerateKeyPair(env.random);
  if (!eph) return Fail(eph.error());
  sec.eph_private = eph->Private;
  // The public half stays in eph for the hello; only the private half is wiped.
  crypto::Wipe(eph->Private);
  // A small-order server key fails here, before anything is written to the stream.
  auto es = crypto::SharedSecret(sec.eph_private, server_public);
  if (!es) return Fail(es.error());
  sec.es = *es;
  crypto::Wipe(*es);
  if (auto st = deriveKey(sec.es, {}, kLabelHS1, sec.hs1); !st) return Fail(st.error());
  Nonce nonce;
  if (auto st = env.random(nonce); !st) return Fail(st.error());

  auto hello = buildClientHello(sec, eph->Public, static_pair.Public, nonce, env.now(), name);
  if (!hello) return Fail(hello.error());
  if (auto st = WriteRawLengthPrefixed(s, *hello); !st) return Fail(st.error());
  auto server_hello = ReadRawLengthPrefixed(s);
  if (!server_hello) return Fail(server_hello.error());
  // Length and marker are checked before any key work, so a malformed hello fails with
  // ErrHandshakeFailed even when its key would also be rejected.
  if (server_hello->size() < kMinServerHelloLen || (*server_hello)[0] != kHelloMarker) return Fail(ErrHandshakeFailed);

  Key server_eph;
  // The server's ephemeral key sits at kServerHelloEphemeralOff, right after the marker.
  std::copy_n(server_hello->begin() + kServerHelloEphemeralOff, kKeyLen, server_eph.begin());
  // The transcript uses the hello body exactly as it was sent.
  if (auto st = deriveSchedule(sec, static_pair.Private, *hello, server_eph); !st) return Fail(st.error());
  auto info = openAssignment(sec, *server_hello);
  if (!info) return Fail(info.error());
  auto keys = NewSessionKeys(sec.c2s, sec.s2c);
  if (!keys) return Fail(keys.error());
  return HandshakeResult{std::move(*keys), std::move(*info)};
}

}  // namespace tavro::orlo
