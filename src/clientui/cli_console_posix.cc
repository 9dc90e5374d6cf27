#include "clientui/cli_console.h"

namespace tavro::clientui {

// A POSIX program inherits its standard streams; nothing to attach.
void EnsureCLIConsole() {}

}  // namespace tavro::clientui
