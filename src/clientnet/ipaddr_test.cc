/*
 * Checks that ParseIP accepts and rejects the right texts and that FormatIP prints each accepted
 * one in canonical form, including zero-run folding, mapped IPv4, embedded IPv4 tails and zones. A
 * second test covers ParseIPv4CIDR together with MaskText and the exact error text for bad
 * prefixes.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clientnet/ipaddr.h"

namespace tavro::clientnet {
namespace {

TEST(ParseIPTest, CanonicalFormsAndRejects) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: not an address
  };
  // Each rejected case breaks one rule: a leading zero, a byte over 255, a wrong dot count,
  // trailing space, non-address words, a tripled or repeated "::", a five-digit group, nine
  // groups, or an empty zone.
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"192.168.01.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"On-link", std::nullopt},
      {"Подключено", std::nullopt},
      {"", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::1", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"fe80::1%", std::nullopt},
      {":1", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto ip = ParseIP(c.in);
    // ASSERT stops at the first case accepted or refused wrongly, naming its input, so an empty
    // result is never formatted below.
    ASSERT_EQ(ip.has_value(), c.want.has_value()) << c.in;
    if (ip) {
      EXPECT_EQ(FormatIP(*ip), *c.want) << c.in;
    }
  }
}

TEST(ParseIPv4CIDRTest, AddressAndMask) {
  auto p = ParseIPv4CIDR("10.7.3.9/24");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(FormatIPv4(p->addr), "10.7.3.9");
  EXPECT_EQ(MaskText(p->bits), "255.255.255.0");
  EXPECT_EQ(MaskText(32), "255.255.255.255");
  EXPECT_EQ(MaskText(0), "0.0.0.0");
  EXPECT_EQ(MaskText(17), "255.255.128.0");
  // A missing slash, a length over 32, an empty length, a three-part address, IPv6 text and a
  // non-digit length must each fail with the input echoed in the message.
  for (const char* bad : {"10.7.3.9", "10.7.3.9/33", "10.7.3.9/", "10.7.3/24", "fd00::1/64", "10.7.3.9/2a"}) {
    auto r = ParseIPv4CIDR(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), std::string("invalid CIDR address: ") + bad);
  }
}

}  // namespace
}  // namespace tavro::clientnet
