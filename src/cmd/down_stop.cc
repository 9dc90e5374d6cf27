/*
 * After StopTunnelHolder has asked the lock holder to disconnect, AwaitRelease probes the tunnel
 * lock through LockReleased every 100 ms until it is free or past the deadline, and words the one
 * line to print.
 */
#include "cmd/down_stop.h"

#include <thread>

#include <fmt/format.h>

#include "hoststate/journal.h"

namespace tavro::cmd {

bool LockReleased(const std::filesystem::path& dir) {
  auto lock = hoststate::TryLockTunnel(dir);
  return lock.has_value();
}

std::string AwaitRelease(const std::filesystem::path& dir, std::string_view who, int64_t holder,
                         std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!LockReleased(dir)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The seconds shown are the wait cut down to whole seconds: a wait of 1500 ms prints 1s.
      return fmt::format("down: asked {} (pid {}) to disconnect; it still holds the tunnel after {}s", who, holder,
                         std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fmt::format("down: {} (pid {}) disconnected", who, holder);
}

}  // namespace tavro::cmd
