/*
 * Keeps a tray in step with the engine's status under one mutex. SetTray resets to the
 * disconnected view, Observe relabels when the view or status changed and warns when "connected"
 * or "reconnecting" turns into "error", and Tell forwards notices while a tray is set.
 */
#include "base/mutex.h"
#include "desktop/tray.h"
#include "wording/friendly_error.h"

namespace tavro::desktop {

void TrayFollower::SetTray(TrayController* tray) {
  MutexLock lock(mu_);
  tray_ = tray;
  shown_ = "disconnected";
  view_ = trayView(shown_);
}

void TrayFollower::Observe(std::string_view status, std::string_view err, std::string_view profile,
                           std::vector<TrayProfile> profiles) {
  MutexLock lock(mu_);
  if (tray_ == nullptr) return;
  TrayView view = trayView(status, profile, std::move(profiles));
  if (view == view_ && status == shown_) return;
  tray_->Show(view);
  view_ = std::move(view);
  // shown_ still holds the previous status here, which is why it is overwritten only at the end.
  if ((shown_ == "connected" || shown_ == "reconnecting") && status == "error") {
    std::string body = wording::friendlyMessage(err);
    tray_->Notify(kTrayDropTitle, body.empty() ? "Туннель отключён." : body);
  }
  shown_ = std::string(status);
}

void TrayFollower::Tell(std::string_view title, std::string_view body) {
  MutexLock lock(mu_);
  if (tray_ != nullptr) tray_->Notify(title, body);
}

}  // namespace tavro::desktop
