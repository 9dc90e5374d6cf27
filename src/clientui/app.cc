#include "clientui/app.h"

#include <algorithm>

#include "client/engine.h"
#include "clientcfg/bundle.h"
#include "clientui/assets.h"
#include "clientui/pending_uri.h"
#include "clientui/shell.h"

#ifndef TAVRO_CABINET_URL
#define TAVRO_CABINET_URL "https://tavro.example/cabinet"
#endif

namespace tavro::clientui {

ConnectionTask::ConnectionTask() : thread_([this] { loop(); }) {}

ConnectionTask::~ConnectionTask() { Stop(); }

void ConnectionTask::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ConnectionTask::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ConnectionTask::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {

// importPendingLink imports a tavro: link from the arguments and gives its
// profile to the engine; any failure ends the import silently.
void importPendingLink(const AppParts& parts, std::span<const std::string> args) {
  std::string link = PendingURIFromArgs(args);
  if (link.empty()) return;
  auto bundle = clientcfg::ParseAuto(link);
  if (!bundle) return;
  auto profile = parts.store->UpsertBundle(*bundle);
  if (!profile) return;
  (void)parts.engine->SetBundle(profile->Bundle);
}

// bindAll registers the page functions in their fixed order. Connect and
// disconnect answer from the connection task.
void bindAll(WindowHost& window, Bindings& bindings, ConnectionTask& task) {
  for (std::string_view name : kPageFunctions) {
    std::string n(name);
    if (IsConnectionCall(name)) {
      window.Bind(n, [&bindings, &task, n](std::string args, Reply reply) {
        task.Post([&bindings, n, args = std::move(args), reply = std::move(reply)] { reply(bindings.Call(n, args)); });
      });
    } else {
      window.Bind(n, [&bindings, n](std::string args, Reply reply) { reply(bindings.Call(n, args)); });
    }
  }
}

TrayActions trayActions(WindowHost& window, Bindings& bindings, EngineControl& engine, ConnectionTask& task) {
  TrayActions a;
  a.onShow = [&window] { window.Dispatch([&window] { window.Focus(); }); };
  // The toggle decides by the engine's status when it runs, after any
  // connect in progress has returned; a failed connect shows at the next
  // poll.
  a.onToggle = [&bindings, &engine, &task] {
    task.Post([&bindings, &engine] {
      std::string status = engine.Status().first;
      if (status == "connected" || status == "connecting") {
        bindings.doDisconnect();
      } else {
        (void)bindings.doConnect();
      }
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

Status runApp(const AppParts& parts, std::span<const std::string> args) {
  if (std::optional<Profile> active = parts.store->Active()) {
    if (auto bundle = active->ConnectBundle()) (void)parts.engine->SetBundle(*bundle);
  }
  importPendingLink(parts, args);

  WindowOptions options;
  options.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  auto window = parts.new_window(options);
  if (!window) return Fail(window.error());

  Bindings bindings(*parts.engine, *parts.store, parts.bindings);
  ConnectionTask task;
  bindAll(**window, bindings, task);
  std::unique_ptr<TrayController> tray =
      parts.start_tray ? parts.start_tray(trayActions(**window, bindings, *parts.engine, task)) : nullptr;
  bindings.SetTray(tray.get());
  (*window)->SetHTML(pageHTML());
  (*window)->Run();

  // No page call can start any more; finish what was queued, then take the
  // tunnel down for good.
  task.Stop();
  bindings.doDisconnect();
  bindings.SetTray(nullptr);
  if (tray) tray->Quit();
  return {};
}

Status RunWindowsGUIWithArgs(Logger* logger, std::span<const std::string> args) {
  Logger& log = logger != nullptr ? *logger : DefaultLogger();
  // The window lets go of the console once it exists (Windows), so that a
  // failing start still shows its error.
  (void)RegisterURIScheme();
  std::unique_ptr<ProfileStore> store = NewProfileStore();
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
  parts.new_window = NewWindowHost;
  parts.start_tray = startTray;
  return runApp(parts, args);
}

}  // namespace tavro::clientui
