// On Windows the desktop side is linked into the executable.
#include "desktop/desktop_module.h"

namespace tavro::desktop {

Status LoadDesktopModule() { return {}; }

}  // namespace tavro::desktop
