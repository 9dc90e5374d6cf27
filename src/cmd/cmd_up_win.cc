// Interrupts on Windows: a console control handler turns Ctrl+C, Ctrl+Break,
// console close, log-off and shutdown into a stop of the token. Windows ends
// the process as soon as the handler returns from a close, log-off or
// shutdown event, so for those the handler waits (bounded by the system's
// own grace period) until the command reports that the tunnel is down.
#include <windows.h>

#include <mutex>

#include "cmd/cmd_up_signals.h"

namespace tavro::cmd {

namespace {

// The handler is process-wide, so is its state; one listener at a time.
std::mutex g_mu;
std::stop_source* g_stop = nullptr;  // under g_mu
HANDLE g_done = nullptr;             // manual-reset event, set by Done

BOOL WINAPI OnConsoleControl(DWORD event) {
  HANDLE done = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (g_stop == nullptr) return FALSE;
    g_stop->request_stop();
    done = g_done;
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system allows about 5 s for a close and somewhat more for
      // log-off and shutdown; restoring routes and DNS fits in that.
      if (done != nullptr) WaitForSingleObject(done, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

class WinListener final : public InterruptListener {
 public:
  WinListener() = default;
  ~WinListener() override {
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
  return std::unique_ptr<InterruptListener>(std::move(listener));
}

}  // namespace tavro::cmd
