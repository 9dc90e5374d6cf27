// Interrupts on Windows: a console control handler turns Ctrl+C, Ctrl+Break,
// console close, log-off and shutdown into a stop of the token. Windows ends
// the process as soon as the handler returns from a close, log-off or
// shutdown event, so for those the handler waits (bounded by the system's
// own grace period) until the command reports that the tunnel is down.
//
// A console program that loads user32 is not sent the log-off and shutdown
// console events; the desktop application's session-end watch (a hidden
// top-level window) takes those messages and a termination request
// (`taskkill` without /f) for it, and holds the session end until Done.
#include <windows.h>

#include <mutex>

#include "base/mutex.h"
#include "cmd/cmd_up_signals.h"
#include "desktop/session_end.h"

namespace tavro::cmd {

namespace {

// The handler is process-wide, so is its state; one listener at a time.
Mutex g_mu;
std::stop_source* g_stop GUARDED_BY(g_mu) = nullptr;
HANDLE g_done = nullptr;             // manual-reset event, set by Done

// A console close is ended by the system after about 5 s whatever the
// handler does.
constexpr DWORD kConsoleGraceMillis = 4500;

// StopAndWait requests the stop and waits up to `grace` until the command
// reports that the tunnel is down; false when no command listens.
bool StopAndWait(DWORD grace) {
  HANDLE done = nullptr;
  {
    MutexLock lock(g_mu);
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

class WinListener final : public InterruptListener {
 public:
  WinListener() = default;
  ~WinListener() override {
    Done();
    watch_.reset();
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    MutexLock lock(g_mu);
    g_stop = nullptr;
  }
  std::stop_token Token() const override { return stop_.get_token(); }
  void Done() override {
    if (watch_) watch_->Done();
    MutexLock lock(g_mu);
    if (g_done != nullptr) SetEvent(g_done);
  }

  std::stop_source stop_;
  std::unique_ptr<desktop::SessionEndWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<InterruptListener>> ListenForInterrupts() {
  auto listener = std::make_unique<WinListener>();
  {
    MutexLock lock(g_mu);
    if (g_done == nullptr) g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_done == nullptr) return Fail(Error::Msg("CreateEvent failed"));
    ResetEvent(g_done);
    g_stop = &listener->stop_;
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    MutexLock lock(g_mu);
    g_stop = nullptr;
    return Fail(Error::Msg("SetConsoleCtrlHandler failed"));
  }
  // Without the watch the console events still stop the command.
  if (auto watch = desktop::WatchSessionEnd([] { (void)StopAndWait(0); })) listener->watch_ = std::move(*watch);
  return std::unique_ptr<InterruptListener>(std::move(listener));
}

}  // namespace tavro::cmd
