/*
 * Byte-level helpers for UTF-8 tool output: trimming, splitting into fields and lines, and a
 * lower-casing that decodes only two-byte sequences. Each input byte yields exactly one output
 * byte, so lengths and positions are kept.
 */
#include "clientnet/tool_text.h"

#include <fmt/format.h>

namespace tavro::clientnet {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Shifts capitals to their small forms. U+00D7 is skipped inside the Latin-1 range, and Cyrillic Д
// (0x414) plus 0x20 gives д (0x434). Ё (0x401) plus 0x50 gives ё (0x451).
char32_t LowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;  // Latin-1 capitals
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;             // А..Я
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;             // Ѐ..Џ, Ё among them
  return r;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else {
    // Only two-byte characters are ever changed here (up to U+045F).
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Empty input gives one empty line, and "a\nb\n" gives "a", "b" and a final "".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto b1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    // A lead byte 0xC2..0xDF followed by a continuation byte is decoded. For example, Д (D0 94)
    // becomes 0x414, is lowered to 0x434 and is written back as D0 B4. Stray bytes pass through
    // unchanged.
    if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
      AppendUTF8(out, LowerRune(static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F))));
      ++i;
    } else if (b0 < 0x80) {
      out += static_cast<char>(LowerRune(b0));
    } else {
      out += static_cast<char>(b0);
    }
  }
  return out;
}

Error ToolError(std::string_view context, const RunOutput& run, bool trim) {
  const std::string_view output = trim ? TrimSpace(run.output) : std::string_view(run.output);
  return Error::Wrapped(fmt::format("{}: {} ({})", context, run.err.text(), output), run.err);
}

bool routeAlreadyExists(std::string_view output) {
  // "уже" is searched in the raw output, so only its lower-case form matches.
  return LowerText(output).find("exists") != std::string::npos || output.find("уже") != std::string_view::npos;
}

}  // namespace tavro::clientnet
