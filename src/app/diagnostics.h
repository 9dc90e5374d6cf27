// What "Скопировать диагностику" puts on the clipboard: a text for support
// with the program and OpenSSL versions, the system, the tunnel's state,
// what the client changed on the host, and the last log lines. It carries
// no key and no link: the log lines come cleaned (log_book.h), the state
// names the server only, and the host's changes are the restore journal,
// which holds addresses and interface names.
#pragma once

#include <string>
#include <vector>

namespace tavro::app {

// kDiagnosticsLogLines is how many of the last log lines go along.
inline constexpr size_t kDiagnosticsLogLines = 200;

struct DiagnosticsInput {
  std::string version;     // the program's version
  std::string status;      // the engine's status text
  std::string error;       // its last error text, or ""
  std::string server;      // the active profile's server, or ""
  std::string host_state;  // the restore journal's text, or why there is none
  std::vector<std::string> log_lines;
};

// VersionLine is "tavro-client <version> (<OpenSSL version>)".
std::string VersionLine(const std::string& version);
// SystemText names the operating system, its release and the machine.
std::string SystemText();
// HostStateText returns the restore journal of the state folder, or a line
// saying that the client changed nothing (no journal) or why it could not
// be read.
std::string HostStateText();
// DiagnosticsText puts it all together.
std::string DiagnosticsText(const DiagnosticsInput& in);

}  // namespace tavro::app
