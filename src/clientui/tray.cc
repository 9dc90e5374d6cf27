#include "clientui/tray.h"

#include <fmt/format.h>

namespace tavro::clientui {

TrayView trayView(std::string_view status, std::string_view profile, std::vector<TrayProfile> profiles) {
  TrayView v;
  std::string_view state;
  if (status == "connected") {
    v.status = "Подключено";
    v.toggle = "Отключить";
    v.tooltip = "Tavro · подключено";
    v.icon = TrayIcon::kConnected;
  } else if (status == "reconnecting") {
    v.status = "Переподключение…";
    v.toggle = "Отключить";
    v.icon = TrayIcon::kBusy;
    state = "переподключение…";
  } else if (status == "connecting") {
    v.status = "Подключение…";
    v.toggle = "Отключить";
    v.icon = TrayIcon::kBusy;
    state = "подключение…";
  } else if (status == "error") {
    v.status = "Ошибка";
    v.toggle = "Подключить";
    v.icon = TrayIcon::kAlert;
    state = "ошибка";
  } else if (status == "blocked") {
    v.status = "Трафик заблокирован";
    v.toggle = "Отключить";
    v.icon = TrayIcon::kAlert;
    state = "трафик заблокирован";
  } else {
    v.status = "Отключено";
    v.toggle = "Подключить";
    v.tooltip = "Tavro by KALVE";
    v.icon = TrayIcon::kDisconnected;
  }
  if (!state.empty()) {
    v.tooltip = profile.empty() ? fmt::format("Tavro · {}", state) : fmt::format("Tavro · {} · «{}»", state, profile);
  }
  // Up, coming up or holding the host blocked: choosing another profile
  // waits for a disconnect.
  const bool up = v.toggle == "Отключить";
  v.toggle_enabled = up || !profiles.empty();
  v.choose_enabled = !up;
  v.profiles = std::move(profiles);
  return v;
}

}  // namespace tavro::clientui
