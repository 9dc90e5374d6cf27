/*
 * Builds an error message from the oldest queued OpenSSL error, then empties the thread's queue.
 */
#include "crypto/ossl.h"

#include <openssl/err.h>

#include <string>

namespace tavro::crypto {

Error OpenSSLError(std::string_view context) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(context);
  text += ": ";
  // Zero means the queue was empty.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  text += reason != nullptr ? reason : "unknown error";
  return Error::Msg(std::move(text));
}

}  // namespace tavro::crypto
