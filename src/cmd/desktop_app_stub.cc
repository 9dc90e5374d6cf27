// Placeholder until the desktop application lands in this program.
#include "cmd/desktop_app.h"

namespace tavro::cmd {

Status RunDesktopApp(std::span<const std::string> /*args*/) {
  return FailMsg("the desktop application is not built yet");
}

}  // namespace tavro::cmd
