#include "base/format.h"

#include <cstdint>

#include <fmt/format.h>

namespace tavro {

namespace {

// DecodeRune reads one UTF-8 character at s[i]; it returns the code point and
// its length, or length 0 when the bytes there are not valid UTF-8.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (b0 < 0xC2 || b0 > 0xF4 || i + len > s.size()) return {0, 0};
  char32_t r = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, len};
}

// IsPrintableRune approximates Unicode's graphic characters: controls, the
// C1 range, soft hyphen, surrogates, private use, noncharacters and format
// characters such as zero-width joiners and BOM count as not printable.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF)
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  return true;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// EscapeSequenceLen returns the length of the escape sequence that begins
// with the ESC at s[i], up to its final byte or, when it is cut short, to
// the end of s.
size_t EscapeSequenceLen(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  const char kind = s[j++];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x3F) ++j;
    return (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E ? j + 1 : j) - i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string sequence ends at BEL or at ESC backslash.
    while (j < s.size() && s[j] != '\a' && !(s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\')) ++j;
    if (j < s.size()) j += s[j] == '\a' ? 1 : 2;
    return j - i;
  }
  // Other sequences: intermediates, then one final byte.
  j = i + 1;
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
  return (j < s.size() && s[j] >= 0x30 && s[j] <= 0x7E ? j + 1 : j) - i;
}

}  // namespace

std::string SafeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      out += kReplacement;
      i += EscapeSequenceLen(s, i);
    } else if (c < 0x20 || c == 0x7F) {
      out += kReplacement;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (auto [r, len] = DecodeRune(s, i); len == 0 || r <= 0x9F) {
      out += kReplacement;
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        AppendEscaped(out, c);
      }
      ++i;
      continue;
    }
    auto [r, len] = DecodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      ++i;
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      AppendEscaped(out, r);
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string ListText(std::span<const std::string> items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace tavro
