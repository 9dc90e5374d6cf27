// IP address texts: parsing and canonical printing, without the OS. Used to
// read tool output, to check DNS servers and to canonicalise literals.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::clientnet {

// IPAddr is an IPv4 or IPv6 address; an IPv4 address is held as is4 with its
// four bytes at the front of bytes.
struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;
  std::string zone;  // IPv6 zone ("fe80::1%eth0"), without the '%'

  // Is4In6 reports an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // V4 returns the IPv4 address of an is4 or Is4In6 address.
  std::array<uint8_t, 4> V4() const;
};

// ParseIP reads dotted-decimal IPv4 (four decimal numbers up to 255, no
// leading zeros) or IPv6 text (with an optional embedded IPv4 tail and an
// optional zone). Returns nullopt for anything else.
std::optional<IPAddr> ParseIP(std::string_view text);

// ParseIPv4 accepts only dotted-decimal IPv4.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);

// FormatIP prints the canonical form: dotted decimal for IPv4, RFC 5952 for
// IPv6 (lowercase, longest zero run as "::", "::ffff:a.b.c.d" for mapped
// IPv4), with "%zone" when there is a zone.
std::string FormatIP(const IPAddr& ip);
std::string FormatIPv4(const std::array<uint8_t, 4>& ip);

// IPv4Prefix is an IPv4 host address with a prefix length ("10.7.3.9/24").
struct IPv4Prefix {
  std::array<uint8_t, 4> addr{};
  int bits = 0;
};

// ParseIPv4CIDR reads "a.b.c.d/n" (n from 0 to 32). Fails with
// "invalid CIDR address: <text>".
Result<IPv4Prefix> ParseIPv4CIDR(std::string_view text);

// MaskText returns the dotted-decimal mask of a prefix length
// (32 gives "255.255.255.255").
std::string MaskText(int bits);

}  // namespace tavro::clientnet
