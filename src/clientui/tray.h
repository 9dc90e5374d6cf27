// The notification-area icon with its small menu (status line, connect or
// disconnect, show the window, quit). The wording is portable; the icon
// itself is one file per OS (tray_linux.cc, tray_win.cc).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace tavro::clientui {

// TrayActions are run when their menu item is clicked. Each may be empty.
// They run on the tray's own thread (Windows) or the window's UI thread
// (Linux) and must only queue work and return.
struct TrayActions {
  std::function<void()> onShow;    // "Открыть Tavro"
  std::function<void()> onToggle;  // "Подключить" / "Отключить"
  std::function<void()> onQuit;    // "Выход"; the icon goes away after it
};

// TrayWording is what the menu and the icon say in one state.
struct TrayWording {
  std::string_view status;   // the disabled status line
  std::string_view toggle;   // the connect or disconnect item
  std::string_view tooltip;  // the icon's tooltip (and title)
};
TrayWording trayWording(bool connected);

// Fixed menu texts and item tooltips.
inline constexpr std::string_view kTrayStatusTip = "Статус";
inline constexpr std::string_view kTrayToggleTip = "Connect / Disconnect";
inline constexpr std::string_view kTrayShowTitle = "Открыть Tavro";
inline constexpr std::string_view kTrayShowTip = "Show window";
inline constexpr std::string_view kTrayQuitTitle = "Выход";
inline constexpr std::string_view kTrayQuitTip = "Quit";

// TrayController is the running icon. SetConnected may be called from any
// thread; it records the state and brings the menu in line once the menu
// exists. Quit removes the icon; later calls do nothing.
class TrayController {
 public:
  virtual ~TrayController() = default;
  virtual void SetConnected(bool connected) = 0;
  virtual void Quit() = 0;
};

// startTray puts the icon up and returns its controller at once; the menu
// starts in the disconnected wording. Returns null when the desktop offers
// no notification area at all. Call it on the window's UI thread.
std::unique_ptr<TrayController> startTray(TrayActions actions);

}  // namespace tavro::clientui
