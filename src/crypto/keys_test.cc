/*
 * Tests the X25519 functions against published vectors and checks that clamping works on a copy,
 * that small-order peers are refused, that fresh pairs are clamped, and how DecodeKey accepts and
 * rejects text. Every test goes through the public functions only, so both the OpenSSL path and
 * the wrappers' own checks are covered.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace tavro::crypto {
namespace {

// Reads two hex digits per byte in string order, so a string starting "0a" gives byte 0 the value
// 10; needs at least 64 digits.
Key Hex(std::string_view hex) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return k;
}

// RFC 7748, section 5.2: the two single-call test vectors of X25519.
TEST(X25519Test, Rfc7748FunctionVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // SharedSecret takes the unclamped scalar, so a matching result also shows that its internal
  // clamp agrees with the vectors.
  for (const auto& c : cases) {
    auto got = SharedSecret(Hex(c.scalar), Hex(c.u));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, Hex(c.out)) << c.scalar;
  }
}

// RFC 7748, section 5.2: X25519 iterated 1000 times from k = u = 9.
TEST(X25519Test, Rfc7748Iterated) {
  // Key{9} sets byte 0 to 9 and zeroes the rest: 9 in little-endian.
  Key k{9}, u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto r = SharedSecret(k, u);
    ASSERT_TRUE(r) << i;
    // u takes the old k before k is overwritten; the other order would lose it.
    u = k;
    k = *r;
    // Checking the first round separately places a failure at the start rather than only after
    // 1000 rounds.
    if (i == 1) {
      EXPECT_EQ(k, Hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, Hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

// RFC 7748, section 6.1: Alice and Bob derive their public keys and the
// same shared secret.
TEST(X25519Test, Rfc7748DiffieHellman) {
  const Key alice = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key bob = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = PublicFromPrivate(alice);
  auto bob_pub = PublicFromPrivate(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(*alice_pub, Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(*bob_pub, Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const Key want = Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(SharedSecret(alice, *bob_pub).value(), want);
  EXPECT_EQ(SharedSecret(bob, *alice_pub).value(), want);
}

TEST(X25519Test, PublicFromPrivateClampsACopy) {
  // Clamping all-ones gives byte 0 0xF8 and byte 31 0x7F, so the two publics are equal only if
  // PublicFromPrivate clamps internally. given staying equal to raw shows that it clamps a copy.
  const Key raw = Hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  Key clamped = raw;
  Clamp(clamped);
  Key given = raw;
  auto a = PublicFromPrivate(given);
  auto b = PublicFromPrivate(clamped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(given, raw);
}

TEST(X25519Test, SmallOrderPeerFails) {
  // A random private key shows the refusal holds for any scalar, not one chosen value.
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  // u = 0, u = 1 and a point of order 8 (from the list of low-order points
  // in the Curve25519 literature) all give the all-zero result.
  const Key small_order[] = {
      Key{},
      Key{1},
      Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
  };
  for (const auto& peer : small_order) {
    auto s = SharedSecret(pair->Private, peer);
    ASSERT_FALSE(s);
    // Only "x25519" is checked, which the small-order message contains whichever of SharedSecret's
    // two refusal paths produced it.
    EXPECT_NE(s.error().text().find("x25519"), std::string::npos) << s.error().text();
  }
}

TEST(GenerateKeyPairTest, FreshAndClamped) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Private, b->Private);
  EXPECT_NE(a->Public, b->Public);
  for (const auto& p : {*a, *b}) {
    // The three masks check each rule of Clamp: low three bits clear, top bit clear, bit 6 set.
    EXPECT_EQ(p.Private[0] & 0x07, 0);
    EXPECT_EQ(p.Private[31] & 0x80, 0);
    EXPECT_EQ(p.Private[31] & 0x40, 0x40);
    EXPECT_EQ(PublicFromPrivate(p.Private).value(), p.Public);
  }
}

TEST(GenerateKeyPairTest, RandomFailurePassesUp) {
  // The source's error must come back unchanged, text and all.
  auto pair = GenerateKeyPair([](std::span<uint8_t>) -> Status { return FailMsg("entropy gone"); });
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().text(), "entropy gone");
}

TEST(DecodeKeyTest, Forms) {
  Key want;
  // Bytes 1, 8, 15 and so on give a varied encoding, unlike the uniform fill below.
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string url = base64::Encode(base64::kRawURL, want);
  const std::string std_padded = base64::Encode(base64::kStd, want);
  // 256 bits need 43 six-bit characters; padding to a multiple of four makes 44.
  ASSERT_EQ(url.size(), 43u);
  ASSERT_EQ(std_padded.size(), 44u);
  // Only letters and digits in the 43 characters, so both forms are valid.
  Key alnum;
  alnum.fill(0x41);
  const std::string alnum_url = base64::Encode(base64::kRawURL, alnum);
  ASSERT_EQ(alnum_url.find_first_of("-_+/"), std::string::npos);

  struct Case {
    std::string text;
    Key want;
  };
  const Case cases[] = {
      {url, want},
      {std_padded, want},
      {alnum_url, alnum},
      {alnum_url + "=", alnum},
      {url.substr(0, 20) + "\r\n" + url.substr(20) + "\n", want},
  };
  for (const auto& c : cases) {
    auto got = DecodeKey(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(DecodeKeyTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // 43 characters with "+" and no padding: the standard decoding wants a
      // multiple of four and reports the end of the text.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA+A", "decode key: illegal base64 data at input byte 40"},
      {"+AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "decode key: illegal base64 data at input byte 40"},
      // Padding with the URL-safe alphabet fails both ways.
      {"-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "decode key: illegal base64 data at input byte 0"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_=", "decode key: illegal base64 data at input byte 42"},
      {" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "decode key: illegal base64 data at input byte 0"},
      {std::string(32, 'A'), "key length 24, want 32"},
      {"", "key length 0, want 32"},
      {std::string(44, 'A'), "key length 33, want 32"},
  };
  for (const auto& c : cases) {
    auto got = DecodeKey(c.text);
    ASSERT_FALSE(got) << c.text;
    // The whole error text is compared, so a change to either prefix or to the reported byte
    // offset fails here.
    EXPECT_EQ(got.error().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tavro::crypto
