// The desktop application as the entry starts it.
#include "cmd/desktop_app.h"

#include "clientui/app.h"

namespace tavro::cmd {

Status RunDesktopApp(std::span<const std::string> args) {
  return clientui::RunWindowsGUIWithArgs(nullptr, args);
}

}  // namespace tavro::cmd
