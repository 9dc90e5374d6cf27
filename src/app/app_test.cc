// The application's start-up, page bindings, tray actions and shut-down,
// with the window, the tray and the engine scripted and the real store.
#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/fake_engine.h"
#include "profiles/testing/store_fixture.h"

namespace tavro::app {
namespace {

namespace fs = std::filesystem;

// FakeWindow runs a scenario as its loop's first work, then runs queued
// work until RequestQuit. Page calls answer through futures.
class FakeWindow : public desktop::WindowHost {
 public:
  std::function<void(FakeWindow&)> scenario;
  std::vector<std::string> bound;
  std::string html;
  int focused = 0;
  FakeEngine* log = nullptr;

  void Bind(std::string name, desktop::PageFunction fn) override {
    bound.push_back(name);
    fns_[name] = std::move(fn);
  }
  void SetHTML(std::string_view h) override { html = std::string(h); }
  void Run() override {
    scenario(*this);
    while (!quit_) runOne();
  }
  void Dispatch(std::function<void()> fn) override {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void Focus() override { ++focused; }
  void RequestQuit() override {
    quit_ = true;
    if (log) log->Log("quit window");
  }

  // Call makes a page call and runs queued work until it is answered.
  Result<std::string> Call(const std::string& name, const std::string& args = "[]") {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    fns_.at(name)(args, [done](Result<std::string> r) { done->set_value(std::move(r)); });
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) runOne(1);
    return fut.get();
  }
  // RunUntil runs queued work until `pred` holds.
  void RunUntil(const std::function<bool()>& pred) {
    while (!pred()) runOne(1);
  }

 private:
  void runOne(int wait_ms = 1000) {
    std::function<void()> fn;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return !queue_.empty(); })) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
  std::map<std::string, desktop::PageFunction> fns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

// ForwardingWindow is what the run owns and destroys; the test keeps the
// FakeWindow behind it to look at afterwards.
class ForwardingWindow : public desktop::WindowHost {
 public:
  explicit ForwardingWindow(FakeWindow* w) : w_(w) {}
  void Bind(std::string name, desktop::PageFunction fn) override { w_->Bind(std::move(name), std::move(fn)); }
  void SetHTML(std::string_view h) override { w_->SetHTML(h); }
  void Run() override { w_->Run(); }
  void Dispatch(std::function<void()> fn) override { w_->Dispatch(std::move(fn)); }
  void Focus() override { w_->Focus(); }
  void RequestQuit() override { w_->RequestQuit(); }

 private:
  FakeWindow* w_;
};

class FakeTray : public desktop::TrayController {
 public:
  explicit FakeTray(FakeEngine* log) : log_(log) {}
  // Show logs the status line when it changed (the tray starts disconnected).
  void Show(const desktop::TrayView& v) override {
    if (v.status == last_) return;
    last_ = std::string(v.status);
    log_->Log("tray " + last_);
  }
  void Notify(std::string_view title, std::string_view body) override {
    log_->Log("notice " + std::string(title) + ": " + std::string(body));
  }
  void Quit() override { log_->Log("tray quit"); }

 private:
  FakeEngine* log_;
  std::string last_ = "Отключено";
};

std::string Link(const std::string& server) {
  return "tavro://connect?server=" + server +
         "&skey=c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtLi4uLi4%3D"
         "&ckey=cHJpdmF0ZS1rZXktMzItYnl0ZXMtbG9uZy0uLi4uLi4%3D&addr=10.7.0.2/32";
}

class AppTest : public profiles::StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(profiles::StoreTest::SetUp());
    window_ = std::make_unique<FakeWindow>();
    window_->log = &engine_;
    parts_.engine = &engine_;
    parts_.store = store_.get();
    // The status watcher reads once at start; a test that wants it sooner
    // says so.
    parts_.status_interval = std::chrono::hours(1);
    parts_.new_window = [this](const desktop::WindowOptions& o) -> Result<std::unique_ptr<desktop::WindowHost>> {
      options_ = o;
      return std::unique_ptr<desktop::WindowHost>(std::make_unique<ForwardingWindow>(window_.get()));
    };
    parts_.start_tray = [this](desktop::TrayActions a) -> std::unique_ptr<desktop::TrayController> {
      actions_ = std::move(a);
      return std::make_unique<FakeTray>(&engine_);
    };
  }
  Status Run(std::vector<std::string> args, std::function<void(FakeWindow&)> scenario) {
    window_->scenario = std::move(scenario);
    return runApp(parts_, args);
  }

  FakeEngine engine_;
  std::unique_ptr<FakeWindow> window_;
  AppParts parts_;
  desktop::TrayActions actions_;
  desktop::WindowOptions options_;
};

TEST_F(AppTest, StartupImportsTheLinkBindsInOrderAndLoadsThePage) {
  std::vector<std::string> args = {"  " + Link("link.example") + " "};
  ASSERT_TRUE(Run(args, [&](FakeWindow& w) {
    // Before the page's first poll, the engine already holds the link.
    EXPECT_EQ(engine_.Bundle().Server, "link.example");
    auto status = nlohmann::json::parse(*w.Call("getStatus"));
    EXPECT_EQ(status["server"], "link.example");
    EXPECT_EQ(status["profiles"].size(), 1u);
    w.RequestQuit();
  }));
  EXPECT_EQ(window_->bound, std::vector<std::string>(std::begin(kPageFunctions), std::end(kPageFunctions)));
  EXPECT_TRUE(window_->html.starts_with("<!DOCTYPE html>"));
  EXPECT_FALSE(options_.automation);
  // Shut-down disconnects, then removes the icon.
  EXPECT_EQ(engine_.events, (std::vector<std::string>{"quit window", "disconnect", "tray quit"}));
}

TEST_F(AppTest, StartupWithAStoredProfileOrABadLink) {
  ASSERT_TRUE(store_->UpsertBundle(*clientcfg::ParseAuto(Link("stored.example"))));
  ASSERT_TRUE(Run({"tavro://connect?server=", "--automation"}, [&](FakeWindow& w) {
    EXPECT_EQ(engine_.Bundle().Server, "stored.example");
    EXPECT_EQ(store_->List().size(), 1u);
    w.RequestQuit();
  }));
  EXPECT_TRUE(options_.automation);
}

TEST_F(AppTest, WindowFailureIsReturnedAndNoTrayStarts) {
  bool tray_started = false;
  parts_.new_window = [](const desktop::WindowOptions&) -> Result<std::unique_ptr<desktop::WindowHost>> {
    return FailMsg("no display");
  };
  parts_.start_tray = [&](desktop::TrayActions) -> std::unique_ptr<desktop::TrayController> {
    tray_started = true;
    return nullptr;
  };
  auto r = runApp(parts_, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no display");
  EXPECT_FALSE(tray_started);
}

TEST_F(AppTest, TrayToggleDecidesByTheEnginesStatusAndQuitDisconnectsFirst) {
  ASSERT_TRUE(store_->UpsertBundle(*clientcfg::ParseAuto(Link("a.example"))));
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    auto connected = nlohmann::json::parse(*w.Call("connect"));
    EXPECT_EQ(connected["status"], "connected");
    // The server ended the session: the menu still says connected, but
    // the toggle connects again because the engine says "error".
    engine_.Set("error");
    actions_.onToggle();
    w.RunUntil([&] { return engine_.Connects() == 2; });
    actions_.onShow();
    w.RunUntil([&] { return w.focused == 1; });
    actions_.onQuit();
  }));
  EXPECT_EQ(engine_.events,
            (std::vector<std::string>{"connect", "tray Подключено", "connect", "disconnect", "tray Отключено",
                                      "quit window", "disconnect", "tray quit"}));
}

// A profile chosen in the tray's menu becomes the active one; while a tunnel
// is up the choice is refused with a desktop notice and changes nothing.
TEST_F(AppTest, TrayChoosesAProfileWhileDownAndAsksInTheWindowWhileUp) {
  auto a = store_->UpsertBundle(*clientcfg::ParseAuto(Link("a.example")));
  auto b = store_->UpsertBundle(*clientcfg::ParseAuto(Link("b.example")));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    actions_.onChoose(a->ID);
    w.RunUntil([&] { return store_->ActiveID() == a->ID; });
    EXPECT_EQ(engine_.Bundle().Server, "a.example");
    EXPECT_EQ(w.focused, 0);
    engine_.Set("connected");
    actions_.onChoose(b->ID);
    w.RunUntil([&] { return w.focused == 1; });
    EXPECT_EQ(store_->ActiveID(), a->ID);
    auto status = nlohmann::json::parse(*w.Call("getStatus"));
    EXPECT_EQ(status["askSwitch"], b->ID);
    engine_.Set("disconnected");
    w.RequestQuit();
  }));
}

// QuietHost is a host where the last run left nothing behind.
StartUpProbe QuietHost() {
  StartUpProbe p;
  p.rights = [] { return true; };
  p.journal = [] { return false; };
  p.live_holder = [] { return false; };
  p.replay = [] { return std::pair{std::vector<std::string>{}, std::string()}; };
  return p;
}

// A journal left by a crash is replayed at once, before the connect at
// start-up; the kill switch's block from before stays and the page shows
// it with the engine's "blocked", which the page's disconnect lifts.
TEST_F(AppTest, StartUpRepairComesFirstAndKeepsTheBlock) {
  ASSERT_TRUE(store_->UpsertBundle(*clientcfg::ParseAuto(Link("a.example"))));
  profiles::Settings on;
  on.connect_on_start = true;
  parts_.bindings.settings_file = root_ / "Tavro" / "settings.json";
  ASSERT_TRUE(profiles::SaveSettings(parts_.bindings.settings_file, on));
  parts_.is_admin = [] { return true; };
  engine_.leftover_block = true;
  parts_.start_probe = [this] {
    StartUpProbe p = QuietHost();
    p.journal = [] { return true; };
    p.replay = [this] {
      engine_.Log("replay");
      return std::pair{std::vector<std::string>{"removed the server route"}, std::string()};
    };
    return p;
  };
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    w.RunUntil([&] { return engine_.Connects() == 1; });
    w.RequestQuit();
  }));
  std::vector<std::string> first;
  for (const std::string& e : engine_.events) {
    if (e == "replay" || e == "adopt block" || e == "connect") first.push_back(e);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"replay", "adopt block", "connect"}));

  // Without the setting the block shows until the page's disconnect.
  ASSERT_TRUE(profiles::SaveSettings(parts_.bindings.settings_file, profiles::Settings{}));
  engine_.Set("disconnected");
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    w.RunUntil([&] { return nlohmann::json::parse(*w.Call("getStatus"))["status"] == "blocked"; });
    auto s = nlohmann::json::parse(*w.Call("getStatus"));
    EXPECT_EQ(s["startNotice"], std::string(kNetworkRestored) + "\n" + std::string(kLeftoverBlock));
    EXPECT_EQ(s["restartAdmin"], false);
    EXPECT_EQ(nlohmann::json::parse(*w.Call("disconnect"))["status"], "disconnected");
    w.RequestQuit();
  }));
}

// The restart button: the arguments of this start with the newest link,
// then the window quits; a refusal keeps it running.
TEST_F(AppTest, RestartAsAdminQuitsOnlyOnceTheNewCopyRuns) {
  parts_.is_admin = [] { return false; };
  parts_.start_probe = [] { return QuietHost(); };
  std::vector<std::vector<std::string>> restarts;
  tavro::Status answer = Fail(kRestartRefused);
  parts_.restart_elevated = [&](std::vector<std::string> args) {
    restarts.push_back(std::move(args));
    return answer;
  };
#ifdef _WIN32
  constexpr bool kOffered = true;
#else
  constexpr bool kOffered = false;
#endif
  ASSERT_TRUE(Run({"--autostart", Link("a.example")}, [&](FakeWindow& w) {
    w.RunUntil([&] { return nlohmann::json::parse(*w.Call("getStatus"))["startNotice"] != ""; });
    auto s = nlohmann::json::parse(*w.Call("restartAsAdmin"));
    if (!kOffered) {
      // Linux offers no restart.
      EXPECT_EQ(s["error"], "Перезапуск здесь не предусмотрен.");
      w.RequestQuit();
      return;
    }
    EXPECT_EQ(s["error"], "Перезапуск отменён: права администратора не получены.");
    EXPECT_EQ(s["startNotice"], kRightsNeeded);
    answer = {};
    s = nlohmann::json::parse(*w.Call("restartAsAdmin"));
    EXPECT_EQ(s["error"], "");
  }));
#ifdef _WIN32
  ASSERT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts[1], (std::vector<std::string>{"gui", Link("a.example")}));
  EXPECT_TRUE(std::ranges::count(engine_.events, "quit window") > 0);
#else
  EXPECT_TRUE(restarts.empty());
#endif
}

// "--autostart" opens into the tray; the setting "connect on start" dials
// the active profile once, and only with the rights the tunnel needs.
TEST_F(AppTest, AutostartStartsHiddenAndConnectOnStartDialsOnceWithRights) {
  ASSERT_TRUE(store_->UpsertBundle(*clientcfg::ParseAuto(Link("a.example"))));
  profiles::Settings on;
  on.connect_on_start = true;
  parts_.bindings.settings_file = root_ / "Tavro" / "settings.json";
  ASSERT_TRUE(profiles::SaveSettings(parts_.bindings.settings_file, on));
  for (bool admin : {true, false}) {
    SCOPED_TRACE(admin);
    const int before = engine_.Connects();
    parts_.is_admin = [admin] { return admin; };
    parts_.start_probe = [] { return QuietHost(); };
    ASSERT_TRUE(Run({"--autostart"}, [&](FakeWindow& w) {
      if (admin) w.RunUntil([&] { return engine_.Connects() == before + 1; });
      auto status = nlohmann::json::parse(*w.Call("getStatus"));
      if (!admin) {
        w.RunUntil([&] { return nlohmann::json::parse(*w.Call("getStatus"))["startNotice"] == kStartUpNeedsAdmin; });
      } else {
        EXPECT_EQ(status["status"], "connected");
      }
      w.RequestQuit();
    }));
    EXPECT_TRUE(options_.start_hidden);
    EXPECT_EQ(engine_.Connects(), before + (admin ? 1 : 0));
    EXPECT_EQ(window_->focused, 0);
  }
  // Without the setting, nothing dials and the window shows.
  ASSERT_TRUE(profiles::SaveSettings(parts_.bindings.settings_file, profiles::Settings{}));
  parts_.is_admin = [] { return true; };
  const int before = engine_.Connects();
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) { w.RequestQuit(); }));
  EXPECT_EQ(engine_.Connects(), before);
  EXPECT_FALSE(options_.start_hidden);
}

// A started-up link's profile is asked about on the page first: the tray's
// toggle shows the window instead of connecting.
TEST_F(AppTest, TrayToggleLeavesTheFirstConnectOfALinkToThePage) {
  ASSERT_TRUE(Run({Link("link.example")}, [&](FakeWindow& w) {
    auto status = nlohmann::json::parse(*w.Call("getStatus"));
    EXPECT_TRUE(status["profiles"][0]["confirm"].get<bool>());
    EXPECT_NE(status["notice"].get<std::string>().find("link.example"), std::string::npos);
    actions_.onToggle();
    w.RunUntil([&] { return w.focused == 1; });
    EXPECT_EQ(engine_.Connects(), 0);
    EXPECT_NE(nlohmann::json::parse(*w.Call("getStatus"))["notice"].get<std::string>().find("Подтвердите"),
              std::string::npos);
    w.RequestQuit();
  }));
}

// The status watcher relabels the tray when the session ends by itself and
// tells the user, without any page call or tray click.
TEST_F(AppTest, WatcherFollowsASessionThatEndedByItself) {
  parts_.status_interval = std::chrono::milliseconds(5);
  ASSERT_TRUE(store_->UpsertBundle(*clientcfg::ParseAuto(Link("a.example"))));
  auto logged = [&](const std::string& event) {
    std::lock_guard l(engine_.mu);
    return std::ranges::count(engine_.events, event) > 0;
  };
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    w.Call("connect");
    {
      std::lock_guard l(engine_.mu);
      engine_.status = "error";
      engine_.err = "server closed";
    }
    w.RunUntil([&] { return logged("tray Ошибка"); });
    w.RunUntil([&] {
      return logged("notice Tavro: соединение прервано: Сервер закрыл сессию. Попробуйте подключиться снова.");
    });
    w.RequestQuit();
  }));
}

TEST_F(AppTest, WrongArgumentsRejectTheCall) {
  ASSERT_TRUE(Run({}, [&](FakeWindow& w) {
    auto r = w.Call("connect", "[1]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "connect: wrong number of arguments: want 0, got 1");
    w.RequestQuit();
  }));
}

#ifndef _WIN32
// SIGTERM (log-out, shutdown, kill) reaches the application as a request to
// quit, once; without a watch the default action is back.
TEST(SessionEndTest, TerminationRequestCallsOnEndOnce) {
  std::promise<void> ended;
  int calls = 0;
  {
    auto watch = desktop::WatchSessionEnd([&] {
      if (++calls == 1) ended.set_value();
    });
    ASSERT_TRUE(watch) << watch.error().text();
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(raise(SIGHUP), 0);
    (*watch)->Done();
  }
  EXPECT_EQ(calls, 1);
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}
#endif

}  // namespace
}  // namespace tavro::app
