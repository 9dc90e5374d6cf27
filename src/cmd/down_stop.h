// `down` while a tunnel is up: the process that holds the tunnel lock is
// asked to disconnect, and `down` waits for the lock to be let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tavro::cmd {

// kDownWait is how long `down` waits for the tunnel lock after asking.
inline constexpr std::chrono::seconds kDownWait{15};

// HolderIsUp tells from a process's arguments (after the program path)
// whether the entry ran it as `up` rather than as the desktop application:
// "up" first and no tavro: link among them, as the entry decides.
bool HolderIsUp(std::span<const std::string> args);

// StopTunnelHolder asks the live holder of the tunnel lock in `dir` to
// disconnect, when this process has administrator rights: `up` is asked
// as by a termination request (Linux: SIGTERM), the desktop application to
// disconnect and stay (Linux: SIGUSR2). The pid is the one the lock's own
// record names and the system confirms (LockHolderPid), never one read
// from the journal. It then waits up to `wait` for the lock to be let go
// and returns the one line to print about it; "" when no live process
// holds the lock or nothing may be asked.
std::string StopTunnelHolder(const std::filesystem::path& dir, std::chrono::milliseconds wait);

// LockReleased takes the tunnel lock in `dir` and lets it go at once: true
// when nobody holds it any more.
bool LockReleased(const std::filesystem::path& dir);

// AwaitRelease waits up to `wait` for the tunnel lock in `dir` to be let go
// once `who` (pid `holder`) was asked to disconnect, and returns the line
// to print about it.
std::string AwaitRelease(const std::filesystem::path& dir, std::string_view who, int64_t holder,
                         std::chrono::milliseconds wait);

}  // namespace tavro::cmd
