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
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "clientui/session_end.h"

namespace tavro::clientui {

namespace {

constexpr const wchar_t* kClassName = L"TavroSessionEnd";
// The longest the session end is held for the restore.
constexpr DWORD kGraceMillis = 20000;
constexpr const wchar_t* kBlockReason = L"Отключение VPN и возврат сетевых настроек";

class WinWatch;

// The window procedure finds its watch through the window's user data.
LRESULT CALLBACK WatchWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

class WinWatch final : public SessionEndWatch {
 public:
  explicit WinWatch(std::function<void()> on_end) : on_end_(std::move(on_end)) {
    done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    thread_ = std::thread([this, &started] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = WatchWindowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClassName;
      (void)RegisterClassW(&wc);
      HWND hwnd = CreateWindowExW(0, kClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                                  nullptr);
      if (hwnd != nullptr) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      started.set_value(GetCurrentThreadId());
      if (hwnd == nullptr) return;
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      DestroyWindow(hwnd);
    });
    thread_id_ = id.get();
  }
  ~WinWatch() override {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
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
      fn = std::move(on_end_);
      on_end_ = nullptr;
    }
    if (fn) fn();
  }
  void EndSession() {
    Request();
    if (done_ != nullptr) WaitForSingleObject(done_, kGraceMillis);
  }

 private:
  Mutex mu_;
  std::function<void()> on_end_ GUARDED_BY(mu_);  // called once
  HANDLE done_ = nullptr;
  std::thread thread_;
  DWORD thread_id_ = 0;
};

LRESULT CALLBACK WatchWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* watch = reinterpret_cast<WinWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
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
  return std::unique_ptr<SessionEndWatch>(std::make_unique<WinWatch>(std::move(on_end)));
}

}  // namespace tavro::clientui
