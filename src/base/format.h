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

// ListText prints a list as "[a b c]": its elements between square brackets,
// separated by single blanks ("[]" when empty).
std::string ListText(std::span<const std::string> items);

}  // namespace tavro
