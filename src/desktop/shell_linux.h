// Linux details of the shell contacts, exposed for their tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::desktop {

// kDesktopID names the desktop entry that handles tavro: links.
inline constexpr std::string_view kDesktopID = "tavro-client.desktop";

// desktopExecArg writes one argument for a desktop entry's Exec line: as it
// stands when it holds no reserved character, else in double quotes with
// the entry format's escapes; "%" is always doubled. (Quoting a plain path
// would break xdg-open on some desktops.)
std::string desktopExecArg(std::string_view arg);

// desktopEntryText returns the whole desktop entry for the program at
// `exe`. Fails when the path is not UTF-8, which the format cannot hold.
Result<std::string> desktopEntryText(std::string_view exe);

}  // namespace tavro::desktop
