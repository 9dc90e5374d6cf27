/*
 * Tests Error: the text and chain that Wrap builds, sentinel identity by address, Wrapped text
 * around a cause, the empty Error and Errno texts, and Result and Status carrying either a value
 * or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavro {
namespace {

inline constexpr ErrorKind kTestKind{"test: sentinel"};
// This kind has the same text but is a different object, so Is must not match it.
inline constexpr ErrorKind kOtherKind{"test: sentinel"};  // same text, other identity

TEST(Error, WrapKeepsTheChain) {
  Error base = Error::From(kTestKind);
  Error wrapped = base.Wrap("handshake").Wrap("tls dial");
  EXPECT_EQ(wrapped.text(), "tls dial: handshake: test: sentinel");
  EXPECT_TRUE(wrapped.Is(kTestKind));
  EXPECT_FALSE(wrapped.Is(kOtherKind));
  EXPECT_EQ(wrapped.Cause().text(), "handshake: test: sentinel");
  // Kind reports only the outer node, which has none, even though Is finds kTestKind two levels
  // down.
  EXPECT_EQ(wrapped.Kind(), nullptr);
  EXPECT_EQ(base.Kind(), &kTestKind);
}

TEST(Error, WrappedTextAroundTheCause) {
  Error cause = Error::From(kEOF);
  Error e = Error::Wrapped("route add server: EOF (output)", cause);
  EXPECT_EQ(e.text(), "route add server: EOF (output)");
  EXPECT_TRUE(e.Is(kEOF));
  EXPECT_FALSE(e.Is(kUnexpectedEOF));
}

TEST(Error, EmptyAndErrno) {
  Error none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.text(), "");
  EXPECT_FALSE(none.Is(kEOF));
  // The expected text is the generic category's message for ENOENT, after "open x: ".
  EXPECT_EQ(Error::Errno("open x", ENOENT).text(), "open x: No such file or directory");
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return FailMsg("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().text(), "nope");
  Status s = Fail(kEOF);
  EXPECT_TRUE(s.error().Is(kEOF));
}

}  // namespace
}  // namespace tavro
