// The live tunnel's status file: `up` keeps a small file beside the restore
// journal while its tunnel is up, rewritten every few seconds and removed
// when it ends, and `status` prints what it says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/engine.h"
#include "clientnet/journal.h"

namespace tavro::cmd {

inline constexpr std::string_view kTunnelStatusFileName = clientnet::kStatusFileName;
// kTunnelStatusPeriod is how often `up` rewrites the file; a file not
// rewritten for kTunnelStatusStale was left by a process that is gone.
inline constexpr std::chrono::seconds kTunnelStatusPeriod{2};
inline constexpr std::chrono::seconds kTunnelStatusStale{15};

// TunnelStatus is the file's content.
struct TunnelStatus {
  int64_t pid = 0;
  std::string status = "connected";  // the engine's status: "connected" or "reconnecting"
  std::string server;
  int64_t written_at = 0;  // seconds since the Unix epoch
  client::TrafficCounts traffic;
};

std::string EncodeTunnelStatus(const TunnelStatus& status);
Result<TunnelStatus> DecodeTunnelStatus(std::string_view text);

// WriteTunnelStatus replaces the file in `dir` through a temporary file
// beside it, readable by administrators only (0600 on Linux; the state
// folder's access list on Windows): the counters and the server are the
// user's business.
Status WriteTunnelStatus(const std::filesystem::path& dir, const TunnelStatus& status);
// RemoveTunnelStatus removes the file; absent is fine.
void RemoveTunnelStatus(const std::filesystem::path& dir);

// TunnelStatusLines reads the file in `dir` and returns the lines `status`
// prints for it; empty when there is no file, it cannot be read, it was
// not rewritten within kTunnelStatusStale of `now` (seconds since the
// epoch), or the process it names is gone or does not hold the tunnel lock
// (a killed `up` leaves its file behind).
std::vector<std::string> TunnelStatusLines(const std::filesystem::path& dir, int64_t now);

// UnixNow is the current time in seconds since the Unix epoch.
int64_t UnixNow();

}  // namespace tavro::cmd
