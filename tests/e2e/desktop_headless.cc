// The desktop application without its window, for the end-to-end tests in
// network namespaces: the real profile store, engine, page functions,
// connection task and session-end watch, put together as the program does,
// with a stand-in window whose loop calls the page's functions the way the
// page does: "importText" with the credentials read from standard input,
// then "connect". Each answer is printed as one line on standard output
// ("<function>: <snapshot JSON>"). It then runs the loop, as the window
// does, until it is asked to quit (SIGTERM or SIGHUP), and prints "quit"
// once the tunnel is down and the host restored.
//
// Usage: desktop_headless < credentials
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "client/engine.h"
#include "client/tunnel_status.h"
#include "clientnet/journal.h"
#include "clientui/app.h"
#include "clientui/session_end.h"

namespace tavro::clientui {
namespace {

class HeadlessWindow final : public WindowHost {
 public:
  explicit HeadlessWindow(std::string credentials) : credentials_(std::move(credentials)) {}

  void Bind(std::string name, PageFunction fn) override { functions_[std::move(name)] = std::move(fn); }
  void SetHTML(std::string_view) override {}
  void Focus() override {}
  void RequestQuit() override { quit_ = true; }

  void Dispatch(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void Run() override {
    call("importText", nlohmann::json::array({credentials_}).dump());
    call("connect", "[]");
    runUntil([this] { return quit_; });
  }

 private:
  // call runs a page function on this (the UI) thread and keeps the loop
  // going until its answer arrives, from whichever thread gives it.
  void call(const std::string& name, const std::string& args) {
    std::optional<std::string> answer;
    functions_.at(name)(args, [this, &answer](Result<std::string> result) {
      Dispatch([&answer, result = std::move(result)] { answer = result ? *result : "error " + result.error().text(); });
    });
    runUntil([&answer] { return answer.has_value(); });
    std::printf("%s: %s\n", name.c_str(), answer->c_str());
    std::fflush(stdout);
  }

  template <class Done>
  void runUntil(Done done) {
    while (!done()) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::string credentials_;
  std::map<std::string, PageFunction> functions_;
  bool quit_ = false;  // UI thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
};

int Main() {
  std::string credentials((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Logger& log = DefaultLogger();
  log.SetPrefix("tavro-client: ");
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
  parts.new_window = [&credentials](const WindowOptions&) -> Result<std::unique_ptr<WindowHost>> {
    return std::make_unique<HeadlessWindow>(credentials);
  };
  parts.watch_session_end = WatchSessionEnd;
  parts.watch_disconnect_request = WatchDisconnectRequest;
  std::jthread status_file(
      [&engine](std::stop_token stop) { client::KeepTunnelStatus(engine, clientnet::DefaultStateDir(), stop); });
  if (auto st = runApp(parts, {}); !st) {
    log.Print(st.error().text());
    return 1;
  }
  std::puts("quit");
  return 0;
}

}  // namespace
}  // namespace tavro::clientui

int main() { return tavro::clientui::Main(); }
