// Session end for the desktop application: the user logging off, the system
// shutting down or the process being asked to terminate must take the
// tunnel down and restore the host before the process goes. On Linux that
// is SIGTERM and SIGHUP; on Windows the session-end messages, which only
// top-level windows receive, so a hidden one on a thread of its own takes
// them (whatever the main window does), and WM_CLOSE to it (`taskkill`
// without /f). `up` on Windows uses the same watch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

#ifdef _WIN32
struct HWND__;  // HWND, without <windows.h>
#endif

namespace tavro::desktop {

class SessionEndWatch {
 public:
  virtual ~SessionEndWatch() = default;
  // Done reports that the tunnel is down and the host restored; on Windows
  // the session-end message is held until then (within the system's grace
  // period), since the process is ended as soon as it is answered.
  virtual void Done() = 0;
};

// WatchSessionEnd calls on_end (on a thread of its own, at most once) when
// the session ends or termination is requested, until the watch is
// destroyed. on_end should ask the window to quit; the application then
// disconnects as after the tray's quit and calls Done.
Result<std::unique_ptr<SessionEndWatch>> WatchSessionEnd(std::function<void()> on_end);

// WatchDisconnectRequest calls on_request (on a thread of its own) each
// time `tavro-client down` asks this process to disconnect and stay
// running: SIGUSR2 on Linux; on Windows a registered message with a fixed
// tag to a hidden window of its own class. Stops when the watch is
// destroyed.
Result<std::unique_ptr<SessionEndWatch>> WatchDisconnectRequest(std::function<void()> on_request);

#ifdef _WIN32
// HolderWindows are the hidden windows of one process that `down` can ask:
// the session-end watch's (`up` and the desktop application) and the
// disconnect watch's (the desktop application only).
struct HolderWindows {
  HWND__* session_end = nullptr;
  HWND__* disconnect = nullptr;
  bool is_up() const { return disconnect == nullptr; }
};
HolderWindows FindHolderWindows(uint32_t pid);
// AskToDisconnect posts the request: the disconnect message when the
// process has that window (it disconnects and stays), otherwise WM_CLOSE to
// the session-end window (`up` disconnects and ends). False when there is
// no window to ask or the post fails.
bool AskToDisconnect(const HolderWindows& holder);
#endif

}  // namespace tavro::desktop
