// The program's entry: logger and version set-up, then the choice between
// the desktop application and the commands of the command line.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/cmd_up.h"
#include "cmd/desktop_app.h"
#include "cmd/version.h"

namespace tavro::cmd {

// FrontEnds are the two long-running parts the entry hands over to. Tests
// replace them to see what the entry passes on.
struct FrontEnds {
  std::function<int(std::span<const std::string>)> up = CmdUp;
  std::function<Status(std::span<const std::string>)> desktop = RunDesktopApp;
};

// RunEntry runs the program for `args` (without the program path) and
// returns the exit status: 0 on success, 1 after a fatal error (logged as
// one line), 2 for an unknown command.
int RunEntry(std::span<const std::string> args, const FrontEnds& front_ends = {});

// UsageText returns the help text for the given version.
std::string UsageText(std::string_view version);

}  // namespace tavro::cmd
