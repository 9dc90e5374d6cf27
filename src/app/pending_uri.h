// PendingURIFromArgs finds a deep link among the program's arguments; the
// entry uses it to choose the desktop application, which imports the link.
#pragma once

#include <span>
#include <string>

namespace tavro::app {

// PendingURIFromArgs returns the first argument that, with white space
// trimmed from both ends, begins with "tavro:" in any letter case; it is
// returned trimmed with its case unchanged. Returns "" when none does.
std::string PendingURIFromArgs(std::span<const std::string> args);

}  // namespace tavro::app
