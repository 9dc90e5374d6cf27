// Base64 for key texts and compact tokens (RFC 4648). Decoding skips CR and
// LF anywhere, ignores the leftover low bits of the last character, and on
// failure reports "illegal base64 data at input byte N" with the zero-based
// offset at which decoding failed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::base64 {

enum class Alphabet { kStandard, kURLSafe };

struct Encoding {
  Alphabet alphabet;
  bool padded;
};

// The standard alphabet with "=" padding (section 4), and the URL-safe
// alphabet without padding (section 5, unpadded).
inline constexpr Encoding kStd{Alphabet::kStandard, true};
inline constexpr Encoding kRawURL{Alphabet::kURLSafe, false};
inline constexpr Encoding kRawStd{Alphabet::kStandard, false};
inline constexpr Encoding kURL{Alphabet::kURLSafe, true};

std::string Encode(Encoding enc, std::span<const uint8_t> data);
inline std::string Encode(Encoding enc, std::string_view data) {
  return Encode(enc, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Decode returns the decoded bytes, or "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Decode(Encoding enc, std::string_view text);

}  // namespace tavro::base64
