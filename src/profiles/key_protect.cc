/*
 * Converts a private key between its clear text and the stored text "<scheme>:<base64>" by way of
 * a KeyProtector. SchemeOf recognises a known family by its part up to the first colon and returns
 * the text up to the second colon, so IsProtectedKeyText accepts any version of either family.
 * UnprotectKeyText, in contrast, requires the exact scheme of the given protector before it
 * decodes the base64 and opens the result.
 */
#include "profiles/key_protect.h"

#include <openssl/crypto.h>

#include "base/base64.h"

namespace tavro::profiles {

namespace {

// SchemeOf returns the scheme part of "<name>:v<N>:<data>", or "" when the
// text has no such prefix.
std::string_view SchemeOf(std::string_view stored) {
  // Example: for "linux-keyfile:v2:AAAA" the family is "linux-keyfile:" (14 characters), the next
  // colon is at 16, and the result is "linux-keyfile:v2".
  for (std::string_view scheme : {kLinuxKeyFileScheme, kDPAPIScheme}) {
    const std::string_view family = scheme.substr(0, scheme.find(':') + 1);
    if (stored.starts_with(family)) {
      const size_t second = stored.find(':', family.size());
      // With no second colon the whole text counts as the scheme, for example "linux-keyfile:v1".
      return second == std::string_view::npos ? stored : stored.substr(0, second);
    }
  }
  return {};
}

}  // namespace

bool IsProtectedKeyText(std::string_view stored) { return !SchemeOf(stored).empty(); }

Result<std::string> ProtectKeyText(KeyProtector& protector, std::string_view clear) {
  auto sealed = protector.Protect(std::span(reinterpret_cast<const uint8_t*>(clear.data()), clear.size()));
  if (!sealed) return Fail(sealed.error().Wrap("protect private key"));
  std::string text(protector.Scheme());
  text += ':';
  text += base64::Encode(base64::kStd, *sealed);
  return text;
}

Result<crypto::SecretText> UnprotectKeyText(KeyProtector& protector, std::string_view stored) {
  const std::string_view scheme = SchemeOf(stored);
  if (scheme != protector.Scheme()) {
    return FailMsg("unprotect private key: sealed as \"" + std::string(scheme) + "\" but this system uses \"" +
                   std::string(protector.Scheme()) + "\"");
  }
  // A text that is only a scheme has no data colon, so the substr below would start past its end.
  if (stored.size() == scheme.size()) return FailMsg("unprotect private key: no sealed data");
  auto sealed = base64::Decode(base64::kStd, stored.substr(scheme.size() + 1));
  if (!sealed) return Fail(sealed.error().Wrap("unprotect private key"));
  auto clear = protector.Unprotect(*sealed);
  if (!clear) return Fail(clear.error().Wrap("unprotect private key"));
  crypto::SecretText text(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
  // The protector's plain vector is wiped once the secret is copied, so the clear key remains only
  // in the SecretText.
  OPENSSL_cleanse(clear->data(), clear->size());
  return text;
}

}  // namespace tavro::profiles
