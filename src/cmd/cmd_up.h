// The foreground tunnel command: "tavro-client up --config FILE".
#pragma once

#include <span>
#include <string>

namespace tavro::cmd {

// CmdUp runs the tunnel in the foreground with the arguments after "up" and
// returns the process exit status. Failures are logged before it returns 1.
int CmdUp(std::span<const std::string> args);

}  // namespace tavro::cmd
