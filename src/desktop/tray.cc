#include "desktop/tray.h"

#include <fmt/format.h>

namespace tavro::desktop {

namespace {

// One engine status as the tray shows it. `plain` is the whole tooltip of
// the two plain states; the others name their state (and the profile).
struct StateView {
  std::string_view status, line, toggle;
  TrayIcon icon;
  std::string_view plain, state;
};
constexpr StateView kStates[] = {
    {"connected", "Подключено", "Отключить", TrayIcon::kConnected, "Tavro · подключено", ""},
    {"reconnecting", "Переподключение…", "Отключить", TrayIcon::kBusy, "", "переподключение…"},
    {"connecting", "Подключение…", "Отключить", TrayIcon::kBusy, "", "подключение…"},
    {"error", "Ошибка", "Подключить", TrayIcon::kAlert, "", "ошибка"},
    {"blocked", "Трафик заблокирован", "Отключить", TrayIcon::kAlert, "", "трафик заблокирован"},
};
constexpr StateView kDisconnected{"", "Отключено", "Подключить", TrayIcon::kDisconnected, "Tavro by KALVE", ""};

}  // namespace

TrayView trayView(std::string_view status, std::string_view profile, std::vector<TrayProfile> profiles) {
  const StateView* s = &kDisconnected;
  for (const StateView& candidate : kStates) {
    if (candidate.status == status) s = &candidate;
  }
  TrayView v;
  v.status = s->line;
  v.toggle = s->toggle;
  v.icon = s->icon;
  if (s->state.empty()) {
    v.tooltip = s->plain;
  } else {
    v.tooltip =
        profile.empty() ? fmt::format("Tavro · {}", s->state) : fmt::format("Tavro · {} · «{}»", s->state, profile);
  }
  // While a tunnel is up, choosing another profile asks in the window.
  const bool up = v.toggle == "Отключить";
  v.toggle_enabled = up || !profiles.empty();
  v.choose_enabled = true;
  v.profiles = std::move(profiles);
  return v;
}

}  // namespace tavro::desktop
