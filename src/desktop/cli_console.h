// EnsureCLIConsole gives a command its console. The Windows program is built
// as a windowed program, which starts without one; commands call this before
// they print anything.
#pragma once

namespace tavro::desktop {

// EnsureCLIConsole attaches to the console of the parent process or, when
// there is none, opens a new one. Failures are ignored. Does nothing on
// systems where a program always has its parent's terminal.
void EnsureCLIConsole();

}  // namespace tavro::desktop
