// The live tunnel's status file: the process whose engine holds the tunnel
// (`up` or the desktop application) keeps a small file beside the restore
// journal while it is up, rewritten every few seconds and removed when it
// ends, and `status` prints what it says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/engine.h"
#include "hoststate/journal.h"

namespace tavro::client {

inline constexpr std::string_view kTunnelStatusFileName = hoststate::kStatusFileName;
// kTunnelStatusPeriod is how often `up` rewrites the file; a file not
// rewritten for kTunnelStatusStale was left by a process that is gone.
inline constexpr std::chrono::seconds kTunnelStatusPeriod{2};
inline constexpr std::chrono::seconds kTunnelStatusStale{15};

// TunnelStatus is the file's content.
struct TunnelStatus {
  int64_t pid = 0;
  std::string status = "connected";  // the engine's status: "connected" or "reconnecting"
  std::string server;
  std::string name;        // the profile's name, "" when it has none
  int64_t written_at = 0;  // seconds since the Unix epoch
  TrafficCounts traffic;
};

std::string EncodeTunnelStatus(const TunnelStatus& status);
Result<TunnelStatus> DecodeTunnelStatus(std::string_view text);

// WriteTunnelStatus replaces the file in `dir` through a temporary file
// beside it, readable by administrators only (0600 on Linux; the state
// folder's access list on Windows): the counters and the server are the
// user's business.
tavro::Status WriteTunnelStatus(const std::filesystem::path& dir, const TunnelStatus& status);
// RemoveTunnelStatus removes the file; absent is fine.
void RemoveTunnelStatus(const std::filesystem::path& dir);

// TunnelStatusLines reads the file in `dir` and returns the lines `status`
// prints for it ("profile: NAME" first when the profile has a name, then
// the server, pid and time, then the counters); empty when there is no file, it cannot be read, it was
// not rewritten within kTunnelStatusStale of `now` (seconds since the
// epoch), or the process it names is gone or does not hold the tunnel lock
// (a killed `up` leaves its file behind).
std::vector<std::string> TunnelStatusLines(const std::filesystem::path& dir, int64_t now);

// RefreshTunnelStatus writes the status file in `dir` once while `engine`
// is connected or reconnecting, and removes it at other times. `up` calls
// it before it says "connected", so that `status` finds the tunnel from
// that moment on.
void RefreshTunnelStatus(Engine& engine, const std::filesystem::path& dir);

// KeepTunnelStatus writes the status file in `dir` every kTunnelStatusPeriod
// while `engine` is connected or reconnecting, with the engine's bundle's
// server and name, removes it at other times and once more when stop is
// requested, and returns then. Failures to write change nothing: the file
// is a courtesy for `status`.
void KeepTunnelStatus(Engine& engine, const std::filesystem::path& dir, std::stop_token stop);

// UnixNow is the current time in seconds since the Unix epoch.
int64_t UnixNow();

}  // namespace tavro::client
