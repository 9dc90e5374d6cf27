/*
 * Builds the plain support text for diagnostics. DiagnosticsText joins the version line, the
 * system text, the status with its error, the server, the caller's host-state text and the newest
 * log lines. The error, the server and the journal read by HostStateText pass through
 * RedactLogLine.
 */
#include "app/diagnostics.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "app/log_book.h"
#include "hoststate/journal.h"
#include "profiles/private_file.h"

namespace tavro::app {

std::string VersionLine(const std::string& version) {
  return fmt::format("tavro-client {} ({})", version, OpenSSL_version(OPENSSL_VERSION));
}

std::string SystemText() {
#ifdef _WIN32
  // RtlGetVersion tells the truth where GetVersionEx is shimmed.
  struct OsVersion {
    ULONG size, major, minor, build, platform;
    WCHAR csd[128];
  } v{};
  v.size = sizeof(v);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  using Fn = LONG(WINAPI*)(OsVersion*);
  // The lookup is skipped when ntdll is not loaded, and the resulting FARPROC is cast through
  // void* to the function type.
  auto get = ntdll != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  // Any nonzero return or a missing entry point gives the fallback text instead of zeros.
  if (get == nullptr || get(&v) != 0) return "Windows (version unknown)";
  return fmt::format("Windows {}.{}.{} x86_64", v.major, v.minor, v.build);
#else
  struct utsname u {};
  if (uname(&u) != 0) return "Linux (version unknown)";
  return fmt::format("{} {} {}", u.sysname, u.release, u.machine);
#endif
}

std::string HostStateText() {
  const std::filesystem::path journal = hoststate::DefaultStateDir() / std::string(hoststate::kJournalFileName);
  auto text = profiles::ReadWholeFile(journal);
  if (!text) {
    // A missing journal is told apart from other read failures, since it means nothing was
    // changed.
    if (text.error().Is(profiles::kFileNotFound)) return "no changes recorded (" + journal.string() + " absent)";
    return "not readable: " + text.error().text();
  }
  return RedactLogLine(*text);
}

std::string DiagnosticsText(const DiagnosticsInput& in) {
  std::string out = VersionLine(in.version) + "\n";
  out += "system: " + SystemText() + "\n";
  // The parenthesised error appears only when the error is non-empty.
  out += "status: " + in.status + (in.error.empty() ? "" : " (" + RedactLogLine(in.error) + ")") + "\n";
  out += "server: " + (in.server.empty() ? std::string("-") : RedactLogLine(in.server)) + "\n";
  out += "host changes (routes and DNS):\n" + in.host_state + "\n";
  // With 250 lines, from is 50 and the header says 200. With 30 lines, from is 0 and it says 30.
  // The comparison keeps the unsigned subtraction from wrapping.
  const size_t from = in.log_lines.size() > kDiagnosticsLogLines ? in.log_lines.size() - kDiagnosticsLogLines : 0;
  out += fmt::format("log (last {} lines):\n", in.log_lines.size() - from);
  for (size_t i = from; i < in.log_lines.size(); ++i) out += in.log_lines[i] + "\n";
  return out;
}

}  // namespace tavro::app
