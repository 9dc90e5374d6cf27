// The desktop side of the program (window, tray and shell contacts) as a
// module of its own. On Linux it is a shared library opened when the
// desktop application starts, so that the command line and the tunnel do
// not load GTK, WebKitGTK and the appindicator with everything they pull
// in. On Windows it is linked into the one executable and loading it does
// nothing.
//
// The module exports one C-linkage function, kDesktopModuleSymbol, that
// returns a DesktopModule. The executable's NewWindowHost, startTray,
// HideConsole, RegisterURIScheme, PickCredentialFile and openURL forward to
// it (desktop_loader_linux.cc).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/tray.h"
#include "desktop/window_host.h"

namespace tavro::desktop {

// DesktopModule is what the module hands out: its implementations of the
// desktop functions. `abi` must equal the loader's kDesktopModuleABI; a
// module built from other sources or another version is refused, since the
// two sides share C++ types.
struct DesktopModule {
  const char* abi;
  Result<std::unique_ptr<WindowHost>> (*new_window)(const WindowOptions& options);
  std::unique_ptr<TrayController> (*start_tray)(TrayActions actions);
  void (*hide_console)();
  Status (*register_uri_scheme)();
  Result<std::string> (*pick_credential_file)();
  Status (*open_url)(std::string_view url);
};

// The module's file name, the folder it is installed in (relative to the
// executable's folder) and its entry point.
inline constexpr std::string_view kDesktopModuleFile = "tavro-client-desktop.so";
inline constexpr std::string_view kDesktopModuleInstallDir = "../lib/tavro-client";
inline constexpr char kDesktopModuleSymbol[] = "tavro_desktop_module";

// LoadDesktopModule loads the desktop module once per process: first from
// kDesktopModuleInstallDir, then from the executable's own folder (a build
// tree). Fails with a text that names what is missing: the module, a
// library it needs, or its entry point. Later calls return the first
// result. Safe from any thread.
Status LoadDesktopModule();

}  // namespace tavro::desktop

// The module's entry point: the DesktopModule of this build.
extern "C" const tavro::desktop::DesktopModule* tavro_desktop_module();
