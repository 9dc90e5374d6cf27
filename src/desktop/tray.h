// The notification-area icon with its small menu (status line, connect or
// disconnect, show the window, quit). What it shows follows the engine's
// status, whoever changed it; the wording and that decision are portable
// (here and tray.cc), the icon itself is one file per OS (tray_linux.cc,
// tray_win.cc).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace tavro::desktop {

// TrayActions are run when their menu item is clicked. Each may be empty.
// They run on the tray's own thread (Windows) or the window's UI thread
// (Linux) and must only queue work and return.
struct TrayActions {
  std::function<void()> onShow;    // "Открыть Tavro"
  std::function<void()> onToggle;  // "Подключить" / "Отключить"
  std::function<void()> onQuit;    // "Выход"; the icon goes away after it
  // onChoose is run with the id of the profile chosen in the menu.
  std::function<void(std::string)> onChoose;
};

// TrayIcon is the icon's colour: grey while disconnected, green while
// connected, amber while connecting or reconnecting, red after an error or
// while the host is blocked.
enum class TrayIcon { kDisconnected, kConnected, kBusy, kAlert };

// TrayProfile is a profile as the menu lists it.
struct TrayProfile {
  std::string id;
  std::string label;
  bool active = false;
  bool operator==(const TrayProfile&) const = default;
};

// TrayView is what the menu and the icon show for one engine status.
struct TrayView {
  std::string_view status;  // the disabled status line
  std::string_view toggle;  // the connect or disconnect item
  std::string tooltip;      // the icon's tooltip (the indicator's title)
  TrayIcon icon = TrayIcon::kDisconnected;
  // toggle_enabled is false for "Подключить" with no profile to connect.
  bool toggle_enabled = true;
  // profiles are listed under the toggle to be chosen (choose_enabled);
  // while a tunnel is up the choice is asked about in the window.
  std::vector<TrayProfile> profiles;
  bool choose_enabled = true;
  bool operator==(const TrayView&) const = default;
};
// trayView gives the view for an engine status ("disconnected",
// "connecting", "connected", "reconnecting", "error", "blocked"); anything
// else reads as disconnected. `profile` is the label of the profile the
// status is about; the tooltip names it in the states other than
// disconnected and connected.
TrayView trayView(std::string_view status, std::string_view profile = "", std::vector<TrayProfile> profiles = {});

// Fixed menu texts and item tooltips.
inline constexpr std::string_view kTrayStatusTip = "Статус";
inline constexpr std::string_view kTrayToggleTip = "Connect / Disconnect";
inline constexpr std::string_view kTrayShowTitle = "Открыть Tavro";
inline constexpr std::string_view kTrayShowTip = "Show window";
inline constexpr std::string_view kTrayQuitTitle = "Выход";
inline constexpr std::string_view kTrayQuitTip = "Quit";
// kTrayDropTitle heads the notice that the tunnel ended by itself.
inline constexpr std::string_view kTrayDropTitle = "Tavro: соединение прервано";

// TrayController is the running icon. Show and Notify may be called from
// any thread; they only queue the change onto the icon's own thread. Quit
// removes the icon; later calls do nothing.
class TrayController {
 public:
  virtual ~TrayController() = default;
  // Show brings the menu, the tooltip and the icon in line with `view`
  // (once the menu exists; before that only the latest view is kept).
  virtual void Show(const TrayView& view) = 0;
  // Notify shows a desktop notification (a balloon on Windows).
  virtual void Notify(std::string_view title, std::string_view body) = 0;
  virtual void Quit() = 0;
};

// TrayFollower keeps a tray in line with the engine: it is handed the
// engine's status each time someone reads it (after a connect or
// disconnect, and by the status watcher), relabels the tray when the status
// changed and tells the user when a live tunnel ended by itself (from
// "connected" straight to "error"; a disconnect goes to "disconnected").
// Safe from any thread; its mutex is the tray controller's lock of the
// design, taken alone and held only while queuing onto the tray.
class TrayFollower {
 public:
  // SetTray hands over the tray (null to let go of it); the tray starts in
  // the disconnected view. It must outlive its time here.
  void SetTray(TrayController* tray);
  // Observe takes the engine's status and last error text, the label of
  // the profile it is about and the profiles to list.
  void Observe(std::string_view status, std::string_view err, std::string_view profile = "",
               std::vector<TrayProfile> profiles = {});
  // Tell shows a desktop notification through the tray, when there is one.
  void Tell(std::string_view title, std::string_view body);

 private:
  Mutex mu_;
  TrayController* tray_ GUARDED_BY(mu_) = nullptr;
  std::string shown_ GUARDED_BY(mu_);  // the status the tray shows
  TrayView view_ GUARDED_BY(mu_);      // what it shows
};

// startTray puts the icon up and returns its controller at once; the menu
// starts in the disconnected view. Returns null when the desktop offers no
// notification area at all. Call it on the window's UI thread.
std::unique_ptr<TrayController> startTray(TrayActions actions);

}  // namespace tavro::desktop
