/*
 * Runs a table of SplitHostPort inputs, each with its expected host and port or a null host where
 * the split must fail, then checks that JoinHostPort brackets an IPv6 host and leaves a plain name
 * as it is.
 */
#include "netutil/hostport.h"

#include <gtest/gtest.h>

namespace tavro::netutil {
namespace {

TEST(HostPortTest, Split) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: must fail
    const char* port;
  };
  const Case cases[] = {
      {"vpn.example.com:8443", "vpn.example.com", "8443"},
      {"1.2.3.4:443", "1.2.3.4", "443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"host:", "host", ""},
      {"vpn.example.com", nullptr, nullptr},
      {"2001:db8::1", nullptr, nullptr},
      {"[2001:db8::1]", nullptr, nullptr},
      {"[::1]x:1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp) << c.in;
      continue;
    }
    // ASSERT ends the test on an unexpected failure, so the dereferences below never touch a
    // failed result.
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("a.b", "1"), "a.b:1");
}

}  // namespace
}  // namespace tavro::netutil
