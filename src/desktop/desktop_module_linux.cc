// The entry point of the desktop module on Linux: the GTK window, the
// appindicator tray and the shell contacts of this build.
#include "desktop/desktop_module.h"
#include "desktop/shell.h"

#ifndef TAVRO_DESKTOP_ABI
#error "TAVRO_DESKTOP_ABI must name the build the module belongs to"
#endif

extern "C" __attribute__((visibility("default"))) const tavro::desktop::DesktopModule* tavro_desktop_module() {
  namespace ui = tavro::desktop;
  static const ui::DesktopModule kModule{
      .abi = TAVRO_DESKTOP_ABI,
      .new_window = ui::NewWindowHost,
      .start_tray = ui::startTray,
      .hide_console = ui::HideConsole,
      .register_uri_scheme = ui::RegisterURIScheme,
      .pick_credential_file = ui::PickCredentialFile,
      .open_url = ui::openURL,
  };
  return &kModule;
}
