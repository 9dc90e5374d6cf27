// The desktop application as the entry starts it.
#include "cmd/desktop_app.h"

#include "clientui/app.h"
#include "clientui/desktop_module.h"

namespace tavro::cmd {

Status RunDesktopApp(std::span<const std::string> args) {
  // The window, tray and shell are loaded only now (on Linux from a module
  // of their own); without them the desktop application cannot start.
  if (auto ok = clientui::LoadDesktopModule(); !ok) return ok;
  return clientui::RunWindowsGUIWithArgs(nullptr, args);
}

}  // namespace tavro::cmd
