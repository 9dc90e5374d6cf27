// The Windows window over the stand-in WebView2 runtime (webview2_standin_win.cc),
// under Wine: the creation sequence and the browser's settings, the
// document-start script installed before the page is loaded, the page
// functions' round trips (an answer given later from another thread among
// them), calls the window rejects, the view kept on our page (navigations,
// new windows and messages of other documents), a missing runtime or
// loader, the window hook, and a later start's hand-over of its link.
#include "desktop/window_win.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clienttun/wintun_dll.h"
#include "desktop/single_instance_win.h"
#include "desktop/webview2_loader.h"

#ifndef TAVRO_WEBVIEW2_STANDIN_DLL
#error "TAVRO_WEBVIEW2_STANDIN_DLL names the stand-in runtime"
#endif

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using ResetFn = void (*)(HRESULT, HRESULT);
using TextFn = const char* (*)(const char*);
using PageMessageFn = void (*)(const char*);
using ForeignMessageFn = void (*)(const char*, const char*);
using NavigateFn = void (*)(const char*, int);
using NewWindowFn = void (*)(const char*);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class WinWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine makes real windows only with an X display.
    if (_wgetenv(L"DISPLAY") == nullptr || *_wgetenv(L"DISPLAY") == L'\0') {
      GTEST_SKIP() << "no display: run the Windows tests under xvfb-run";
    }
    dir_ = fs::temp_directory_path() /
           ("tavro-wv2-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ifstream in(TAVRO_WEBVIEW2_STANDIN_DLL, std::ios::binary);
    standin_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(standin_.empty()) << "cannot read " << TAVRO_WEBVIEW2_STANDIN_DLL;
    source_.loader = {reinterpret_cast<const unsigned char*>(standin_.data()), standin_.size()};
    sha_ = clienttun::SHA256Hex({reinterpret_cast<const uint8_t*>(standin_.data()), standin_.size()});
    source_.loader_sha256 = sha_;
    source_.loader_folder = dir_;
    source_.showError = [this](std::string_view text) { shown_.emplace_back(text); };
    // The stand-in as the window will load it: the built-in loader,
    // written into the folder.
    auto path = ensureWebView2Loader(source_.loader, sha_, dir_);
    ASSERT_TRUE(path) << path.error().text();
    module_ = LoadLibraryW(path->wstring().c_str());
    ASSERT_NE(module_, nullptr);
    reset_ = reinterpret_cast<ResetFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinReset")));
    text_ = reinterpret_cast<TextFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinText")));
    page_ = reinterpret_cast<PageMessageFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinPageMessage")));
    foreign_ = reinterpret_cast<ForeignMessageFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinForeignMessage")));
    navigate_ = reinterpret_cast<NavigateFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinNavigate")));
    new_window_ =
        reinterpret_cast<NewWindowFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "StandinNewWindow")));
    ASSERT_TRUE(reset_ && text_ && page_ && foreign_ && navigate_ && new_window_);
    reset_(S_OK, S_OK);
  }
  void TearDown() override {
    // The stand-in stays loaded (the window keeps its own reference).
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::vector<std::string> Calls() { return Lines(text_("calls")); }
  std::vector<std::string> Replies() { return Lines(text_("replies")); }

  std::unique_ptr<WindowHost> Open(WindowOptions options = {}) {
    auto window = newWebView2Window(options, source_);
    EXPECT_TRUE(window) << window.error().text() << " (" << window.error().Cause().text() << ")";
    return window ? std::move(*window) : nullptr;
  }

  // RunUntil runs the window's loop until `done` holds, checked every
  // 20 ms on the UI thread, or 20 s have passed; then quits the window.
  void RunUntil(WindowHost& window, std::function<bool()> done) {
    static WindowHost* running;
    static std::function<bool()> until;
    static int ticks;
    running = &window;
    until = std::move(done);
    ticks = 0;
    UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR id, DWORD) {
      if (until() || ++ticks > 1000) {
        KillTimer(nullptr, id);
        running->RequestQuit();
      }
    });
    window.Run();
    KillTimer(nullptr, timer);
    EXPECT_LE(ticks, 1000) << "timed out";
  }

  fs::path dir_;
  std::string standin_;
  std::string sha_;
  WebView2Source source_;
  std::vector<std::string> shown_;
  HMODULE module_ = nullptr;
  ResetFn reset_ = nullptr;
  TextFn text_ = nullptr;
  PageMessageFn page_ = nullptr;
  ForeignMessageFn foreign_ = nullptr;
  NavigateFn navigate_ = nullptr;
  NewWindowFn new_window_ = nullptr;
};

TEST_F(WinWindowTest, CreatesTheBrowserWithItsSettingsAndLoadsThePageAfterTheScript) {
  auto window = Open();
  ASSERT_NE(window, nullptr);
  window->Bind("getStatus", [](std::string, Reply reply) { reply(std::string("{}")); });
  window->Bind("connect", [](std::string, Reply reply) { reply(std::string("{}")); });
  window->SetHTML("<html><body>page</body></html>");
  // The window, not yet shown: its title, and no resizing or maximising.
  HWND h = FindWindowW(kWindowClassName, nullptr);
  ASSERT_NE(h, nullptr);
  wchar_t title[64];
  GetWindowTextW(h, title, 64);
  EXPECT_STREQ(title, L"Tavro by KALVE");
  EXPECT_FALSE(IsWindowVisible(h));
  EXPECT_EQ(GetWindowLongPtrW(h, GWL_STYLE) & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  // The whole window lies in the work area of its monitor, its page
  // 420x740 where that fits and shrunk where it does not.
  RECT outer{}, client{};
  GetWindowRect(h, &outer);
  GetClientRect(h, &client);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &mi));
  const RECT work = mi.rcWork;
  EXPECT_TRUE(outer.left >= work.left && outer.top >= work.top && outer.right <= work.right &&
              outer.bottom <= work.bottom)
      << outer.left << "," << outer.top << "," << outer.right << "," << outer.bottom << " in " << work.left << ","
      << work.top << "," << work.right << "," << work.bottom;
  EXPECT_LE(client.bottom, 740);
  if (work.bottom - work.top >= 740 + (outer.bottom - outer.top) - client.bottom) {
    EXPECT_EQ(client.bottom, 740);
  }
  RunUntil(*window, [&] { return !std::string(text_("html")).empty(); });

  // The browser's data folder is named like the program, under roaming
  // application data.
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::string data = (fs::path(_wgetenv(L"APPDATA")) / fs::path(exe).filename()).string();
  std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 14u) << text_("calls");
  EXPECT_EQ(calls[0], "CreateCoreWebView2EnvironmentWithOptions browser=(null) data=" + data + " options=none");
  EXPECT_EQ(calls[1], "CreateCoreWebView2Controller parent=window");
  std::vector<std::string> expected_start = {
      "get_Settings",
      "settings AreDevToolsEnabled 0",
      "settings AreDefaultContextMenusEnabled 0",
      "settings IsStatusBarEnabled 0",
      "settings IsZoomControlEnabled 0",
      "add_WebMessageReceived",
      "add_NavigationStarting",
      "add_FrameNavigationStarting",
      "add_NewWindowRequested",
      "put_Bounds 420x740",
      "put_IsVisible 1",
  };
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.begin() + 13), expected_start);
  // The page is loaded only once the script is in place.
  auto at = [&](std::string_view call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("AddScriptToExecuteOnDocumentCreated"), at("AddScriptToExecuteOnDocumentCreated done"));
  EXPECT_LT(at("AddScriptToExecuteOnDocumentCreated done"), at("NavigateToString"));
  EXPECT_LT(at("NavigateToString"), static_cast<long>(calls.size()));
  // The window's own navigation to its page goes ahead.
  EXPECT_EQ(at("NavigationStarting data:text/html;charset=utf-8;base64 allowed"), at("NavigateToString") + 1);
  EXPECT_EQ(std::string(text_("html")), "<html><body>page</body></html>");
  std::string script = text_("script");
  EXPECT_THAT(script, HasSubstr(R"(window.__tavroNames = ["getStatus","connect"];)"));
  EXPECT_THAT(script, HasSubstr("view.postMessage({ id: id, name: name, args: args })"));
  window.reset();
  EXPECT_EQ(Calls().back(), "Close");
  EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), nullptr);
  EXPECT_TRUE(shown_.empty());
}

TEST_F(WinWindowTest, AnswersEveryCallAndRejectsWhatItCannotRun) {
  auto window = Open();
  ASSERT_NE(window, nullptr);
  std::vector<std::string> args_seen;
  std::thread later;
  window->Bind("echo", [&](std::string args, Reply reply) {
    args_seen.push_back(args);
    reply(args);
  });
  window->Bind("fails", [](std::string, Reply reply) { reply(FailMsg("Уже подключено.")); });
  // Answered later from another thread, as a connect is.
  window->Bind("connect", [&](std::string, Reply reply) {
    later = std::thread([reply = std::move(reply)] {
      Sleep(200);
      reply(std::string(R"({"status":"connected"})"));
    });
  });
  window->SetHTML("<html></html>");
  // The page's calls, once it is loaded.
  window->Dispatch([&] {
    page_(R"({"id":1,"name":"connect","args":[]})");
    page_(R"({"id":2,"name":"echo","args":["текст",2]})");
    page_(R"({"id":3,"name":"fails","args":[]})");
    page_(R"({"id":4,"name":"nosuch","args":[]})");
    page_(R"({"id":5,"name":"echo","args":"not a list"})");
    page_(R"({"name":"echo","args":[]})");  // no id: nothing to answer
    page_(R"(not json)");
  });
  RunUntil(*window, [&] { return Replies().size() >= 5; });
  if (later.joinable()) later.join();

  std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 5u) << text_("replies");
  EXPECT_EQ(replies[0], R"({"id":2,"result":["текст",2]})");
  EXPECT_EQ(replies[1], R"({"id":3,"error":"Уже подключено."})");
  EXPECT_EQ(replies[2], R"({"id":4,"error":"bridge: unknown function nosuch"})");
  EXPECT_EQ(replies[3], R"({"id":5,"error":"bridge: malformed call"})");
  EXPECT_EQ(replies[4], R"({"id":1,"result":{"status":"connected"}})");
  EXPECT_EQ(args_seen, std::vector<std::string>{R"(["текст",2])"});
}

// Whatever the page (or a page it reaches) tries, the view stays on our
// page: navigations are cancelled, frames too, a new window is never made
// (http and https links go to the browser), and only our page's messages
// reach the page functions.
TEST_F(WinWindowTest, KeepsTheViewOnItsPage) {
  std::vector<std::string> opened;
  source_.openInBrowser = [&](std::string_view url) {
    opened.emplace_back(url);
    return Status{};
  };
  auto window = Open();
  ASSERT_NE(window, nullptr);
  std::vector<std::string> called;
  window->Bind("echo", [&](std::string args, Reply reply) {
    called.push_back(args);
    reply(args);
  });
  window->SetHTML("<html>ours</html>");
  window->Dispatch([&] {
    navigate_("https://evil.example/", 0);
    navigate_("data:text/html,<script>evil()</script>", 0);  // not the window's own
    navigate_("about:blank", 0);
    navigate_("file:///C:/windows/win.ini", 0);
    navigate_("https://evil.example/frame", 1);
    new_window_("https://example.com/cabinet");
    new_window_("HTTP://example.com/a");
    new_window_("file:///C:/windows/win.ini");
    new_window_("javascript:alert(1)");
    new_window_("httpx://example.com/");
    foreign_("https://evil.example/", R"({"id":7,"name":"echo","args":["foreign"]})");
    foreign_("", R"({"id":8,"name":"echo","args":["no source"]})");
    page_(R"({"id":9,"name":"echo","args":["ours"]})");
  });
  RunUntil(*window, [&] { return !Replies().empty(); });

  std::vector<std::string> calls = Calls();
  auto has = [&](const std::string& line) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), line), calls.end()) << line << "\n" << text_("calls");
  };
  has("NavigationStarting data:text/html;charset=utf-8;base64 allowed");
  has("NavigationStarting https://evil.example/ cancelled");
  has("NavigationStarting data:text/html cancelled");
  has("NavigationStarting about:blank cancelled");
  has("NavigationStarting file:///C:/windows/win.ini cancelled");
  has("FrameNavigationStarting https://evil.example/frame cancelled");
  for (const char* uri : {"https://example.com/cabinet", "HTTP://example.com/a", "file:///C:/windows/win.ini",
                          "javascript:alert(1)", "httpx://example.com/"}) {
    has(std::string("NewWindowRequested ") + uri + " handled=1");
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/cabinet", "HTTP://example.com/a"}));
  EXPECT_EQ(Replies(), std::vector<std::string>{R"({"id":9,"result":["ours"]})"});
  EXPECT_EQ(called, std::vector<std::string>{R"(["ours"])"});
  EXPECT_EQ(std::string(text_("html")), "<html>ours</html>");
}

TEST(WindowPageTest, DecidesOverAddresses) {
  struct Case {
    std::wstring_view uri;
    bool navigation_own;    // allowed as the window's own navigation
    bool navigation_other;  // allowed otherwise
    bool message;           // a message from there is answered
    bool browser;           // a new window for it opens in the browser
  };
  const Case cases[] = {
      {L"data:text/html;charset=utf-8;base64,PGh0bWw+", true, false, true, false},
      {L"DATA:text/html,x", true, false, true, false},
      {L"about:blank", true, false, true, false},
      {L"about:blank#x", false, false, false, false},
      {L"data:image/svg+xml,<svg/>", false, false, false, false},
      {L"https://example.com/", false, false, false, true},
      {L"HTTPS://example.com/", false, false, false, true},
      {L"http://example.com/", false, false, false, true},
      {L"https:example.com", false, false, false, false},
      {L"file:///C:/x", false, false, false, false},
      {L"javascript:alert(1)", false, false, false, false},
      {L"tavro://connect", false, false, false, false},
      {L"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uri.begin(), c.uri.end()));
    EXPECT_EQ(pageNavigationAllowed(c.uri, true), c.navigation_own);
    EXPECT_EQ(pageNavigationAllowed(c.uri, false), c.navigation_other);
    EXPECT_EQ(messageFromPage(c.uri), c.message);
    EXPECT_EQ(opensInBrowser(c.uri), c.browser);
  }
}

TEST_F(WinWindowTest, AMissingRuntimeOrLoaderIsTheUsersMessage) {
  reset_(static_cast<HRESULT>(0x80070002), S_OK);  // the loader finds no runtime
  auto window = newWebView2Window(WindowOptions{}, source_);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text(), kNoWindowText);
  EXPECT_THAT(window.error().Cause().text(), HasSubstr("0x80070002"));
  EXPECT_EQ(shown_, std::vector<std::string>{std::string(kNoWindowText)});
  EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), nullptr);

  // The runtime fails to make the browser.
  shown_.clear();
  reset_(S_OK, static_cast<HRESULT>(0x80004005));
  window = newWebView2Window(WindowOptions{}, source_);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text(), kNoWindowText);
  EXPECT_EQ(shown_.size(), 1u);

  // No loader at all: nothing built in and none in the folder.
  shown_.clear();
  WebView2Source none = source_;
  none.loader = {};
  none.loader_folder = dir_ / "empty";
  fs::create_directories(none.loader_folder);
  window = newWebView2Window(WindowOptions{}, none);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text(), kNoWindowText);
  EXPECT_THAT(window.error().Cause().text(), HasSubstr("no WebView2Loader.dll in"));
  EXPECT_EQ(shown_.size(), 1u);
}

// The program's own start: no loader beside it, so the user is told in a
// message box, which stays up until answered.
TEST_F(WinWindowTest, TheProgramsStartShowsWhyItCannotOpen) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (fs::exists(fs::path(exe).parent_path() / "WebView2Loader.dll")) GTEST_SKIP() << "a loader is installed here";
  std::wstring text;
  std::thread user([&] {
    HWND box = nullptr;
    for (int i = 0; i < 800 && box == nullptr; ++i) {
      box = FindWindowW(L"#32770", L"Tavro by KALVE");
      if (box == nullptr) Sleep(25);
    }
    if (box == nullptr) return;
    wchar_t buf[256] = {};
    GetDlgItemTextW(box, 0xFFFF, buf, 255);  // the message box's text
    text = buf;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  auto window = NewWindowHost(WindowOptions{});
  user.join();
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().text(), kNoWindowText);
  std::wstring expected(kNoWindowText.size(), L'\0');
  expected.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, kNoWindowText.data(),
                                                          static_cast<int>(kNoWindowText.size()), expected.data(),
                                                          static_cast<int>(expected.size()))));
  EXPECT_TRUE(text == expected) << "message box text: " << text.size() << " characters";
  EXPECT_EQ(FindWindowW(kWindowClassName, nullptr), nullptr);
}

TEST_F(WinWindowTest, ClosingAndMinimisingHideAndFocusShowsAgain) {
  auto window = Open();
  ASSERT_NE(window, nullptr);
  window->SetHTML("<html></html>");
  HWND h = FindWindowW(kWindowClassName, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> seen;
  auto look = [&](const char* after) { seen.push_back(std::string(after) + (IsWindowVisible(h) ? " shown" : " hidden")); };
  window->Dispatch([&] {
    look("start");
    SendMessageW(h, WM_CLOSE, 0, 0);  // the close button, Alt+F4
    look("close");
    window->Focus();
    look("focus");
    SendMessageW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    look("minimise command");
    window->Focus();
    SendMessageW(h, WM_SIZE, SIZE_MINIMIZED, 0);
    look("minimised");
    window->Focus();
    look("focus");
  });
  RunUntil(*window, [&] { return seen.size() == 6; });
  EXPECT_EQ(seen, (std::vector<std::string>{"start shown", "close hidden", "focus shown", "minimise command hidden",
                                            "minimised hidden", "focus shown"}));
  // RequestQuit closed it for real.
  EXPECT_FALSE(IsWindow(h));
}

// A start at log-in runs the loop with the window hidden; Focus (the
// tray's "show") brings it up.
TEST_F(WinWindowTest, StartHiddenRunsWithoutShowingUntilFocus) {
  WindowOptions options;
  options.start_hidden = true;
  auto window = Open(options);
  ASSERT_NE(window, nullptr);
  window->SetHTML("<html></html>");
  HWND h = FindWindowW(kWindowClassName, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<std::string> seen;
  window->Dispatch([&] {
    seen.push_back(IsWindowVisible(h) ? "start shown" : "start hidden");
    window->Focus();
    seen.push_back(IsWindowVisible(h) ? "focus shown" : "focus hidden");
  });
  RunUntil(*window, [&] { return seen.size() == 2; });
  EXPECT_EQ(seen, (std::vector<std::string>{"start hidden", "focus shown"}));
}

TEST_F(WinWindowTest, ALaterStartHandsOverItsLink) {
  auto window = Open();
  ASSERT_NE(window, nullptr);
  std::vector<std::string> imported;
  window->Bind("importText", [&](std::string args, Reply reply) {
    imported.push_back(args);
    reply(std::string("{}"));
  });
  window->SetHTML("<html></html>");
  HWND h = FindWindowW(kWindowClassName, nullptr);
  std::atomic<int> handed{-1};
  std::thread second;
  window->Dispatch([&] {
    ShowWindow(h, SW_HIDE);
    second = std::thread([&] { handed = handOverToFirstInstance("tavro://connect?server=a.example") ? 1 : 0; });
  });
  RunUntil(*window, [&] { return handed >= 0 && !imported.empty() && IsWindowVisible(h); });
  second.join();
  EXPECT_EQ(handed.load(), 1);
  EXPECT_EQ(imported, std::vector<std::string>{R"(["tavro://connect?server=a.example"])"});
}

}  // namespace
}  // namespace tavro::desktop
