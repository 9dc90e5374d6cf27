// Interrupts on Windows: a console control handler turns Ctrl+C, Ctrl+Break,
// console close, log-off and shutdown into a stop of the token. Windows ends
// the process as soon as the handler returns from a close, log-off or
// shutdown event, so for those the handler waits (bounded by the system's
// own grace period) until the command reports that the tunnel is down.
//
// A console program that loads user32 is not sent the log-off and shutdown
// console events, so a hidden top-level window on a thread of its own
// takes WM_QUERYENDSESSION / WM_ENDSESSION and does the same; since it can
// say why (a shutdown block reason), it may hold the session end longer
// than a console handler, for as long as the restore takes (bounded). WM_CLOSE to
// that window (what `taskkill` without /f sends, as an uninstaller does)
// is a stop request like Ctrl+C.
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "cmd/cmd_up_signals.h"

namespace tavro::cmd {

namespace {

// The handler is process-wide, so is its state; one listener at a time.
std::mutex g_mu;
std::stop_source* g_stop = nullptr;  // under g_mu
HANDLE g_done = nullptr;             // manual-reset event, set by Done

// The longest a session end is held for the restore: a console close is
// ended by the system after about 5 s whatever the handler does; a window
// that gives a shutdown block reason may take longer.
constexpr DWORD kConsoleGraceMillis = 4500;
constexpr DWORD kSessionEndGraceMillis = 20000;

// StopAndWait requests the stop and waits up to `grace` until the command
// reports that the tunnel is down; false when no command listens.
bool StopAndWait(DWORD grace) {
  HANDLE done = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (g_stop == nullptr) return false;
    g_stop->request_stop();
    done = g_done;
  }
  if (grace != 0 && done != nullptr) WaitForSingleObject(done, grace);
  return true;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return StopAndWait(0) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return StopAndWait(kConsoleGraceMillis) ? TRUE : FALSE;
    default:
      return FALSE;
  }
}

constexpr const wchar_t* kSessionWindowClass = L"TavroClientSessionEnd";

LRESULT CALLBACK SessionWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      ShutdownBlockReasonCreate(hwnd, L"Отключение VPN и возврат сетевых настроек");
      return TRUE;
    case WM_ENDSESSION:
      // The session really ends: the process is ended once this returns.
      if (wparam) (void)StopAndWait(kSessionEndGraceMillis);
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
    case WM_CLOSE:
      // The window stays until the listener ends; the command stops.
      (void)StopAndWait(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

// SessionWindow runs the hidden window and its message loop on a thread of
// its own until it is destroyed.
class SessionWindow {
 public:
  SessionWindow() {
    std::promise<DWORD> started;
    std::future<DWORD> id = started.get_future();
    thread_ = std::thread([&started] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = SessionWindowProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kSessionWindowClass;
      (void)RegisterClassW(&wc);
      // A top-level window (not message-only): only those get the
      // session-end messages. It is never shown.
      HWND hwnd = CreateWindowExW(0, kSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, nullptr);
      started.set_value(GetCurrentThreadId());
      if (hwnd == nullptr) return;
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      DestroyWindow(hwnd);
    });
    thread_id_ = id.get();
  }
  ~SessionWindow() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
};

class WinListener final : public InterruptListener {
 public:
  WinListener() = default;
  ~WinListener() override {
    window_.reset();
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    Done();
    std::lock_guard lock(g_mu);
    g_stop = nullptr;
  }
  std::stop_token Token() const override { return stop_.get_token(); }
  void Done() override {
    std::lock_guard lock(g_mu);
    if (g_done != nullptr) SetEvent(g_done);
  }

  std::stop_source stop_;
  std::unique_ptr<SessionWindow> window_;
};

}  // namespace

Result<std::unique_ptr<InterruptListener>> ListenForInterrupts() {
  auto listener = std::make_unique<WinListener>();
  {
    std::lock_guard lock(g_mu);
    if (g_done == nullptr) g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_done == nullptr) return Fail(Error::Msg("CreateEvent failed"));
    ResetEvent(g_done);
    g_stop = &listener->stop_;
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    std::lock_guard lock(g_mu);
    g_stop = nullptr;
    return Fail(Error::Msg("SetConsoleCtrlHandler failed"));
  }
  listener->window_ = std::make_unique<SessionWindow>();
  return std::unique_ptr<InterruptListener>(std::move(listener));
}

}  // namespace tavro::cmd
