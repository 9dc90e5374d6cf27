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
// With --kill-switch it first calls "setKillSwitch". With --switch-to FILE
// and --switch-when TRIGGER it imports FILE's credentials before the
// others (so that the connect is with the others) and, connected, waits
// for the file TRIGGER to appear (at most a minute), then calls
// "switchProfile" with FILE's profile, as the page does once the user
// confirmed.
//
// Usage: desktop_headless [--kill-switch] [--switch-to FILE --switch-when TRIGGER] < credentials
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/log.h"
#include "client/engine.h"
#include "client/tunnel_status.h"
#include "desktop/session_end.h"
#include "hoststate/journal.h"

namespace tavro::app {
namespace {

class HeadlessWindow final : public desktop::WindowHost {
 public:
  struct Script {
    bool kill_switch = false;
    std::string switch_to;  // credentials of the profile switched to; "" for no switch
    std::filesystem::path switch_when;
  };
  HeadlessWindow(std::string credentials, Script script)
      : credentials_(std::move(credentials)), script_(std::move(script)) {}

  void Bind(std::string name, desktop::PageFunction fn) override { functions_[std::move(name)] = std::move(fn); }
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
    if (script_.kill_switch) call("setKillSwitch", R"(["true"])");
    std::string other;
    if (!script_.switch_to.empty()) {
      auto answer = nlohmann::json::parse(call("importText", nlohmann::json::array({script_.switch_to}).dump()),
                                          nullptr, /*allow_exceptions=*/false);
      if (answer.is_object() && answer["activeId"].is_string()) other = answer["activeId"].get<std::string>();
    }
    call("importText", nlohmann::json::array({credentials_}).dump());
    call("connect", "[]");
    if (!other.empty() && waitForFile(script_.switch_when)) {
      call("switchProfile", nlohmann::json::array({other}).dump());
    }
    runUntil([this] { return quit_; });
  }

 private:
  // call runs a page function on this (the UI) thread and keeps the loop
  // going until its answer arrives, from whichever thread gives it.
  std::string call(const std::string& name, const std::string& args) {
    std::optional<std::string> answer;
    functions_.at(name)(args, [this, &answer](Result<std::string> result) {
      Dispatch([&answer, result = std::move(result)] { answer = result ? *result : "error " + result.error().text(); });
    });
    runUntil([&answer] { return answer.has_value(); });
    std::printf("%s: %s\n", name.c_str(), answer->c_str());
    std::fflush(stdout);
    return *answer;
  }

  // waitForFile runs the loop until `path` exists, for at most a minute.
  bool waitForFile(const std::filesystem::path& path) {
    // Shared with the jobs the watch queues, which may outlive this call.
    struct Wait {
      bool seen = false, done = false;
    };
    auto wait = std::make_shared<Wait>();
    std::jthread watch([this, path, wait](std::stop_token stop) {
      for (int i = 0; i < 600 && !stop.stop_requested(); ++i) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
          Dispatch([wait] { wait->seen = wait->done = true; });
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      Dispatch([wait] { wait->done = true; });
    });
    runUntil([&] { return wait->done || quit_; });
    return wait->seen;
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
  const Script script_;
  std::map<std::string, desktop::PageFunction> functions_;
  bool quit_ = false;  // UI thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
};

int Main(int argc, char** argv) {
  HeadlessWindow::Script script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--kill-switch") {
      script.kill_switch = true;
    } else if (arg == "--switch-to" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      script.switch_to.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg == "--switch-when" && i + 1 < argc) {
      script.switch_when = argv[++i];
    } else {
      std::fprintf(stderr, "usage: desktop_headless [--kill-switch] [--switch-to FILE --switch-when TRIGGER]\n");
      return 2;
    }
  }
  std::string credentials((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Logger& log = DefaultLogger();
  log.SetPrefix("tavro-client: ");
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
  parts.new_window = [&credentials, &script](
                         const desktop::WindowOptions&) -> Result<std::unique_ptr<desktop::WindowHost>> {
    return std::make_unique<HeadlessWindow>(credentials, script);
  };
  parts.watch_session_end = desktop::WatchSessionEnd;
  parts.watch_disconnect_request = desktop::WatchDisconnectRequest;
  std::jthread status_file(
      [&engine](std::stop_token stop) { client::KeepTunnelStatus(engine, hoststate::DefaultStateDir(), stop); });
  if (auto st = runApp(parts, {}); !st) {
    log.Print(st.error().text());
    return 1;
  }
  std::puts("quit");
  return 0;
}

}  // namespace
}  // namespace tavro::app

int main(int argc, char** argv) { return tavro::app::Main(argc, argv); }
