// The session-end messages for the desktop application and `up`: a hidden top-level
// window on a thread of its own answers WM_QUERYENDSESSION and, on
// WM_ENDSESSION, calls on_end and holds the message until the application
// reports that the host is restored (the process is ended once it returns).
// Restoring runs several netsh and route commands, which can take longer
// than the few seconds Windows grants a program that just answers late, so
// the window tells the system why it needs the time (a shutdown block
// reason, shown to the user, who can still end the session at once).
// WM_CLOSE to that window is what `taskkill` without /f sends: a request to
// terminate, answered with on_end as well (there is nothing to hold).
//
// The desktop application has a second hidden window of another class for
// `tavro-client down`: a registered message with a fixed tag asks it to
// disconnect and keep running. `down` tells the two programs apart by that
// window: `up` has only the session-end one.
#include <windows.h>

#include <future>
#include <iterator>
#include <string_view>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "desktop/session_end.h"

namespace tavro::desktop {

namespace {

constexpr const wchar_t* kClassName = L"TavroSessionEnd";
constexpr const wchar_t* kDisconnectClassName = L"TavroDisconnectRequest";
constexpr const wchar_t* kDisconnectMessageName = L"TavroDisconnectRequest";
// The disconnect message's wParam; any other value is not a request.
constexpr WPARAM kDisconnectTag = 0x54645263;  // "TdRc"

UINT DisconnectMessage() {
  static const UINT msg = RegisterWindowMessageW(kDisconnectMessageName);
  return msg;
}
// The longest the session end is held for the restore.
constexpr DWORD kGraceMillis = 20000;
constexpr const wchar_t* kBlockReason = L"Отключение VPN и возврат сетевых настроек";

class WinWatch;

// The window procedure finds its watch through the window's user data.
LRESULT CALLBACK WatchWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

class WinWatch final : public SessionEndWatch {
 public:
  // A disconnect watch (`repeat`) calls on_end for each request and takes
  // no session-end message; a session-end watch calls it once.
  WinWatch(std::function<void()> on_end, bool repeat) : on_end_(std::move(on_end)), repeat_(repeat) {
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    const wchar_t* class_name = repeat_ ? kDisconnectClassName : kClassName;
    thread_ = std::thread([this, &started, class_name] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = WatchWindowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = class_name;
      (void)RegisterClassW(&wc);
      HWND hwnd = CreateWindowExW(0, class_name, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                  nullptr);
      if (hwnd != nullptr) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      started.set_value();
      if (hwnd == nullptr) return;
      // The loop ends when the watch does (the stop event), not on a quit
      // message, which another process could post to this thread.
      for (;;) {
        DWORD woke = MsgWaitForMultipleObjects(1, &stop_, FALSE, INFINITE, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1) break;  // stopped (or no event to wait on)
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
          TranslateMessage(&m);
          DispatchMessageW(&m);
        }
      }
      DestroyWindow(hwnd);
    });
    ready.get();
  }
  ~WinWatch() override {
    // Never a quit message to the thread's id: once the thread has ended
    // (its window could not be made), Windows may give that id to a
    // thread of another process, whose message loop it would end.
    if (stop_ != nullptr) SetEvent(stop_);
    thread_.join();
    if (stop_ != nullptr) CloseHandle(stop_);
    if (done_ != nullptr) CloseHandle(done_);
  }
  void Done() override {
    if (done_ != nullptr) SetEvent(done_);
  }

  // Request calls on_end, once; EndSession then holds until Done. Both run
  // on the watch's thread.
  void Request() {
    std::function<void()> fn;
    {
      MutexLock lock(mu_);
      fn = repeat_ ? on_end_ : std::move(on_end_);
      if (!repeat_) on_end_ = nullptr;
    }
    if (fn) fn();
  }
  bool repeats() const { return repeat_; }
  void EndSession() {
    Request();
    if (done_ != nullptr) WaitForSingleObject(done_, kGraceMillis);
  }

 private:
  Mutex mu_;
  std::function<void()> on_end_ GUARDED_BY(mu_);  // called once unless repeat_
  const bool repeat_;
  HANDLE done_ = nullptr;
  HANDLE stop_ = nullptr;  // set when the watch ends
  std::thread thread_;
};

LRESULT CALLBACK WatchWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* watch = reinterpret_cast<WinWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (watch != nullptr && watch->repeats()) {
    if (msg == DisconnectMessage() && msg != 0 && wparam == kDisconnectTag) {
      watch->Request();
      return 0;
    }
    // Only `down`'s request: neither a close nor the session's end.
    if (msg == WM_CLOSE) return 0;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  switch (msg) {
    case WM_QUERYENDSESSION:
      ShutdownBlockReasonCreate(hwnd, kBlockReason);
      return TRUE;
    case WM_ENDSESSION:
      if (wparam && watch != nullptr) watch->EndSession();
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
    case WM_CLOSE:
      // The window stays until the watch ends.
      if (watch != nullptr) watch->Request();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> WatchSessionEnd(std::function<void()> on_end) {
  return std::unique_ptr<SessionEndWatch>(std::make_unique<WinWatch>(std::move(on_end), /*repeat=*/false));
}

Result<std::unique_ptr<SessionEndWatch>> WatchDisconnectRequest(std::function<void()> on_request) {
  return std::unique_ptr<SessionEndWatch>(std::make_unique<WinWatch>(std::move(on_request), /*repeat=*/true));
}

HolderWindows FindHolderWindows(uint32_t pid) {
  struct Search {
    DWORD pid;
    HolderWindows found;
  } search{pid, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner != s->pid) return TRUE;
        wchar_t name[64] = {};
        const int n = GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
        const std::wstring_view cls(name, n > 0 ? static_cast<size_t>(n) : 0);
        if (cls == kClassName) s->found.session_end = hwnd;
        if (cls == kDisconnectClassName) s->found.disconnect = hwnd;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool AskToDisconnect(const HolderWindows& holder) {
  if (holder.disconnect != nullptr) {
    return DisconnectMessage() != 0 && PostMessageW(holder.disconnect, DisconnectMessage(), kDisconnectTag, 0);
  }
  return holder.session_end != nullptr && PostMessageW(holder.session_end, WM_CLOSE, 0, 0);
}

}  // namespace tavro::desktop
