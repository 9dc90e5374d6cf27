// Texts for the "%q" and "%v" placeholders of the system's messages.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavro {

// Quote returns s in double quotes; double quotes and backslashes get a
// backslash, and characters that are not printable are escaped (\n, \t, ...,
// \xNN for a byte that is not valid UTF-8, \uNNNN for a non-printable
// character). Printable non-ASCII characters stand as they are.
std::string Quote(std::string_view s);

// SafeText returns `s` fit to be shown on a terminal, in a log or on the
// page when it comes from outside (a server's answer, a credentials file):
// every control character (C0, DEL, and C1 as the code points U+0080 to
// U+009F of the decoded text, so that no byte of a Cyrillic letter is ever
// taken for one) and every byte that is not valid UTF-8 becomes U+FFFD; an
// escape sequence (CSI, OSC and the like, up to its end) becomes one U+FFFD
// as a whole. Everything else stays as it is. Never fails.
std::string SafeText(std::string_view s);

// ListText prints a list as "[a b c]": its elements between square brackets,
// separated by single blanks ("[]" when empty).
std::string ListText(std::span<const std::string> items);

}  // namespace tavro
