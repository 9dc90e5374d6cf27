/*
 * Holds one ChaCha20-Poly1305 key and an OpenSSL cipher context that New allocates but leaves
 * unkeyed. Ready keys the context for sealing or opening the first time that direction is used,
 * and again whenever the instance switches direction. After that, each Seal or Open only sets the
 * nonce, feeds the associated data and runs the cipher in place. Moves hand the context over and
 * wipe the source's key copy, and the destructor frees the context and wipes the key.
 */
#include "orlo/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "crypto/ossl.h"
#include "crypto/wipe.h"

namespace tavro::orlo {

namespace {

// The cipher is fetched once for the process rather than on every context.
const EVP_CIPHER* ChaCha20Poly1305() {
  // A function-local static is initialized once, even when first calls race; if the fetch fails it
  // stays null and New reports it.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// A null output pointer makes the update absorb the bytes as associated data; n receives a length
// that is not used. Empty data skips the call.
bool UpdateAD(EVP_CIPHER_CTX* ctx, std::span<const uint8_t> ad, bool seal) {
  if (ad.empty()) return true;
  int n = 0;
  const int len = static_cast<int>(ad.size());
  return seal ? EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), len) == 1
              : EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), len) == 1;
}

}  // namespace

Result<cipherAEAD> cipherAEAD::New(std::span<const uint8_t> key) {
  if (key.size() != kKeyLen) return FailMsg("chacha20poly1305: bad key length");
  cipherAEAD a;
  std::copy(key.begin(), key.end(), a.key_.begin());
  a.ctx_ = EVP_CIPHER_CTX_new();
  // On this path the destructor of a frees whatever context was allocated and wipes the copied
  // key.
  if (a.ctx_ == nullptr || ChaCha20Poly1305() == nullptr) return Fail(crypto::OpenSSLError("chacha20poly1305"));
  return a;
}

cipherAEAD::cipherAEAD(cipherAEAD&& o) noexcept
    : key_(o.key_), ctx_(std::exchange(o.ctx_, nullptr)), mode_(std::exchange(o.mode_, Mode::kNone)) {
  crypto::Wipe(o.key_);
}

cipherAEAD& cipherAEAD::operator=(cipherAEAD&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    key_ = o.key_;
    crypto::Wipe(o.key_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    mode_ = std::exchange(o.mode_, Mode::kNone);
  }
  return *this;
}

cipherAEAD::~cipherAEAD() {
  EVP_CIPHER_CTX_free(ctx_);  // also cleanses the key schedule
  crypto::Wipe(key_);
}

// Ready sets the key for the wanted direction. A record direction only ever
// seals or only ever opens, so this runs once per instance there.
Status cipherAEAD::Ready(Mode mode) {
  // Same direction as last time: the key schedule is already in place and only the nonce needs
  // setting.
  if (mode_ == mode) return {};
  const int enc = mode == Mode::kSeal ? 1 : 0;
  if (EVP_CipherInit_ex(ctx_, ChaCha20Poly1305(), nullptr, key_.data(), nullptr, enc) != 1) {
    // Resetting to kNone makes the next call retry the full keying rather than reuse a half-set
    // context.
    mode_ = Mode::kNone;
    return Fail(crypto::OpenSSLError("chacha20poly1305"));
  }
  mode_ = mode;
  return {};
}

Status cipherAEAD::Seal(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> buf, size_t plain_len) {
  // The first test keeps plain_len + kTagLen from wrapping and the int cast exact; for example, 84
  // plaintext bytes need a buffer of at least 100.
  if (plain_len > INT_MAX - kTagLen || buf.size() < plain_len + kTagLen) {
    return FailMsg("chacha20poly1305: short buffer");
  }
  if (auto st = Ready(Mode::kSeal); !st) return st;
  int n = 0;
  uint8_t* p = buf.data();
  // Passing only the nonce restarts the keyed context for a new message. The update is skipped for
  // empty plaintext, and the tag lands right after the ciphertext.
  const bool ok = EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 && UpdateAD(ctx_, ad, true) &&
                  (plain_len == 0 || EVP_EncryptUpdate(ctx_, p, &n, p, static_cast<int>(plain_len)) == 1) &&
                  EVP_EncryptFinal_ex(ctx_, p + plain_len, &n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, p + plain_len) == 1;
  if (!ok) return Fail(crypto::OpenSSLError("chacha20poly1305"));
  return {};
}

Result<size_t> cipherAEAD::Open(const Nonce& nonce, std::span<const uint8_t> ad, std::span<uint8_t> sealed) {
  // Input shorter than a tag, or too long for OpenSSL's int lengths, gets the same message as a
  // wrong tag.
  if (sealed.size() < kTagLen || sealed.size() > INT_MAX) {
    return FailMsg("chacha20poly1305: message authentication failed");
  }
  if (auto st = Ready(Mode::kOpen); !st) return Fail(st.error());
  const size_t plain_len = sealed.size() - kTagLen;
  uint8_t* p = sealed.data();
  int n = 0;
  // The expected tag must be set before DecryptFinal, which checks it; failures in this group are
  // OpenSSL errors, not authentication failures.
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 || !UpdateAD(ctx_, ad, false) ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, p + plain_len) != 1 ||
      (plain_len > 0 && EVP_DecryptUpdate(ctx_, p, &n, p, static_cast<int>(plain_len)) != 1)) {
    return Fail(crypto::OpenSSLError("chacha20poly1305"));
  }
  if (EVP_DecryptFinal_ex(ctx_, p + plain_len, &n) != 1) {
    // The bad-tag failure leaves entries on OpenSSL's error queue; clearing them keeps them out of
    // later error reports.
    ERR_clear_error();
    return FailMsg("chacha20poly1305: message authentication failed");
  }
  return plain_len;
}

}  // namespace tavro::orlo
