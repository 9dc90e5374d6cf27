/*
 * Redraws the tray under one mutex only on a status change.
 */
#include "base/mutex.h"
#include "clientui/friendly_error.h"
#include "clientui/tray.h"

namespace tavro::clientui {

void TrayFollower::SetTray(TrayController* tray) {
  MutexLock lock(mu_);
  tray_ = tray;
  // A new tray counts as disconnected; a first disconnected report is skipped.
  shown_ = "disconnected";
}

void TrayFollower::Observe(std::string_view status, std::string_view err) {
  MutexLock lock(mu_);
  if (tray_ == nullptr || status == shown_) return;
  tray_->Show(trayView(status));
  // Only connected or reconnecting turning to error gets a notice.
  if ((shown_ == "connected" || shown_ == "reconnecting") && status == "error") {
    std::string body = friendlyMessage(err);
    tray_->Notify(kTrayDropTitle, body.empty() ? "Туннель отключён." : body);
  }
  shown_ = std::string(status);
}

}  // namespace tavro::clientui
