/*
 * Tests cipherAEAD against the RFC 8439 AEAD example in both directions. It checks that one
 * flipped bit anywhere, or another nonce, is rejected without breaking the instance. It also
 * checks that a reused context gives the same output as a fresh one across lengths and mode
 * switches, and that bad key and input lengths fail.
 */
#include "orlo/aead.h"

#include <gtest/gtest.h>

#include <string_view>

#include "orlo/test_hex.h"

namespace tavro::orlo {
namespace {

using testing::FromHex;
using testing::ToHex;

// RFC 8439, section 2.8.2: the ChaCha20-Poly1305 AEAD example.
constexpr std::string_view kRfcPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
constexpr std::string_view kRfcCipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
    "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
    "4b6116";
constexpr std::string_view kRfcTag = "1ae10b594f09e26a7e902ecbd0600691";

struct RfcCase {
  crypto::Key key;
  Nonce nonce;
  std::vector<uint8_t> ad;
  std::vector<uint8_t> plain;
};

RfcCase Rfc8439() {
  RfcCase c;
  for (size_t i = 0; i < c.key.size(); ++i) c.key[i] = static_cast<uint8_t>(0x80 + i);
  c.nonce = testing::ArrayFromHex<12>("070000004041424344454647");
  c.ad = FromHex("50515253c0c1c2c3c4c5c6c7");
  c.plain.assign(kRfcPlain.begin(), kRfcPlain.end());
  return c;
}

TEST(CipherAEADTest, Rfc8439Seal) {
  RfcCase c = Rfc8439();
  auto aead = cipherAEAD::New(c.key);
  ASSERT_TRUE(aead);
  // Seal works in place, so the buffer starts as the plaintext and is then grown by the room the
  // tag needs.
  std::vector<uint8_t> buf = c.plain;
  buf.resize(c.plain.size() + cipherAEAD::Overhead());
  ASSERT_TRUE(aead->Seal(c.nonce, c.ad, buf, c.plain.size()));
  // Ciphertext and tag are compared as one hex string, since the tag follows the ciphertext in
  // buf.
  EXPECT_EQ(ToHex(buf), std::string(kRfcCipher) + std::string(kRfcTag));
}

TEST(CipherAEADTest, Rfc8439OpenAndTamper) {
  RfcCase c = Rfc8439();
  auto aead = cipherAEAD::New(c.key);
  ASSERT_TRUE(aead);
  const std::vector<uint8_t> sealed = FromHex(std::string(kRfcCipher) + std::string(kRfcTag));
  std::vector<uint8_t> buf = sealed;
  auto n = aead->Open(c.nonce, c.ad, buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), c.plain);

  // Any flipped bit of ciphertext, tag or associated data, or another nonce,
  // fails; the instance keeps working afterwards.
  struct Tamper {
    const char* what;
    size_t byte;  // index into sealed, or SIZE_MAX for the nonce
    bool in_ad;
  };
  // One case each: the first ciphertext byte, the last tag byte, one associated-data byte, and the
  // last nonce byte.
  const Tamper tampers[] = {{"ciphertext", 0, false}, {"tag", sealed.size() - 1, false}, {"ad", 3, true},
                            {"nonce", SIZE_MAX, false}};
  for (const auto& t : tampers) {
    // Fresh copies per case, because Open overwrites b in place and each tamper must be the only
    // change.
    std::vector<uint8_t> b = sealed;
    std::vector<uint8_t> ad = c.ad;
    Nonce nonce = c.nonce;
    if (t.in_ad) {
      ad[t.byte] ^= 1;
    } else if (t.byte == SIZE_MAX) {
      nonce[11] ^= 1;
    } else {
      b[t.byte] ^= 1;
    }
    auto bad = aead->Open(nonce, ad, b);
    ASSERT_FALSE(bad) << t.what;
    EXPECT_EQ(bad.error().text(), "chacha20poly1305: message authentication failed") << t.what;
  }
  // The first Open decrypted buf in place, so it is reset to the sealed bytes before checking that
  // the instance still opens.
  buf = sealed;
  EXPECT_TRUE(aead->Open(c.nonce, c.ad, buf)) << "instance unusable after a failed open";
}

// The context is keyed once and only re-nonced per message: every message
// must equal what a fresh instance gives, including an empty one, and one
// instance may switch between sealing and opening.
TEST(CipherAEADTest, ReusedContextMatchesFresh) {
  crypto::Key key{};
  key[0] = 7;
  auto reused = cipherAEAD::New(key);
  ASSERT_TRUE(reused);
  // Counter 1 comes again after 2, so an earlier nonce is revisited on a context that has since
  // been used. Length 0 exercises the skipped cipher update in both Seal and Open.
  for (uint64_t counter : {0u, 1u, 2u, 1u}) {
    for (size_t len : {0u, 1u, 64u, 1281u}) {
      Nonce nonce{};
      nonce[11] = static_cast<uint8_t>(counter);
      // Both buffers start identical, so comparing them whole covers the ciphertext and the tag
      // together.
      std::vector<uint8_t> a(len + 16, 0x5c), b(len + 16, 0x5c);
      auto fresh = cipherAEAD::New(key);
      // reused seals and then opens on every pass, making Ready re-key at each mode switch, while
      // fresh seals exactly once.
      ASSERT_TRUE(reused->Seal(nonce, {}, a, len));
      ASSERT_TRUE(fresh->Seal(nonce, {}, b, len));
      EXPECT_EQ(a, b) << counter << "/" << len;
      // Opening a in place with the same instance must give back the length that was sealed.
      auto n = reused->Open(nonce, {}, a);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, len);
    }
  }
}

TEST(CipherAEADTest, BadKeyLengthAndShortInput) {
  const std::vector<uint8_t> short_key(31, 1);
  auto a = cipherAEAD::New(short_key);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "chacha20poly1305: bad key length");
  auto ok = cipherAEAD::New(crypto::Key{});
  ASSERT_TRUE(ok);
  // Fifteen bytes cannot hold a tag, so Open fails on its length check without reaching the
  // cipher.
  std::vector<uint8_t> tiny(15);
  EXPECT_FALSE(ok->Open(Nonce{}, {}, tiny));
}

}  // namespace
}  // namespace tavro::orlo
