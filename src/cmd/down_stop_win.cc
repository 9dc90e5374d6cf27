// Asking the holder of the tunnel lock to disconnect, on Windows: the pid
// is the one the lock's record names, alive, after the state folder has
// passed the checks that a journal must pass. The request goes to that
// process's hidden windows (desktop/session_end.h): WM_CLOSE for `up`, as
// `taskkill` sends it, and the disconnect message for the desktop
// application, which stays open.
#include <windows.h>


#include <fmt/format.h>

#include "cmd/down_stop.h"
#include "desktop/session_end.h"
#include "hoststate/journal.h"

namespace tavro::cmd {

std::string StopTunnelHolder(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  if (!hoststate::IsAdministrator() || !hoststate::CheckStateDir(dir)) return "";
  const int64_t holder = hoststate::LockHolderPid(dir);
  if (holder <= 0 || holder > 0xFFFFFFFFll || holder == static_cast<int64_t>(GetCurrentProcessId()) ||
      !hoststate::ProcessAlive(holder) || LockReleased(dir)) {
    return "";
  }
  const desktop::HolderWindows windows = desktop::FindHolderWindows(static_cast<uint32_t>(holder));
  // The pid is confirmed once more right before the request, so that a
  // holder that ended meanwhile (its pid perhaps reused) is left alone.
  if (hoststate::LockHolderPid(dir) != holder) return "";
  const char* who = windows.is_up() ? "up" : "the desktop application";
  if (!desktop::AskToDisconnect(windows)) {
    return fmt::format("down: could not ask {} (pid {}) to disconnect", who, holder);
  }
  return AwaitRelease(dir, who, holder, wait);
}

}  // namespace tavro::cmd
