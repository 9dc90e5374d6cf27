// The desktop application as the entry starts it.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace tavro::cmd {

// RunDesktopApp runs the window and tray until the user quits, using the
// process-wide logger. `args` are the arguments it may take a deep link
// from. An error means the application could not run; the entry treats it
// as fatal.
Status RunDesktopApp(std::span<const std::string> args);

}  // namespace tavro::cmd
