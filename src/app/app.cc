#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "app/pending_uri.h"
#include "app/start_notice.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "client/engine.h"
#include "client/tunnel_status.h"
#include "clientcfg/bundle.h"
#include "desktop/assets.h"
#include "desktop/autostart.h"
#include "desktop/shell.h"
#include "desktop/single_instance.h"
#include "hoststate/journal.h"
#ifdef _WIN32
#include "app/restart_win.h"
#endif

#ifndef TAVRO_CABINET_URL
#define TAVRO_CABINET_URL "https://tavro.example/cabinet"
#endif

namespace tavro::app {

ConnectionTask::ConnectionTask() : thread_([this] { loop(); }) {}

ConnectionTask::~ConnectionTask() { Stop(); }

void ConnectionTask::Post(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ConnectionTask::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ConnectionTask::loop() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {

// importPendingLink imports a tavro: link from the arguments and gives its
// profile to the engine; the page's notice tells how it went. The link is
// kept in `last`, for a restart to hand over.
void importPendingLink(Bindings& bindings, std::span<const std::string> args, std::string& last) {
  std::string link = PendingURIFromArgs(args);
  if (link.empty()) return;
  (void)bindings.ImportLink(link);
  last = std::move(link);
}

bool HasArg(std::span<const std::string> args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// bindAll registers the page functions in their fixed order. Connect and
// disconnect answer from the connection task.
void bindAll(desktop::WindowHost& window, Bindings& bindings, ConnectionTask& task) {
  for (std::string_view name : kPageFunctions) {
    std::string n(name);
    if (IsConnectionCall(name)) {
      window.Bind(n, [&bindings, &task, n](std::string args, desktop::Reply reply) {
        task.Post([&bindings, n, args = std::move(args), reply = std::move(reply)] { reply(bindings.Call(n, args)); });
      });
    } else {
      window.Bind(n, [&bindings, n](std::string args, desktop::Reply reply) { reply(bindings.Call(n, args)); });
    }
  }
}

desktop::TrayActions trayActions(desktop::WindowHost& window, Bindings& bindings, EngineControl& engine,
                                 ConnectionTask& task) {
  desktop::TrayActions a;
  a.onShow = [&window] { window.Dispatch([&window] { window.Focus(); }); };
  // The toggle decides by the engine's status when it runs, after any
  // connect in progress has returned; a failed connect shows at the next
  // poll.
  // A first connect with a profile that came by a link is the page's to
  // ask about: the toggle shows the window instead.
  a.onToggle = [&window, &bindings, &engine, &task] {
    task.Post([&window, &bindings, &engine] {
      std::string status = engine.Status().first;
      // "blocked": disconnecting is what lifts the kill switch's block.
      if (status == "connected" || status == "connecting" || status == "reconnecting" || status == "blocked") {
        bindings.doDisconnect();
      } else if (bindings.needsConfirm()) {
        bindings.askInWindow();
        window.Dispatch([&window] { window.Focus(); });
      } else {
        (void)bindings.doConnect();
      }
    });
  };
  // A profile chosen in the menu is chosen as on the page, on the UI thread.
  // While a tunnel is up the page asks before switching: the window shows.
  a.onChoose = [&window, &bindings](std::string id) {
    window.Dispatch([&window, &bindings, id = std::move(id)] {
      if (bindings.chooseFromTray(id)) window.Focus();
    });
  };
  a.onQuit = [&window, &bindings, &task] {
    task.Post([&window, &bindings] {
      bindings.doDisconnect();
      window.Dispatch([&window] { window.RequestQuit(); });
    });
  };
  return a;
}

}  // namespace

std::vector<std::string> restartArgs(std::span<const std::string> args, const std::string& link) {
  std::vector<std::string> out{"gui"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0 && args[i] == "gui") continue;
    if (args[i] == desktop::kAutostartArg || !PendingURIFromArgs(args.subspan(i, 1)).empty()) continue;
    out.push_back(args[i]);
  }
  if (!link.empty()) out.push_back(link);
  return out;
}

Status runApp(const AppParts& parts, std::span<const std::string> args) {
  if (std::optional<profiles::Profile> active = parts.store->Active()) {
    if (auto bundle = active->ConnectBundle()) (void)parts.engine->SetBundle(*bundle);
  }
  // The newest link handed to this run and the window, for the restart;
  // both belong to the UI thread.
  std::string last_link;
  desktop::WindowHost* restarting_window = nullptr;
  BindingsOptions bindings_options = parts.bindings;
  if (parts.restart_elevated) {
    bindings_options.restart_elevated = [&parts, args, &last_link, &restarting_window]() -> Status {
      if (auto ok = parts.restart_elevated(restartArgs(args, last_link)); !ok) return ok;
      // The elevated copy runs: this one ends as the tray's quit ends it.
      if (restarting_window != nullptr) restarting_window->RequestQuit();
      return {};
    };
  }
  Bindings bindings(*parts.engine, *parts.store, std::move(bindings_options));
  importPendingLink(bindings, args, last_link);

  desktop::WindowOptions options;
  options.automation = HasArg(args, "--automation");
  options.start_hidden = HasArg(args, desktop::kAutostartArg);
  auto window = parts.new_window(options);
  if (!window) return Fail(window.error());

  restarting_window = window->get();
  ConnectionTask task;
  bindAll(**window, bindings, task);
  std::unique_ptr<desktop::TrayController> tray =
      parts.start_tray ? parts.start_tray(trayActions(**window, bindings, *parts.engine, task)) : nullptr;
  bindings.SetTray(tray.get());
  // The status watcher: the tray follows the engine's status whoever
  // changed it, a session that ended by itself included. The first look is
  // taken here, so that the tray starts from the status the window opens
  // with, not from whatever the engine says when the thread gets to run.
  bindings.observeStatus();
  std::jthread watcher([&bindings, interval = parts.status_interval](std::stop_token stop) {
    while (!WaitForStopUntil(stop, std::chrono::steady_clock::now() + interval)) bindings.observeStatus();
  });
  // A later start hands its arguments over: its link is imported and the
  // window comes to the front, on the UI thread like every page call.
  if (parts.instance != nullptr) {
    desktop::WindowHost* w = window->get();
    parts.instance->Serve([w, &bindings, &last_link](std::vector<std::string> later) {
      w->Dispatch([w, &bindings, &last_link, later = std::move(later)] {
        importPendingLink(bindings, later, last_link);
        // A second start at log-in leaves the running window as it is.
        if (!HasArg(later, desktop::kAutostartArg)) w->Focus();
      });
    });
  }
  // Log-off, shutdown or a termination request quits the way the tray's
  // quit does, so that the tunnel is taken down and the host restored.
  std::unique_ptr<desktop::SessionEndWatch> session_end;
  if (parts.watch_session_end) {
    desktop::WindowHost* host = window->get();
    auto watch = parts.watch_session_end([host] { host->Dispatch([host] { host->RequestQuit(); }); });
    if (watch) {
      session_end = std::move(*watch);
    } else if (parts.log != nullptr) {
      parts.log->Printf("session end: {}", watch.error().text());
    }
  }
  // `tavro-client down` asks for a disconnect as the page's button does;
  // the window stays.
  std::unique_ptr<desktop::SessionEndWatch> disconnect_request;
  if (parts.watch_disconnect_request) {
    desktop::WindowHost* host = window->get();
    auto watch = parts.watch_disconnect_request([host, &bindings] {
      host->Dispatch([&bindings] { (void)bindings.Disconnect(); });
    });
    if (watch) {
      disconnect_request = std::move(*watch);
    } else if (parts.log != nullptr) {
      parts.log->Printf("disconnect request: {}", watch.error().text());
    }
  }
  // The start-up check (rights, a journal a crash left) comes first on
  // the connection task, so that a connect never races its repair; its
  // notice shows from the next poll on.
  std::function<bool()> is_admin = parts.is_admin ? parts.is_admin : [] { return hoststate::IsAdministrator(); };
  if (parts.start_probe) {
    StartUpProbe probe = parts.start_probe();
    if (parts.is_admin) probe.rights = parts.is_admin;
    if (!probe.adopt_block) probe.adopt_block = [engine = parts.engine] { return engine->AdoptBlock(); };
    if (!probe.log && parts.log != nullptr) {
      probe.log = [log = parts.log](std::string_view line) { log->Printf("start-up: {}", line); };
    }
    task.Post([&bindings, probe = std::move(probe), on_start = bindings.connectOnStart()] {
      bindings.SetStartUp(CheckAtStart(probe, on_start));
    });
  }
  // The setting "connect on start": one connect once the window runs, on
  // the connection task like the page's.
  if (bindings.connectOnStart()) {
    task.Post([&bindings, is_admin] { (void)bindings.startUpConnect(is_admin()); });
  }
  (*window)->SetHTML(desktop::pageHTML());
  (*window)->Run();

  // No page call can start any more; finish what was queued, then take the
  // tunnel down for good.
  if (parts.instance != nullptr) parts.instance->Stop();
  task.Stop();
  bindings.doDisconnect();
  // Kept until the tunnel is down, so that a late request from `down` is
  // not taken with the signal's default action (the end of the process).
  disconnect_request.reset();
  watcher.request_stop();
  watcher.join();
  if (session_end) session_end->Done();
  bindings.SetTray(nullptr);
  if (tray) tray->Quit();
  return {};
}

Status RunWindowsGUIWithArgs(Logger* logger, std::span<const std::string> args) {
  Logger& log = logger != nullptr ? *logger : DefaultLogger();
  // Before anything else: a later start hands its arguments to the running
  // instance and ends, having read, written and registered nothing.
  auto claim = desktop::ClaimInstance(args);
  if (!claim) return Fail(claim.error());
  if (*claim == nullptr) return {};
  // The window lets go of the console once it exists (Windows), so that a
  // failing start still shows its error.
  (void)desktop::RegisterURIScheme();
  // The process-wide logger's lines also go to the window's log and its
  // file, from here until the engine is gone (the guard is destroyed after
  // it, before the book).
  std::optional<LogBook> book;
  struct SinkGuard {
    Logger* restore = nullptr;
    ~SinkGuard() {
      if (restore != nullptr) restore->SetSink(StderrSink);
    }
    static void StderrSink(std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  } sink_guard;
  if (logger == nullptr) {
    book.emplace(profiles::DefaultProfileDir() / std::string(kLogFileName));
    log.SetSink([&book](std::string_view line) {
      SinkGuard::StderrSink(line);
      book->Add(line);
    });
    sink_guard.restore = &log;
  }
  std::unique_ptr<profiles::ProfileStore> store = profiles::NewProfileStore();
  if (auto ok = store->Load(); !ok) log.Printf("profile store: {}", ok.error().text());
  client::EngineOptions engine_options;
  engine_options.log = &log;
  client::Engine engine(engine_options);
  std::unique_ptr<EngineControl> control = ControlEngine(engine);

  AppParts parts;
  parts.log = &log;
  parts.engine = control.get();
  parts.store = store.get();
  parts.bindings.cabinet_url = TAVRO_CABINET_URL;
  parts.bindings.settings_file = profiles::DefaultProfileDir() / std::string(profiles::kSettingsFileName);
  parts.bindings.log_book = book ? &*book : nullptr;
  parts.new_window = desktop::NewWindowHost;
  parts.start_tray = desktop::startTray;
  parts.instance = claim->get();
  parts.watch_session_end = desktop::WatchSessionEnd;
  parts.watch_disconnect_request = desktop::WatchDisconnectRequest;
  parts.start_probe = [] { return SystemStartUpProbe(nullptr, nullptr); };
#ifdef _WIN32
  parts.restart_elevated = RestartElevated;
#endif
  // The window's tunnel keeps the same status file as `up`'s, so that
  // `tavro-client status` reports it too.
  std::jthread status_file(
      [&engine](std::stop_token stop) { client::KeepTunnelStatus(engine, hoststate::DefaultStateDir(), stop); });
  return runApp(parts, args);
}

}  // namespace tavro::app
