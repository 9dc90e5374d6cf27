/*
 * Wipes the secret's buffer whenever SecretText assigns, moves, clears or is destroyed, through
 * WipeString, and compares texts with CRYPTO_memcmp so that timing does not depend on the
 * contents.
 */
#include "crypto/secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace tavro::crypto {

void WipeString(std::string& s) {
  // Growing to the capacity never reallocates; it makes the whole buffer,
  // with bytes left over from longer values, part of the string to wipe.
  s.resize(s.capacity());
  // OPENSSL_cleanse writes in a way the compiler keeps; an empty buffer is skipped.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// A short string is copied out of its in-object buffer rather than handed over, so the source may
// still hold the bytes.
SecretText::SecretText(std::string&& text) : text_(std::move(text)) { WipeString(text); }

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { WipeString(other.text_); }

SecretText::~SecretText() { WipeString(text_); }

SecretText& SecretText::operator=(const SecretText& other) {
  // Reuses the string_view overload, which wipes the old value before copying.
  if (this != &other) *this = std::string_view(other.text_);
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    WipeString(text_);
    text_ = std::move(other.text_);
    WipeString(other.text_);
  }
  return *this;
}

SecretText& SecretText::operator=(std::string_view text) {
  WipeString(text_);
  text_.assign(text);
  return *this;
}

SecretText& SecretText::operator=(std::string&& text) {
  WipeString(text_);
  text_ = std::move(text);
  WipeString(text);
  return *this;
}

void SecretText::clear() { WipeString(text_); }

bool SecretText::Equal(std::string_view a, std::string_view b) {
  // Only the lengths are compared when they differ; empty texts skip CRYPTO_memcmp.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace tavro::crypto
