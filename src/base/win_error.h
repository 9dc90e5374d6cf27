// The system's text for a Windows or Winsock error code (Windows only).
#pragma once

#include <string>

namespace tavro {

// WindowsErrorText returns the text Windows has for `code`, in UTF-8: in US
// English when the system carries it, so that messages read the same on
// every Windows and the error wording can recognise them, otherwise in the
// user's language; "Windows error <code>" when there is none. Line breaks,
// spaces and a final full stop are trimmed.
std::string WindowsErrorText(unsigned long code);

}  // namespace tavro
