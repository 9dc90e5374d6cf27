// A scripted tunnel engine for the desktop application's tests.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/bindings.h"
#include "base/error.h"
#include "base/mutex.h"
#include "clientcfg/bundle.h"
#include "desktop/tray.h"

namespace tavro::app {

// FakeEngine behaves as the engine promises: Connect refuses while busy,
// fails with the scripted error (status "error"), or connects.
class FakeEngine : public EngineControl {
 public:
  std::pair<std::string, std::string> Status() const override {
    MutexLock l(mu);
    return {status, err};
  }
  clientcfg::Bundle Bundle() const override {
    MutexLock l(mu);
    return bundle;
  }
  tavro::Status SetBundle(const clientcfg::Bundle& b) override {
    if (auto ok = clientcfg::Validate(b); !ok) return ok;
    MutexLock l(mu);
    bundle = b;
    return {};
  }
  tavro::Status Connect() override {
    MutexLock l(mu);
    if (status == "connected" || status == "connecting") return Fail(Error::Msg("already connected"));
    ++connects;
    events.push_back("connect");
    if (auto ok = clientcfg::Validate(bundle); !ok) return fail(l, ok.error());
    if (!connect_error.empty()) return fail(l, Error::Msg(connect_error));
    status = "connected";
    return {};
  }
  void ClearBundle() override {
    MutexLock l(mu);
    bundle = clientcfg::Bundle();
  }
  void DismissError() override {
    MutexLock l(mu);
    if (status != "error") return;
    status = "disconnected";
    err.clear();
  }
  bool AdoptBlock() override {
    MutexLock l(mu);
    if (!leftover_block || (status != "disconnected" && status != "error")) return false;
    events.push_back("adopt block");
    status = "blocked";
    return true;
  }
  void SetReconnect(bool on) override {
    MutexLock l(mu);
    reconnect = on;
  }
  void SetAllowLan(bool on) override {
    MutexLock l(mu);
    allow_lan = on;
  }
  void SetKillSwitch(bool on) override {
    MutexLock l(mu);
    kill_switch = on;
  }
  TrafficDTO Traffic() const override {
    MutexLock l(mu);
    return traffic;
  }
  // Switch is logged as "switch", then connects; no "disconnect" (which
  // lifts the kill switch's block) comes in between.
  tavro::Status Switch() override {
    {
      MutexLock l(mu);
      events.push_back("switch " + bundle.Server);
      status = "disconnected";
      err.clear();
    }
    return Connect();
  }
  void Disconnect() override {
    MutexLock l(mu);
    events.push_back("disconnect");
    status = "disconnected";
    err.clear();
  }
  // Log records an event of the run; safe from any thread.
  void Log(std::string event) {
    MutexLock l(mu);
    events.push_back(std::move(event));
  }
  int Connects() const {
    MutexLock l(mu);
    return connects;
  }
  void Set(std::string s) {
    MutexLock l(mu);
    status = std::move(s);
  }

  mutable Mutex mu;
  std::string status = "disconnected", err, connect_error;
  clientcfg::Bundle bundle;
  TrafficDTO traffic;  // what Traffic reports
  bool reconnect = false;    // as SetReconnect left it
  bool kill_switch = false;  // as SetKillSwitch left it
  bool allow_lan = false;    // as SetAllowLan left it
  bool leftover_block = false;  // a kill switch block from before the run, for AdoptBlock
  int connects = 0;
  std::vector<std::string> events;  // "connect" attempts and "disconnect" calls, in order

 private:
  tavro::Status fail(MutexLock&, const Error& e) {
    status = "error";
    err = e.text();
    return Fail(e);
  }
};

// RecordingTray records what the tray is told: each status line shown and
// each notice as "title: body".
class RecordingTray : public desktop::TrayController {
 public:
  // Show records each view, and the status line each time it changed.
  void Show(const desktop::TrayView& view) override {
    MutexLock l(mu);
    views.push_back(view);
    if (shown.empty() || shown.back() != view.status) shown.emplace_back(view.status);
  }
  desktop::TrayView Last() const {
    MutexLock l(mu);
    return views.empty() ? desktop::TrayView{} : views.back();
  }
  void Notify(std::string_view title, std::string_view body) override {
    MutexLock l(mu);
    notices.push_back(std::string(title) + ": " + std::string(body));
  }
  void Quit() override {}
  std::vector<std::string> Shown() const {
    MutexLock l(mu);
    return shown;
  }
  std::vector<std::string> Notices() const {
    MutexLock l(mu);
    return notices;
  }

  mutable Mutex mu;
  std::vector<std::string> shown, notices;
  std::vector<desktop::TrayView> views;
};

}  // namespace tavro::app
