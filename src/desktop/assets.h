// The assets the desktop application carries inside the program: the page
// shown in the window, the program's icon and the tray's icons. They are
// generated into the build from files in this folder (page.html,
// res/tavro_app.ico, res/tavro_app_connected.ico and res/tavro_tray_*.ico).
#pragma once

#include <span>
#include <string_view>

namespace tavro::desktop {

// Raw bytes of the generated assets; they live for the whole process.
std::span<const unsigned char> pageHTMLBytes();
std::span<const unsigned char> appIconBytes();
std::span<const unsigned char> appIconConnectedBytes();
std::span<const unsigned char> trayIconOffBytes();
std::span<const unsigned char> trayIconBusyBytes();
std::span<const unsigned char> trayIconAlertBytes();

// pageHTML is the whole user interface as one self-contained HTML text,
// loaded into the window as a string.
inline std::string_view pageHTML() {
  auto b = pageHTMLBytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// appIcon is the program's icon: an ICO file holding six PNG images of 16,
// 32, 48, 64, 128 and 256 pixels.
inline std::span<const unsigned char> appIcon() { return appIconBytes(); }
// appIconConnected is the same drawing with the "connected" badge, in the
// same six sizes; the tray shows it while the tunnel is up.
inline std::span<const unsigned char> appIconConnected() { return appIconConnectedBytes(); }
// trayIconOff, trayIconBusy and trayIconAlert are the same shield in grey,
// amber and red, in the same six sizes: the tray shows them while
// disconnected, while connecting or reconnecting, and after an error or
// while the host is blocked (appIconConnected while connected).
inline std::span<const unsigned char> trayIconOff() { return trayIconOffBytes(); }
inline std::span<const unsigned char> trayIconBusy() { return trayIconBusyBytes(); }
inline std::span<const unsigned char> trayIconAlert() { return trayIconAlertBytes(); }

}  // namespace tavro::desktop
