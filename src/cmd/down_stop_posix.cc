// Asking the holder of the tunnel lock to disconnect, on Linux: a signal to
// the pid that the lock's record names and /proc/locks confirms, after
// the state folder has passed the checks that a journal must pass.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "cmd/down_stop.h"
#include "hoststate/journal.h"

namespace tavro::cmd {

namespace {

// ProcessArgs returns the arguments of `pid` after its program path, from
// /proc/PID/cmdline; empty when they cannot be read.
std::vector<std::string> ProcessArgs(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

}  // namespace

std::string StopTunnelHolder(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  if (!hoststate::IsAdministrator() || !hoststate::CheckStateDir(dir)) return "";
  const int64_t holder = hoststate::LockHolderPid(dir);
  if (holder <= 0 || holder == getpid() || !hoststate::ProcessAlive(holder) || LockReleased(dir)) return "";
  // The pid is confirmed once more right before the signal, so that a
  // holder that ended meanwhile (its pid perhaps reused) is left alone.
  const bool is_up = HolderIsUp(ProcessArgs(holder));
  if (hoststate::LockHolderPid(dir) != holder) return "";
  const int request = is_up ? SIGTERM : SIGUSR2;
  const char* who = is_up ? "up" : "the desktop application";
  if (kill(static_cast<pid_t>(holder), request) != 0) {
    return fmt::format("down: could not ask {} (pid {}) to disconnect", who, holder);
  }
  return AwaitRelease(dir, who, holder, wait);
}

}  // namespace tavro::cmd
