// The desktop application: start-up, the window with its page functions,
// the tray and the connection task, and the shut-down after the window's
// loop ends.
//
// Threads and ownership: the caller's thread becomes the window's UI thread
// and runs the loop, the page functions, the window hook and the tray's
// clicks. Connect and disconnect (from the page or the tray) run one at a
// time on the connection task, so the window stays responsive while a
// connect is in progress; their answers go back to the page through the
// UI thread. A status watcher thread hands the engine's status to the tray
// a few times a second; it reads the engine and queues onto the tray only.
// The run owns the engine, the store, the window, the tray, the connection
// task and the watcher until it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "app/bindings.h"
#include "app/start_notice.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "desktop/session_end.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "desktop/window_host.h"
#include "profiles/profile_store.h"

namespace tavro::app {

// RunWindowsGUIWithArgs runs the desktop application until the user quits
// from the tray. `logger` null means the process-wide logger; `args` are
// the arguments after the program name (or after "gui"); a tavro: link
// among them is imported. Only one runs per user: a later start hands its
// arguments to the running one and returns at once. "--automation" lets a WebDriver that started the
// program drive the window; "--autostart" (the start at log-in) keeps the
// window hidden until the tray shows it. Fails only when the window cannot
// be made.
Status RunWindowsGUIWithArgs(Logger* logger, std::span<const std::string> args);

// ConnectionTask runs posted jobs one at a time, in order, on a thread of
// its own.
class ConnectionTask {
 public:
  ConnectionTask();
  // The destructor stops the task as Stop does.
  ~ConnectionTask();
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;

  // Post queues a job; safe from any thread. Jobs posted after Stop are
  // dropped.
  void Post(std::function<void()> job);
  // Stop runs the jobs already queued, then ends the thread.
  void Stop();

 private:
  void loop();

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// AppParts are the pieces a run is made of; RunWindowsGUIWithArgs fills
// them with the real ones, tests with their own.
struct AppParts {
  Logger* log = nullptr;
  EngineControl* engine = nullptr;
  profiles::ProfileStore* store = nullptr;
  BindingsOptions bindings;
  std::function<Result<std::unique_ptr<desktop::WindowHost>>(const desktop::WindowOptions&)> new_window;
  std::function<std::unique_ptr<desktop::TrayController>(desktop::TrayActions)> start_tray;
  // status_interval is how often the status watcher hands the engine's
  // status to the tray.
  std::chrono::milliseconds status_interval{250};
  // instance receives later starts' arguments while the window runs; may
  // be null.
  desktop::InstanceListener* instance = nullptr;
  // watch_session_end, when set, is called once the window exists with the
  // action that quits it (WatchSessionEnd in the program; tests leave it).
  std::function<Result<std::unique_ptr<desktop::SessionEndWatch>>(std::function<void()>)> watch_session_end;
  // watch_disconnect_request, when set, is called likewise with the action
  // that disconnects and keeps the window (WatchDisconnectRequest: what
  // `tavro-client down` sends).
  std::function<Result<std::unique_ptr<desktop::SessionEndWatch>>(std::function<void()>)> watch_disconnect_request;
  // is_admin tells whether this process may set up the tunnel, for the
  // connect at start-up; null means the system's answer.
  std::function<bool()> is_admin;
  // start_probe, when set, gives what the start-up check asks of the host
  // (SystemStartUpProbe in the program); missing adopt_block and log are
  // filled in with the engine's and the run's. Null: no check.
  std::function<StartUpProbe()> start_probe;
  // restart_elevated, when set, starts the application again with
  // administrator rights and these arguments (RestartElevated on Windows);
  // it fails with kRestartRefused when the user said no.
  std::function<tavro::Status(std::vector<std::string> args)> restart_elevated;
};

// restartArgs are the arguments of an elevated restart: "gui", the
// arguments of this start without its link and without "--autostart" (the
// user is looking at the window), then `link`, the newest link handed to
// this run, if any.
std::vector<std::string> restartArgs(std::span<const std::string> args, const std::string& link);

// runApp performs start-up from giving the engine the active profile on,
// runs the window's loop and shuts down. The store must be loaded.
Status runApp(const AppParts& parts, std::span<const std::string> args);

}  // namespace tavro::app
