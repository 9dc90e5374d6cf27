// The desktop application as the entry starts it.
#include "cmd/desktop_app.h"

#include "app/app.h"
#include "desktop/desktop_module.h"

namespace tavro::cmd {

Status RunDesktopApp(std::span<const std::string> args) {
  // The window, tray and shell are loaded only now (on Linux from a module
  // of their own); without them the desktop application cannot start.
  if (auto ok = desktop::LoadDesktopModule(); !ok) return ok;
  return app::RunWindowsGUIWithArgs(nullptr, args);
}

}  // namespace tavro::cmd
