/*
 * Checks that SecretText leaves no secret bytes behind. Each case keeps a raw pointer to the
 * buffer its value sat in, changes the object, and then expects that buffer to be zero; separate
 * tests cover destruction, taking over a std::string, and comparison.
 */
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace tavro::crypto {
namespace {

// Long enough to live on the heap, short enough for the in-object buffer.
constexpr std::string_view kLong = "Y2xpZW50LXByaXZhdGUta2V5LTMyLWJ5dGVzLWxvbmc=";
constexpr std::string_view kShort = "c2hvcnQ=";

bool AllZero(const char* p, size_t n) { return std::all_of(p, p + n, [](char c) { return c == 0; }); }

// The old bytes are gone from the buffer that held them, whichever way the
// value left it; the buffer itself stays owned, so reading it is sound.
TEST(SecretTextTest, WipesTheBufferItsValueLeaves) {
  struct Case {
    const char* name;
    std::string_view text;
    void (*leave)(SecretText&);
  };
  // The move cases use kShort because a heap buffer would be handed over to the new owner, not
  // left behind to check.
  const Case cases[] = {
      {"clear", kLong, [](SecretText& s) { s.clear(); }},
      {"shorter value", kLong, [](SecretText& s) { s = std::string_view("x"); }},
      {"moved from (in-object)", kShort, [](SecretText& s) { SecretText taken(std::move(s)); }},
      {"move-assigned from (in-object)", kShort,
       [](SecretText& s) {
         SecretText taken(std::string_view("other"));
         taken = std::move(s);
       }},
      {"moved into", kShort, [](SecretText& s) { s = SecretText(std::string_view("y")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretText s(c.text);
    // For kLong the heap block stays owned after the change, since WipeString keeps the capacity.
    const char* buffer = s.view().data();
    c.leave(s);
    ASSERT_LE(s.size(), 1u);
    // For example, after "shorter value" s.size() is 1, so bytes 1 through c.text.size()-1 of the
    // old buffer must be zero.
    EXPECT_TRUE(AllZero(buffer + s.size(), c.text.size() - s.size()));
  }
}

TEST(SecretTextTest, WipesOnDestruction) {
  // The raw storage outlives the destructor call, so its bytes can still be read afterwards.
  alignas(SecretText) unsigned char storage[sizeof(SecretText)];
  auto* s = new (storage) SecretText(kShort);
  s->~SecretText();
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  EXPECT_EQ(bytes.find(kShort.substr(0, 4)), std::string_view::npos);
}

TEST(SecretTextTest, TakesAStringOverAndWipesWhatItKept) {
  std::string text(kShort);
  const char* buffer = text.data();
  SecretText s(std::move(text));
  EXPECT_EQ(s, kShort);
  EXPECT_TRUE(AllZero(buffer, kShort.size()));
}

TEST(SecretTextTest, CopiesAndComparesByValue) {
  SecretText a(kLong);
  SecretText b(a);
  EXPECT_EQ(a, b);
  // A copy must own a separate buffer.
  EXPECT_NE(b.view().data(), a.view().data());
  b = std::string_view(kShort);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a, kLong);
  EXPECT_FALSE(a == kLong.substr(1));
  EXPECT_EQ(SecretText(), std::string_view());
}

}  // namespace
}  // namespace tavro::crypto
