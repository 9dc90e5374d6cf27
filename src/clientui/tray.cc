#include "clientui/tray.h"

#include "clientui/friendly_error.h"

namespace tavro::clientui {

TrayView trayView(std::string_view status) {
  if (status == "connected") return {"Подключено", "Отключить", "Tavro · подключено", true};
  if (status == "connecting") return {"Подключение…", "Отключить", "Tavro · подключение…", false};
  if (status == "error") return {"Ошибка", "Подключить", "Tavro · ошибка", false};
  return {"Отключено", "Подключить", "Tavro by KALVE", false};
}

void TrayFollower::SetTray(TrayController* tray) {
  std::lock_guard lock(mu_);
  tray_ = tray;
  shown_ = "disconnected";
}

void TrayFollower::Observe(std::string_view status, std::string_view err) {
  std::lock_guard lock(mu_);
  if (tray_ == nullptr || status == shown_) return;
  tray_->Show(trayView(status));
  if (shown_ == "connected" && status == "error") {
    std::string body = friendlyMessage(err);
    tray_->Notify(kTrayDropTitle, body.empty() ? "Туннель отключён." : body);
  }
  shown_ = std::string(status);
}

}  // namespace tavro::clientui
