// Which of the host's own prefixes count as its local network: what the
// kill switch's allow_lan lets through, on every OS.
#include "clientnet/lan_prefixes.h"

#include <algorithm>

#include <fmt/format.h>

#include "clientnet/ipaddr.h"

namespace tavro::clientnet {

namespace {

bool IsLanAddress(const IPAddr& ip) {
  const auto& b = ip.bytes;
  if (ip.is4) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

}  // namespace

std::optional<std::string> LanPrefixOf(std::string_view text, int bits) {
  std::optional<IPAddr> ip = ParseIP(text);
  if (!ip) return std::nullopt;
  if (ip->Is4In6()) {
    const auto v4 = ip->V4();
    ip->is4 = true;
    std::copy(v4.begin(), v4.end(), ip->bytes.begin());
  }
  const int size = ip->is4 ? 4 : 16;
  if (bits < 0 || bits > size * 8 || !IsLanAddress(*ip)) return std::nullopt;
  // A prefix shorter than the private block would take in more than it.
  if (ip->is4 && bits < ((ip->bytes[0] == 10) ? 8 : (ip->bytes[0] == 172) ? 12 : 16)) return std::nullopt;
  if (!ip->is4 && bits < ((ip->bytes[0] == 0xfe) ? 10 : 7)) return std::nullopt;
  for (int i = 0; i < size; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    ip->bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  for (int i = size; i < 16; ++i) ip->bytes[i] = 0;
  ip->zone.clear();
  return fmt::format("{}/{}", FormatIP(*ip), bits);
}

}  // namespace tavro::clientnet
