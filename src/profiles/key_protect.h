// Protection of the client private key at rest. A KeyProtector seals bytes so
// that only the current user on this machine can open them again (a per-user
// key file on Linux, the Data Protection API on Windows). The profile file
// stores a sealed key as text, "<scheme>:<base64 of the sealed bytes>", so a
// file carried to another machine or user account fails with a clear error
// instead of yielding garbage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"

namespace tavro::profiles {

// The schemes that stored key texts may carry; the text form is the scheme,
// a colon and the sealed bytes in standard base64.
inline constexpr std::string_view kLinuxKeyFileScheme = "linux-keyfile:v1";
inline constexpr std::string_view kDPAPIScheme = "dpapi:v1";

// KeyProtector seals and opens short secrets for the current user. Methods
// may be called from any thread; implementations keep no secret in memory
// between calls.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;

  // Scheme names this protection, one of the k*Scheme constants above.
  virtual std::string_view Scheme() const = 0;

  // Protect returns `secret` sealed. Fails when the platform facility or the
  // key behind it cannot be used; the error says which.
  virtual Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> secret) = 0;

  // Unprotect returns the secret sealed in `sealed`. Fails when the bytes were
  // sealed by another user or machine, the key is gone, or they are damaged.
  virtual Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> sealed) = 0;
};

// NewKeyProtector returns this platform's protector. `dir` is the folder of
// the profile store; the Linux protector keeps its key file there, creating
// it on the first Protect and never before. The caller owns the result.
std::unique_ptr<KeyProtector> NewKeyProtector(const std::filesystem::path& dir);

// IsProtectedKeyText reports whether a stored key text carries a protection
// scheme prefix (of any platform); otherwise it is a key in clear, as older
// files and the single-credential file hold it.
bool IsProtectedKeyText(std::string_view stored);

// ProtectKeyText returns the stored text form of `clear` sealed by
// `protector`. Fails with the protector's error.
Result<std::string> ProtectKeyText(KeyProtector& protector, std::string_view clear);

// UnprotectKeyText returns the key held by the stored text `stored`, which
// must be protected (IsProtectedKeyText). Fails when it was sealed under
// another scheme, its base64 is bad, or the protector cannot open it.
Result<crypto::SecretText> UnprotectKeyText(KeyProtector& protector, std::string_view stored);

}  // namespace tavro::profiles
