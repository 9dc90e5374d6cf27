#include "desktop/cli_console.h"

namespace tavro::desktop {

// A POSIX program inherits its standard streams; nothing to attach.
void EnsureCLIConsole() {}

}  // namespace tavro::desktop
