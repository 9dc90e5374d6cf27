// User wording of errors: turns the English error texts of the lower layers
// into the short Russian sentences that the window shows. One fixed, ordered
// table of substring tests on the lower-cased text decides (words of file
// paths in the text do not count); a text that matches no row gets a general
// sentence, and the window shows the text itself beneath as its detail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::wording {

// FriendlyError returns "" for an empty error, otherwise friendlyMessage of
// its text. Pure; never fails.
std::string FriendlyError(const Error& err);

// friendlyMessage returns the message of the first table row one of whose
// words occurs in the lower-cased `text` outside its path words, "" for an
// empty text, `text` unchanged when no row matches and it begins with a
// Cyrillic letter (the application's own Russian texts), or else a general
// Russian sentence. Pure; never fails.
std::string friendlyMessage(std::string_view text);

}  // namespace tavro::wording
