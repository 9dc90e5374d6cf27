/*
 * Checks SplitURI on absolute, opaque and IPv6 references, and checks ParseQuery's decoding and
 * skipping rules.
 */
#include "clientcfg/uri.h"

#include <gtest/gtest.h>

namespace tavro::clientcfg {
namespace {

TEST(SplitURITest, SplitsTheFiveParts) {
  // The fragment keeps its "?" and "#" because it is cut at the first "#" before anything else.
  auto u = SplitURI("TaVro://user@host.example:443/a/b?x=1&y=2#frag?#");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "TaVro");
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->authority, "user@host.example:443");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag?#");

  auto opaque = SplitURI("tavro:opaque/path?q");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_authority);
  EXPECT_EQ(opaque->path, "opaque/path");
  EXPECT_EQ(opaque->query, "q");

  auto v6 = SplitURI("x://[2001:db8::1]:80?q");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[2001:db8::1]");
  EXPECT_EQ(v6->path, "");
}

TEST(ParseQueryTest, FirstValueWinsAndBadPairsAreSkipped) {
  // Five keys survive: "a", "b", "c", "e" and the empty key. "d" holds ";", and "%g0" and "%ZZ"
  // are bad escapes.
  auto q = ParseQuery("a=1&a=2&b=%41+%42&c&d=x;y&e=%g0&e=ok&=empty&%ZZ=k");
  EXPECT_EQ(q["a"], "1");
  EXPECT_EQ(q["b"], "A B");
  EXPECT_EQ(q["c"], "");
  EXPECT_EQ(q.count("d"), 0u);
  EXPECT_EQ(q["e"], "ok");
  EXPECT_EQ(q[""], "empty");
  EXPECT_EQ(q.size(), 5u);
}

}  // namespace
}  // namespace tavro::clientcfg
