// The Windows session-end watch under Wine: its hidden window answers the
// messages of a log-off and of `taskkill`, and only the watch ends its
// thread.
#include <windows.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "clientui/session_end.h"

namespace tavro::clientui {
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

}  // namespace
}  // namespace tavro::clientui
