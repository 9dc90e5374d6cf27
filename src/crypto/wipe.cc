/*
 * Overwrites a span via OPENSSL_cleanse; empty spans are skipped.
 */
#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace tavro::crypto {

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tavro::crypto
