/*
 * Wraps OpenSSL for the server's record and key crypto. A Sealer keys one ChaCha20-Poly1305
 * context once at construction; each Seal or Open re-initialises it with only a new nonce, runs
 * any associated data and the text through in place, then writes or checks the 16-byte tag. Hkdf
 * derives a key-sized output with HKDF-SHA256 from parameters built per call, and Sha256Of hashes
 * two spans in order.
 */
#include "serverproto/seal.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <string>

#include "crypto/ossl.h"

namespace tavro::serverproto {

Sealer::Sealer(const crypto::Key& key, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
  // A failed allocation or init only clears ok_; after that every Seal fails and every Open
  // returns false.
  ok_ = ctx_ != nullptr &&
        EVP_CipherInit_ex2(ctx_, EVP_chacha20_poly1305(), key.data(), nullptr, seal ? 1 : 0, nullptr) == 1;
}

Sealer::~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

Status Sealer::Seal(const NonceBytes& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
                    std::span<uint8_t, kTagSize> tag) {
  int len = 0;
  // Null cipher and key keep the ones set at construction; only the nonce changes per call.
  bool ok = ok_ && EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  if (ok && !text.empty()) {
    ok = EVP_CipherUpdate(ctx_, text.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
  }
  // Final writes no data for this cipher; the tag is fetched from the context after it.
  ok = ok && EVP_CipherFinal_ex(ctx_, tag.data(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
  if (!ok) return Fail(crypto::OpenSSLError("serverproto: seal"));
  return {};
}

bool Sealer::Open(const NonceBytes& nonce, std::span<const uint8_t> ad, std::span<uint8_t> text,
                  std::span<const uint8_t, kTagSize> tag) {
  // The ctrl call takes a non-const pointer, so the const tag is copied first.
  std::array<uint8_t, kTagSize> tag_copy;
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  int len = 0;
  bool ok = ok_ && EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag_copy.data()) == 1;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
  // The text is decrypted before Final checks the tag, so after a false return it holds unchecked
  // bytes.
  if (ok && !text.empty()) {
    ok = EVP_CipherUpdate(ctx_, text.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
  }
  uint8_t end[kTagSize];
  ok = ok && EVP_CipherFinal_ex(ctx_, end, &len) == 1;
  // A failed open is an expected result of bad input; clearing here keeps its error entries from
  // lingering in the thread's OpenSSL queue.
  if (!ok) ERR_clear_error();
  return ok;
}

Result<crypto::Key> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The fetched algorithm is released as soon as the context exists; derive uses the context.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Fail(crypto::OpenSSLError("serverproto: hkdf"));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_KDF_PARAM_DIGEST, "SHA2-256", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size());
  // With no salt pushed, HKDF uses its default salt; info is pushed even when empty.
  if (!salt.empty()) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_KDF_PARAM_SALT, salt.data(), salt.size());
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_KDF_PARAM_INFO, info.data(), info.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  crypto::Key out{};
  // The output length is the key's size, so derive fills all of out.
  const bool ok = params != nullptr && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_KDF_CTX_free(ctx);
  if (!ok) return Fail(crypto::OpenSSLError("serverproto: hkdf"));
  return out;
}

Result<crypto::Key> Sha256Of(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  crypto::Key out{};
  unsigned int len = 0;
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail(crypto::OpenSSLError("serverproto: sha256"));
  return out;
}

}  // namespace tavro::serverproto
