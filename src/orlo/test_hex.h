// Hex helpers for the protocol tests. Test-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::testing {

// Parses two characters at a time, so a trailing odd character is ignored and an empty input gives
// an empty vector.
inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes lowercase digits, high nibble first, so the byte 0xA5 becomes "a5" and the output is
// always twice the input length.
inline std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> ArrayFromHex(std::string_view hex) {
  // The array starts zeroed, so shorter hex leaves trailing zero bytes, and longer hex is cut to N
  // bytes by the min.
  std::array<uint8_t, N> out{};
  auto v = FromHex(hex);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

}  // namespace tavro::testing
