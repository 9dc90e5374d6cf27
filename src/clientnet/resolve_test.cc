/*
 * Tests how the server text becomes a host, how ResolveServerIP treats address literals and names,
 * and how FirstIPv4 picks among answers. Literals are expected back in canonical form; names go
 * through a lookup, where "localhost" comes from the hosts file, and only an IPv4 answer is taken.
 */
#include <gtest/gtest.h>

#include "clientnet/host_network.h"
#include "clientnet/resolve.h"

namespace tavro::clientnet {
namespace {

TEST(ServerHostTest, SplitsHostAndPortOrKeepsTheWhole) {
  struct Case {
    const char* server;
    const char* host;
  };
  // Brackets come off only when a port follows: "[2001:db8::1]" alone stays whole, while "host:"
  // with an empty port still splits to "host".
  const Case cases[] = {
      {"vpn.example.com:443", "vpn.example.com"}, {"vpn.example.com", "vpn.example.com"},
      {"203.0.113.7:8443", "203.0.113.7"},        {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},             {"[2001:db8::1]", "[2001:db8::1]"},
      {"host:", "host"},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerHost(c.server), c.host) << c.server;
}

TEST(ResolveServerIPTest, LiteralsComeBackCanonicalWithoutLookup) {
  EXPECT_EQ(ResolveServerIP("203.0.113.7:443").value(), "203.0.113.7");
  EXPECT_EQ(ResolveServerIP("203.0.113.7").value(), "203.0.113.7");
  // Case and zero runs are folded: "2001:DB8:0:0::1" comes back as "2001:db8::1".
  EXPECT_EQ(ResolveServerIP("[2001:DB8:0:0::1]:443").value(), "2001:db8::1");
  EXPECT_EQ(ResolveServerIP("2001:0db8::0001").value(), "2001:db8::1");
}

TEST(ResolveServerIPTest, NamesTakeTheFirstIPv4Answer) {
  // "localhost" is answered from the hosts file, never the network.
  EXPECT_EQ(ResolveServerIP("localhost:443").value(), "127.0.0.1");
  EXPECT_EQ(ResolveServerIP("localhost").value(), "127.0.0.1");
  IPAddr v6 = *ParseIP("2001:db8::1");
  IPAddr v4a = *ParseIP("198.51.100.1");
  IPAddr v4b = *ParseIP("198.51.100.2");
  // The IPv6 answer is skipped and the earlier of the two IPv4 answers wins.
  EXPECT_EQ(FirstIPv4("h", {v6, v4a, v4b}).value(), "198.51.100.1");
  auto none = FirstIPv4("six.example", {v6});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no A record for six.example");
}

}  // namespace
}  // namespace tavro::clientnet
