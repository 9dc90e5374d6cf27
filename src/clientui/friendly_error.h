// User wording of errors: turns the English error texts of the lower layers
// into the short Russian sentences that the window shows. One fixed, ordered
// table of substring tests on the lower-cased text decides; a text that
// matches no row is shown as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::clientui {

// FriendlyError returns "" for an empty error, otherwise friendlyMessage of
// its text. Pure; never fails.
std::string FriendlyError(const Error& err);

// friendlyMessage returns the message of the first table row one of whose
// words occurs anywhere in the lower-cased `text`, "" for an empty text, or
// `text` unchanged when no row matches. Pure; never fails.
std::string friendlyMessage(std::string_view text);

}  // namespace tavro::clientui
