// Asking the holder of the tunnel lock to disconnect, on Windows: the pid
// is the one the lock's record names, alive, after the state folder has
// passed the checks that a journal must pass. The request goes to that
// process's hidden windows (clientui/session_end.h): WM_CLOSE for `up`, as
// `taskkill` sends it, and the disconnect message for the desktop
// application, which stays open.
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "clientnet/journal.h"
#include "clientui/session_end.h"
#include "cmd/down_stop.h"

namespace tavro::cmd {

namespace {

// LockReleased takes the lock and lets it go at once: true when nobody
// holds it any more.
bool LockReleased(const std::filesystem::path& dir) {
  auto lock = clientnet::TryLockTunnel(dir);
  return lock.has_value();
}

}  // namespace

std::string StopTunnelHolder(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  if (!clientnet::IsAdministrator() || !clientnet::CheckStateDir(dir)) return "";
  const int64_t holder = clientnet::LockHolderPid(dir);
  if (holder <= 0 || holder > 0xFFFFFFFFll || holder == static_cast<int64_t>(GetCurrentProcessId()) ||
      !clientnet::ProcessAlive(holder) || LockReleased(dir)) {
    return "";
  }
  const clientui::HolderWindows windows = clientui::FindHolderWindows(static_cast<uint32_t>(holder));
  // The pid is confirmed once more right before the request, so that a
  // holder that ended meanwhile (its pid perhaps reused) is left alone.
  if (clientnet::LockHolderPid(dir) != holder) return "";
  const char* who = windows.is_up() ? "up" : "the desktop application";
  if (!clientui::AskToDisconnect(windows)) {
    return fmt::format("down: could not ask {} (pid {}) to disconnect", who, holder);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!LockReleased(dir)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return fmt::format("down: asked {} (pid {}) to disconnect; it still holds the tunnel after {}s", who, holder,
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fmt::format("down: {} (pid {}) disconnected", who, holder);
}

}  // namespace tavro::cmd
