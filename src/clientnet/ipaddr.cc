/*
 * Parses IPv4 and IPv6 text into IPAddr and prints it back in canonical form, with helpers for
 * "a.b.c.d/n" prefixes and their masks. ParseIP picks the family by the presence of a colon: IPv4
 * goes through ParseIPv4 and ParseDecByte, IPv6 through ParseIPv6, which splits at "::", fills
 * bytes from the front with the head and from the back with the tail through ParseGroups, and
 * leaves the gap zero. FormatIP reverses this and folds the longest run of zero groups into "::".
 */
#include "clientnet/ipaddr.h"

#include <fmt/format.h>

namespace tavro::clientnet {

namespace {

// ParseDecByte reads a decimal number up to 255 without leading zeros.
std::optional<uint8_t> ParseDecByte(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // For example "256" reads as 256 and is refused here.
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// Returns -1 for any character that is not a hex digit, which ParseHexGroup treats as a reject.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ParseHexGroup reads one to four hexadecimal digits.
std::optional<uint16_t> ParseHexGroup(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    const int h = HexValue(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  // Four hex digits at most fit in 16 bits, so the cast loses nothing.
  return static_cast<uint16_t>(v);
}

// ParseGroups reads colon-separated groups into out (two bytes each, an
// IPv4 tail four bytes when allowed); returns the byte count or -1.
int ParseGroups(std::string_view s, uint8_t* out, int room, bool allow_v4_tail) {
  // An empty head or tail beside "::" (as in "::1" or "1::") contributes zero bytes.
  if (s.empty()) return 0;
  int n = 0;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4_tail && part.find('.') != std::string_view::npos) {
      const auto v4 = ParseIPv4(part);
      if (!v4 || n + 4 > room) return -1;
      for (uint8_t b : *v4) out[n++] = b;
      return n;
    }
    const auto g = ParseHexGroup(part);
    // A part left empty by a stray colon (":1", "1:::2") fails ParseHexGroup, and room caps the
    // count, so a ninth group fails.
    if (!g || n + 2 > room) return -1;
    out[n++] = static_cast<uint8_t>(*g >> 8);
    out[n++] = static_cast<uint8_t>(*g & 0xFF);
    if (colon == std::string_view::npos) return n;
    s.remove_prefix(colon + 1);
  }
}

std::optional<IPAddr> ParseIPv6(std::string_view s) {
  IPAddr ip;
  // The zone after '%' must not be empty, so "fe80::1%" is refused.
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(s.substr(pct + 1));
    if (ip.zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  const size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::", eight groups (or six plus an IPv4 tail) must fill exactly 16 bytes.
    if (ParseGroups(s, ip.bytes.data(), 16, true) != 16) return std::nullopt;
    return ip;
  }
  const std::string_view head = s.substr(0, gap);
  const std::string_view tail = s.substr(gap + 2);
  // A second "::" is refused, as in "1::2::3".
  if (tail.find("::") != std::string_view::npos) return std::nullopt;
  std::array<uint8_t, 16> back{};
  const int h = ParseGroups(head, ip.bytes.data(), 16, false);
  const int t = ParseGroups(tail, back.data(), 16, true);
  // "::" stands for at least one group of zeros.
  if (h < 0 || t < 0 || h + t > 14) return std::nullopt;
  for (int i = 0; i < t; ++i) ip.bytes[16 - t + i] = back[i];
  return ip;
}

}  // namespace

bool IPAddr::Is4In6() const {
  if (is4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

std::array<uint8_t, 4> IPAddr::V4() const {
  // The IPv4 bytes sit at offset 0 for is4 and at offset 12 for a mapped address.
  const int off = is4 ? 0 : 12;
  return {bytes[off], bytes[off + 1], bytes[off + 2], bytes[off + 3]};
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    // The first three parts must end in a dot and the fourth must not: "1.2.3" and "1.2.3.4.5"
    // both fail here.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    const auto b = ParseDecByte(text.substr(0, dot));
    if (!b) return std::nullopt;
    out[i] = *b;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIPv6(text);
  const auto v4 = ParseIPv4(text);
  if (!v4) return std::nullopt;
  IPAddr ip;
  ip.is4 = true;
  for (int i = 0; i < 4; ++i) ip.bytes[i] = (*v4)[i];
  return ip;
}

std::string FormatIPv4(const std::array<uint8_t, 4>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string FormatIP(const IPAddr& ip) {
  if (ip.is4) return FormatIPv4(ip.V4());
  std::string out;
  if (ip.Is4In6()) {
    out = "::ffff:" + FormatIPv4(ip.V4());
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip.bytes[2 * i] << 8 | ip.bytes[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::"; the first wins a tie.
    int best = -1, best_len = 1;
    // best_len starts at 1, so a lone zero group stays as "0"; for "1:0:0:2:0:0:0:3" the runs are
    // 2 long at index 1 and 3 long at index 4, so best = 4 and the output is "1:0:0:2::3".
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) best = i, best_len = j - i;
      i = j > i ? j : i + 1;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      // No colon at the start or right after "::".
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  }
  if (!ip.zone.empty()) out += "%" + ip.zone;
  return out;
}

Result<IPv4Prefix> ParseIPv4CIDR(std::string_view text) {
  const auto fail = [&] { return FailMsg(fmt::format("invalid CIDR address: {}", text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const auto addr = ParseIPv4(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (!addr || len.empty() || len.size() > 2) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  if (bits > 32) return fail();
  return IPv4Prefix{*addr, bits};
}

std::string MaskText(int bits) {
  const uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
  return FormatIPv4({static_cast<uint8_t>(mask >> 24), static_cast<uint8_t>(mask >> 16),
                     static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask)});
}

}  // namespace tavro::clientnet
