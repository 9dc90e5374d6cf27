// The Windows tray under Wine: its owner is a hidden top-level window
// (found by class, which a message-only window never is), a click opens
// the menu in the current wording, a chosen item runs its action, and
// Explorer's "TaskbarCreated" puts the icon up again. Needs a display.
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/win_text.h"
#include "desktop/tray.h"

namespace tavro::desktop {
namespace {

// WaitForWindow waits up to 20 s for a window of the class.
HWND WaitForWindow(const wchar_t* cls) {
  for (int i = 0; i < 800; ++i) {
    if (HWND h = FindWindowW(cls, nullptr)) return h;
    Sleep(25);
  }
  return nullptr;
}

// Choose clicks the menu's item at `index` with the mouse.
void Choose(HWND menu, int index) {
  auto hmenu = reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
  RECT r{};
  GetMenuItemRect(nullptr, hmenu, static_cast<UINT>(index), &r);
  SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  INPUT clicks[2] = {};
  clicks[0].type = clicks[1].type = INPUT_MOUSE;
  clicks[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  clicks[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, clicks, sizeof(INPUT));
}

// MenuTexts opens the tray's menu with a right click on the icon and
// returns its items' texts (a separator as "-") and the menu's window.
std::vector<std::string> OpenMenu(HWND tray, HWND* menu_window) {
  PostMessageW(tray, WM_APP + 1, 1, WM_RBUTTONUP);
  HWND menu = WaitForWindow(L"#32768");
  *menu_window = menu;
  std::vector<std::string> texts;
  if (menu == nullptr) return texts;
  auto hmenu = reinterpret_cast<HMENU>(SendMessageW(menu, 0x01E1 /* MN_GETHMENU */, 0, 0));
  for (int i = 0; i < GetMenuItemCount(hmenu); ++i) {
    wchar_t text[64] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 63;
    GetMenuItemInfoW(hmenu, static_cast<UINT>(i), TRUE, &info);
    if (info.fType & MFT_SEPARATOR) {
      texts.push_back("-");
    } else {
      texts.push_back(Utf8(text) + ((info.fState & MFS_CHECKED) ? " (checked)" : "") +
                      ((info.fState & MFS_GRAYED) ? " (grayed)" : ""));
    }
  }
  return texts;
}

class WinTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (_wgetenv(L"DISPLAY") == nullptr || *_wgetenv(L"DISPLAY") == L'\0') {
      GTEST_SKIP() << "no display: run the Windows tests under xvfb-run";
    }
  }
};

TEST_F(WinTrayTest, OpensItsMenuAndRunsTheChosenItem) {
  std::atomic<int> shown{0}, toggled{0};
  Mutex chosen_mu;
  std::string chosen;
  TrayActions actions;
  actions.onShow = [&] { ++shown; };
  actions.onToggle = [&] { ++toggled; };
  actions.onChoose = [&](std::string id) {
    MutexLock lock(chosen_mu);
    chosen = std::move(id);
  };
  std::unique_ptr<TrayController> tray = startTray(actions);
  HWND owner = WaitForWindow(L"TavroTray");
  ASSERT_NE(owner, nullptr) << "no top-level owner window";
  EXPECT_FALSE(IsWindowVisible(owner));
  EXPECT_NE(GetWindowLongPtrW(owner, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);

  HWND menu = nullptr;
  EXPECT_EQ(OpenMenu(owner, &menu),
            (std::vector<std::string>{"Отключено (grayed)", "Подключить (grayed)", "Открыть Tavro", "-", "Выход"}));
  ASSERT_NE(menu, nullptr);
  Choose(menu, 2);  // "Открыть Tavro"
  for (int i = 0; i < 800 && shown == 0; ++i) Sleep(25);
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(toggled.load(), 0);

  // A click elsewhere closes the menu and runs nothing.
  ASSERT_FALSE(OpenMenu(owner, &menu).empty());
  RECT r{};
  GetWindowRect(menu, &r);
  SetCursorPos(r.right + 40, r.bottom + 40);
  INPUT clicks[2] = {};
  clicks[0].type = clicks[1].type = INPUT_MOUSE;
  clicks[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  clicks[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, clicks, sizeof(INPUT));
  for (int i = 0; i < 800 && IsWindowVisible(menu); ++i) Sleep(25);
  EXPECT_FALSE(IsWindowVisible(menu));
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(toggled.load(), 0);

  // The profiles are listed, the active one checked, and one is chosen.
  const std::vector<TrayProfile> profiles = {{"a1", "Офис", true}, {"b2", "Дом", false}};
  tray->Show(trayView("disconnected", "", profiles));
  Sleep(100);
  EXPECT_EQ(OpenMenu(owner, &menu), (std::vector<std::string>{"Отключено (grayed)", "Подключить", "Офис (checked)",
                                                               "Дом", "-", "Открыть Tavro", "-", "Выход"}));
  ASSERT_NE(menu, nullptr);
  Choose(menu, 3);  // "Дом"
  for (int i = 0; i < 800; ++i) {
    {
      MutexLock lock(chosen_mu);
      if (!chosen.empty()) break;
    }
    Sleep(25);
  }
  {
    MutexLock lock(chosen_mu);
    EXPECT_EQ(chosen, "b2");
  }

  // Connected: the menu follows; the profiles stay to be chosen (the
  // window asks before it switches).
  tray->Show(trayView("connected", "Офис", profiles));
  Sleep(100);
  EXPECT_EQ(OpenMenu(owner, &menu), (std::vector<std::string>{"Подключено (grayed)", "Отключить", "Офис (checked)",
                                                               "Дом", "-", "Открыть Tavro", "-", "Выход"}));
  ASSERT_NE(menu, nullptr);
  Choose(menu, 1);  // "Отключить"
  for (int i = 0; i < 800 && toggled == 0; ++i) Sleep(25);
  EXPECT_EQ(toggled.load(), 1);

  // Explorer restarted: the owner hears it.
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  DWORD_PTR result = 1;
  EXPECT_NE(SendMessageTimeoutW(owner, taskbar_created, 0, 0, SMTO_ABORTIFHUNG, 5000, &result), 0);
  EXPECT_EQ(result, 0u);

  tray->Quit();
  tray.reset();
  EXPECT_FALSE(IsWindow(owner));
}

// A tray destroyed at once, before its task may even have a window, ends:
// the destructor's wait is bounded by the task, which sees the quit once
// its window exists. Each round is watched, so a hang fails instead of
// stopping the run; no tray window stays behind.
TEST_F(WinTrayTest, DestroyedRightAfterStartItEnds) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
      { std::unique_ptr<TrayController> tray = startTray(TrayActions{}); }
      done->store(true);
    }).detach();
    for (int i = 0; i < 400 && !done->load(); ++i) Sleep(25);
    ASSERT_TRUE(done->load()) << "the tray's destructor did not return within 10 s";
  }
  EXPECT_EQ(FindWindowW(L"TavroTray", nullptr), nullptr);
}

}  // namespace
}  // namespace tavro::desktop
