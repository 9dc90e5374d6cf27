/*
 * Lower-cases UTF-8 text one code point at a time: LowerText decodes each sequence with
 * DecodeRune, maps the value through LowerRune, which picks a per-script table of ranges, and
 * writes it back with AppendRune. Bytes that DecodeRune rejects are copied one at a time, so
 * malformed input never stops the loop.
 */
#include "wording/utf8_text.h"

#include <cstdint>

namespace tavro::wording {

namespace {

bool In(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Pairs where the capital is even (odd) and the small letter follows it.
char32_t NextIfEven(char32_t r) { return r % 2 == 0 ? r + 1 : r; }
char32_t NextIfOdd(char32_t r) { return r % 2 == 1 ? r + 1 : r; }

char32_t LowerLatin(char32_t r) {
  // 0xD7, the multiplication sign, sits among the capitals and is skipped; ß at 0xDF lies past
  // 0xDE and stays.
  if (In(r, 'A', 'Z') || (In(r, 0xC0, 0xDE) && r != 0xD7)) return r + 0x20;
  if (r == 0x130) return 'i';
  // Even capital, odd small: 0x100 becomes 0x101. Dotless i at 0x131 is left alone.
  if (In(r, 0x100, 0x137) && r != 0x131) return NextIfEven(r);
  if (In(r, 0x139, 0x148)) return NextIfOdd(r);
  if (In(r, 0x14A, 0x177)) return NextIfEven(r);
  if (r == 0x178) return 0xFF;
  if (In(r, 0x179, 0x17E)) return NextIfOdd(r);
  return r;
}

char32_t LowerGreek(char32_t r) {
  if (r == 0x386) return 0x3AC;
  if (In(r, 0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  // 0x3A2 is skipped; 0x3C2, 0x20 above it, is the final small sigma.
  if (In(r, 0x391, 0x3AB) && r != 0x3A2) return r + 0x20;
  return r;
}

char32_t LowerCyrillic(char32_t r) {
  // These capitals have their small letters 0x50 higher, e.g. Ё 0x401 becomes ё 0x451.
  if (In(r, 0x400, 0x40F)) return r + 0x50;
  if (In(r, 0x410, 0x42F)) return r + 0x20;
  if (In(r, 0x460, 0x481) || In(r, 0x48A, 0x4BF) || In(r, 0x4D0, 0x52F)) return NextIfEven(r);
  if (r == 0x4C0) return 0x4CF;
  if (In(r, 0x4C1, 0x4CE)) return NextIfOdd(r);
  return r;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x180) return LowerLatin(r);
  if (In(r, 0x370, 0x3FF)) return LowerGreek(r);
  if (In(r, 0x400, 0x52F)) return LowerCyrillic(r);
  switch (r) {
    case 0x1E9E: return 0xDF;   // capital sharp s
    case 0x212A: return 'k';    // Kelvin sign
    case 0x212B: return 0xE5;   // Angstrom sign
    default: return r;
  }
}

}  // namespace

size_t DecodeRune(std::string_view text, size_t i, char32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) {
    *rune = lead;
    return 1;
  }
  size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A continuation byte as lead gets len 0. A sequence running past the end is refused before any
  // of its later bytes is read.
  if (len == 0 || lead > 0xF4 || i + len > text.size()) return 0;
  // Keeps the lead's payload bits (0x1F, 0x0F or 0x07). For Ж, D0 96: 0xD0 & 0x1F = 0x10, then
  // (0x10 << 6) | 0x16 = 0x416.
  char32_t r = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values past 0x10FFFF.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t len = DecodeRune(text, i, &rune);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    AppendRune(out, LowerRune(rune));
    i += len;
  }
  return out;
}

}  // namespace tavro::wording
