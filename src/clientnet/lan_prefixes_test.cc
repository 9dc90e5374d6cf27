/*
 * Table test of LanPrefixOf: each case gives an interface address and length and expects either
 * the masked "network/bits" text or nullopt, covering private and link-local blocks of both
 * families, public addresses, lengths wider than the private block or past 32 bits, and text that
 * is not an address.
 */
#include "clientnet/lan_prefixes.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::clientnet {
namespace {

TEST(LanPrefixOfTest, OnlyPrivateAndLinkLocal) {
  struct Case {
    std::string ip;
    int bits;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"192.168.1.17", 24, "192.168.1.0/24"},
           {"10.1.2.3", 8, "10.0.0.0/8"},
           {"10.1.2.3", 7, std::nullopt},  // wider than the private block
           {"172.20.0.9", 12, "172.16.0.0/12"},
           {"172.32.0.9", 16, std::nullopt},
           {"169.254.3.4", 16, "169.254.0.0/16"},
           {"8.8.8.8", 24, std::nullopt},
           {"fe80::1", 64, "fe80::/64"},
           {"fd12:3456::1", 48, "fd12:3456::/48"},
           {"2001:db8::1", 64, std::nullopt},
           {"192.168.1.1", 33, std::nullopt},
           {"bogus", 24, std::nullopt},
       }) {
    // The failure message names the case as address/bits.
    EXPECT_EQ(LanPrefixOf(c.ip, c.bits), c.want) << c.ip << "/" << c.bits;
  }
}

}  // namespace
}  // namespace tavro::clientnet
