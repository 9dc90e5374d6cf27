// UTF-8 decoding and lower-casing of text for matching words in error texts and JSON keys.
// Covers the scripts this program meets: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic, plus the few signs that lower-case into ASCII (the
// Kelvin sign, the capital I with a dot). Other characters, and bytes that
// are not valid UTF-8, are copied unchanged.
#pragma once

#include <string>
#include <string_view>

namespace tavro::wording {

// LowerText returns `text` with every covered capital letter replaced by its
// small letter (simple one-to-one case mapping). Never fails.
std::string LowerText(std::string_view text);

// DecodeRune reads one UTF-8 sequence at text[i] into *rune and returns its
// length, or 0 when the bytes there are not a valid shortest-form sequence
// of a scalar value (i must be below text.size()).
size_t DecodeRune(std::string_view text, size_t i, char32_t* rune);

// AppendRune appends the UTF-8 form of `rune` to `out`.
void AppendRune(std::string& out, char32_t rune);

}  // namespace tavro::wording
