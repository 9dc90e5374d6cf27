// The tray icon on Windows: a notification-area icon owned by a hidden
// top-level window on a thread of its own (the tray task). A left or right
// click opens the menu; a chosen item runs its action there, and the
// actions only queue work onto the window's UI thread. Show and Notify may
// come from any thread and post their work to the tray task; a notice is a
// balloon (NIF_INFO) on the icon.
//
// The owner is a real top-level window, never shown, rather than a
// message-only one: only top-level windows hear the shell's broadcast
// "TaskbarCreated" (Explorer restarted; the icon is added again), and the
// menu needs a window that can be the foreground one so that a click
// elsewhere closes it.
#include <windows.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/win_text.h"
#include "desktop/assets.h"
#include "desktop/shell.h"
#include "desktop/shell_win.h"
#include "desktop/tray.h"

namespace tavro::desktop {

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kRelabel = WM_APP + 2;
constexpr UINT kQuit = WM_APP + 3;
constexpr UINT kNotify = WM_APP + 4;
const UINT kTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
enum : UINT { kItemStatus = 1, kItemToggle, kItemShow, kItemQuit, kItemChoose = 100 };

class WinTray final : public TrayController {
 public:
  explicit WinTray(TrayActions actions) : actions_(std::move(actions)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~WinTray() override {
    Quit();
    if (thread_.joinable()) thread_.join();
  }

  void Show(const TrayView& view) override {
    {
      MutexLock lock(mu_);
      view_ = view;
    }
    if (HWND h = hwnd_.load()) PostMessageW(h, kRelabel, 0, 0);
  }

  void Notify(std::string_view title, std::string_view body) override {
    {
      MutexLock lock(mu_);
      notice_title_ = Utf16(title);
      notice_body_ = Utf16(body);
    }
    if (HWND h = hwnd_.load()) PostMessageW(h, kNotify, 0, 0);
  }

  // Quit may come before the tray task has its window: the task then
  // destroys the window itself as soon as it has one (see loop), so the
  // destructor's join always ends.
  void Quit() override {
    HWND h = nullptr;
    {
      MutexLock lock(mu_);
      quit_ = true;
      h = hwnd_.load();
    }
    if (h != nullptr) PostMessageW(h, kQuit, 0, 0);
  }

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (self != nullptr) {
      if (msg == kTrayMessage && (LOWORD(l) == WM_LBUTTONUP || LOWORD(l) == WM_RBUTTONUP)) {
        self->showMenu();
        return 0;
      }
      if (msg == kRelabel) {
        self->relabel();
        return 0;
      }
      if (msg == kNotify) {
        self->notify();
        return 0;
      }
      if (msg == kQuit) {
        DestroyWindow(h);
        return 0;
      }
      if (msg == kTaskbarCreated && kTaskbarCreated != 0) {
        self->addIcon();
        return 0;
      }
      if (msg == WM_DESTROY) {
        Shell_NotifyIconW(NIM_DELETE, &self->nid_);
        PostQuitMessage(0);
        return 0;
      }
    }
    return DefWindowProcW(h, msg, w, l);
  }

  // onReady: the icon with its tooltip, always in the disconnected wording.
  void onReady(HWND h) {
    nid_.cbSize = sizeof(nid_);
    nid_.hWnd = h;
    nid_.uID = 1;
    nid_.uCallbackMessage = kTrayMessage;
    const int size = smallIconSize(h);
    icons_[static_cast<size_t>(TrayIcon::kDisconnected)] = LoadTrayIcon(trayIconOff(), "tavro_tray_off.ico", size);
    icons_[static_cast<size_t>(TrayIcon::kConnected)] =
        LoadTrayIcon(appIconConnected(), "tavro_app_connected.ico", size);
    icons_[static_cast<size_t>(TrayIcon::kBusy)] = LoadTrayIcon(trayIconBusy(), "tavro_tray_busy.ico", size);
    icons_[static_cast<size_t>(TrayIcon::kAlert)] = LoadTrayIcon(trayIconAlert(), "tavro_tray_alert.ico", size);
    nid_.hIcon = icons_[static_cast<size_t>(TrayIcon::kDisconnected)];
    setTip(trayView("disconnected").tooltip);
    addIcon();
  }

  static HICON LoadTrayIcon(std::span<const unsigned char> ico, std::string_view name, int size) {
    auto path = writeTempIcon(ico, name);
    if (!path) return nullptr;
    return static_cast<HICON>(LoadImageW(nullptr, path->wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
  }

  // addIcon puts the icon up in its current state: at the start and again
  // whenever Explorer restarts.
  void addIcon() {
    nid_.uFlags = NIF_MESSAGE | NIF_TIP | (nid_.hIcon != nullptr ? NIF_ICON : 0);
    Shell_NotifyIconW(NIM_ADD, &nid_);
  }

  // smallIconSize is the system's small-icon size at the window's DPI.
  static int smallIconSize(HWND h) {
    auto dpi_for = reinterpret_cast<UINT(WINAPI*)(HWND)>(SystemProc(L"user32.dll", "GetDpiForWindow"));
    auto metric_for = reinterpret_cast<int(WINAPI*)(int, UINT)>(SystemProc(L"user32.dll", "GetSystemMetricsForDpi"));
    int size = 0;
    if (dpi_for != nullptr && metric_for != nullptr) {
      if (UINT dpi = dpi_for(h); dpi != 0) size = metric_for(SM_CXSMICON, dpi);
    }
    if (size <= 0) size = GetSystemMetrics(SM_CXSMICON);
    return size > 0 ? size : 16;
  }

  void setTip(std::string_view tip) {
    std::wstring t = Utf16(tip);
    wcsncpy_s(nid_.szTip, t.c_str(), _TRUNCATE);
  }

  void relabel() {
    TrayView view;
    {
      MutexLock lock(mu_);
      view = view_;
    }
    setTip(view.tooltip);
    nid_.uFlags = NIF_TIP;
    HICON icon = icons_[static_cast<size_t>(view.icon)];
    if (icon != nullptr) {
      nid_.hIcon = icon;
      nid_.uFlags |= NIF_ICON;
    }
    Shell_NotifyIconW(NIM_MODIFY, &nid_);
  }

  // notify shows the balloon; the tooltip and icon stay as they are.
  void notify() {
    std::wstring title, body;
    {
      MutexLock lock(mu_);
      title = notice_title_;
      body = notice_body_;
    }
    wcsncpy_s(nid_.szInfoTitle, title.c_str(), _TRUNCATE);
    wcsncpy_s(nid_.szInfo, body.c_str(), _TRUNCATE);
    nid_.dwInfoFlags = NIIF_WARNING;
    nid_.uFlags = NIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &nid_);
  }

  // showMenu builds the menu in the current wording and runs the chosen
  // item's action.
  void showMenu() {
    TrayView w;
    {
      MutexLock lock(mu_);
      w = view_;
    }
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, kItemStatus, Utf16(w.status).c_str());
    AppendMenuW(menu, MF_STRING | (w.toggle_enabled ? 0 : MF_GRAYED), kItemToggle, Utf16(w.toggle).c_str());
    // The profiles, the active one checked; chosen only while nothing is up.
    for (size_t i = 0; i < w.profiles.size(); ++i) {
      const UINT flags = MF_STRING | (w.profiles[i].active ? MF_CHECKED : 0) | (w.choose_enabled ? 0 : MF_GRAYED);
      AppendMenuW(menu, flags, kItemChoose + static_cast<UINT>(i), Utf16(w.profiles[i].label).c_str());
    }
    if (!w.profiles.empty()) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kItemShow, Utf16(kTrayShowTitle).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kItemQuit, Utf16(kTrayQuitTitle).c_str());
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(nid_.hWnd);
    UINT item = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, nid_.hWnd, nullptr);
    // Lets the menu close properly when the next click goes elsewhere.
    PostMessageW(nid_.hWnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    run(item, w);
  }

  // run runs the action of the item chosen from the menu drawn as `shown`.
  void run(UINT item, const TrayView& shown) {
    auto call = [](const std::function<void()>& fn) {
      if (fn) fn();
    };
    if (item >= kItemChoose && item - kItemChoose < shown.profiles.size() && actions_.onChoose) {
      actions_.onChoose(shown.profiles[item - kItemChoose].id);
    }
    if (item == kItemToggle) call(actions_.onToggle);
    if (item == kItemShow) call(actions_.onShow);
    if (item == kItemQuit) {
      call(actions_.onQuit);
      DestroyWindow(nid_.hWnd);
    }
  }

  void loop() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TavroTray";
    RegisterClassW(&wc);
    // A top-level window that is never shown, kept off the taskbar.
    HWND h = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (h == nullptr) return;
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The program runs elevated; Explorer's broadcast comes from a lower
    // integrity level and is dropped unless let through.
    using FilterFn = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    if (auto allow = reinterpret_cast<FilterFn>(SystemProc(L"user32.dll", "ChangeWindowMessageFilterEx"))) {
      if (kTaskbarCreated != 0) allow(h, kTaskbarCreated, 1 /* MSGFLT_ALLOW */, nullptr);
    }
    onReady(h);
    bool quit = false;
    {
      MutexLock lock(mu_);
      hwnd_.store(h);
      quit = quit_;
    }
    if (quit) DestroyWindow(h);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    hwnd_.store(nullptr);
    // The icon is off the tray (WM_DESTROY); its images go with it.
    for (HICON& icon : icons_) {
      if (icon != nullptr) DestroyIcon(icon);
      icon = nullptr;
    }
  }

  TrayActions actions_;
  Mutex mu_;
  TrayView view_ GUARDED_BY(mu_) = trayView("disconnected");
  std::wstring notice_title_ GUARDED_BY(mu_);
  std::wstring notice_body_ GUARDED_BY(mu_);
  // quit_: Quit was called; read by the tray task once its window exists.
  bool quit_ GUARDED_BY(mu_) = false;
  std::array<HICON, 4> icons_{};  // by TrayIcon; tray task only
  std::atomic<HWND> hwnd_{nullptr};
  NOTIFYICONDATAW nid_{};  // tray task only
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TrayController> startTray(TrayActions actions) {
  return std::make_unique<WinTray>(std::move(actions));
}

}  // namespace tavro::desktop
