// The Windows session-end watch under Wine: its hidden window answers the
// messages of a log-off and of `taskkill`, and only the watch ends its
// thread; the disconnect watch's window takes only `down`'s request.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "desktop/session_end.h"

namespace tavro::desktop {
namespace {

// WatchWindow finds this process's session-end window (other processes of
// the one desktop may have theirs).
HWND WatchWindow() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (pid != GetCurrentProcessId() || std::wstring(name) != L"TavroSessionEnd") return TRUE;
        reinterpret_cast<Search*>(param)->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A quit message posted to the watch's thread (thread ids are reused
// across processes, so a stale one can arrive from anywhere) leaves the
// watch answering; ending the watch removes its window.
TEST(WinSessionEndTest, OnlyTheWatchEndsItsThread) {
  std::promise<void> ended;
  auto watch = WatchSessionEnd([&] { ended.set_value(); });
  ASSERT_TRUE(watch) << watch.error().text();
  HWND hwnd = WatchWindow();
  ASSERT_NE(hwnd, nullptr);
  const DWORD tid = GetWindowThreadProcessId(hwnd, nullptr);
  HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, tid);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
  // The thread has seen the quit message once it is idle again, and goes on.
  EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_TIMEOUT);
  // What `taskkill` without /f sends still reaches the watch.
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(hwnd, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  watch->reset();
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(IsWindow(hwnd));
  CloseHandle(thread);
}

// `down`'s request: the desktop application's disconnect window is found
// beside its session-end window and counted as the desktop application's;
// each tagged request disconnects (the watch stays), while a close, an
// untagged message and the session-end window's own close do not reach it.
TEST(WinSessionEndTest, DisconnectRequestReachesOnlyItsWatch) {
  std::atomic<int> requests{0}, ended{0};
  auto session = WatchSessionEnd([&] { ++ended; });
  ASSERT_TRUE(session) << session.error().text();
  const HolderWindows up_only = FindHolderWindows(GetCurrentProcessId());
  ASSERT_NE(up_only.session_end, nullptr);
  EXPECT_TRUE(up_only.is_up());

  auto disconnect = WatchDisconnectRequest([&] { ++requests; });
  ASSERT_TRUE(disconnect) << disconnect.error().text();
  const HolderWindows app = FindHolderWindows(GetCurrentProcessId());
  ASSERT_NE(app.disconnect, nullptr);
  EXPECT_FALSE(app.is_up());
  EXPECT_EQ(FindHolderWindows(0).disconnect, nullptr);

  const UINT msg = RegisterWindowMessageW(L"TavroDisconnectRequest");
  DWORD_PTR answer = 0;
  const auto send = [&](UINT m, WPARAM w) {
    ASSERT_NE(SendMessageTimeoutW(app.disconnect, m, w, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0);
  };
  send(WM_CLOSE, 0);
  send(msg, 0);
  send(msg, 1);
  EXPECT_EQ(requests.load(), 0);
  EXPECT_TRUE(IsWindow(app.disconnect));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(AskToDisconnect(app));
    for (int wait = 0; wait < 500 && requests.load() < i + 1; ++wait) Sleep(10);
    EXPECT_EQ(requests.load(), i + 1);
  }
  EXPECT_EQ(ended.load(), 0);

  // For `up` the request is the session-end window's close.
  ASSERT_TRUE(AskToDisconnect(up_only));
  for (int wait = 0; wait < 500 && ended.load() == 0; ++wait) Sleep(10);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_FALSE(AskToDisconnect(HolderWindows{}));
}

}  // namespace
}  // namespace tavro::desktop
