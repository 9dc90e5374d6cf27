// On Windows the desktop side is linked into the executable.
#include "clientui/desktop_module.h"

namespace tavro::clientui {

Status LoadDesktopModule() { return {}; }

}  // namespace tavro::clientui
