// The command table and dispatch of tavro-client.
#include "cmd/entry.h"

#include <cstdio>

#include <openssl/crypto.h>

#include "app/app_version.h"
#include "app/pending_uri.h"
#include "base/format.h"
#include "base/log.h"
#include "client/tunnel_status.h"
#include "cmd/commands.h"
#include "cmd/system_text.h"
#include "desktop/cli_console.h"
#include "firewall/firewall.h"
#include "hoststate/journal.h"

namespace tavro::cmd {

namespace {

using Args = std::span<const std::string>;

struct Command {
  std::string_view name;
  int (*run)(Args args, const FrontEnds& front_ends);  // nullptr: a usage line only
  bool console;                  // attach a console before running
  const char* synopsis;          // usage text after the program name; nullptr: not listed
  std::string_view description;  // comment of the usage line, may be ""
};

int RunGUI(Args args, const FrontEnds& fe) { return RunDesktop(fe, args); }
int RunUp(Args args, const FrontEnds& fe) { return fe.up(args); }
int RunImport(Args args, const FrontEnds&) { return CmdImport(args); }
// RunVersion prints the version; with "--verbose" first, the OpenSSL
// version and the system as well. Other arguments are ignored.
int RunVersion(Args args, const FrontEnds&) {
  if (args.empty() || args[0] != "--verbose") return PrintLine(stdout, kProgramVersion);
  // One line each: a printed line carries no control characters.
  for (const std::string& line : {"tavro-client " + std::string(kProgramVersion),
                                  std::string(OpenSSL_version(OPENSSL_VERSION)), SystemText()}) {
    if (int rc = PrintLine(stdout, line); rc != 0) return rc;
  }
  return 0;
}
int RunHelp(Args, const FrontEnds&) { return PrintLine(stderr, UsageText(kProgramVersion), /*add_newline=*/false); }
int RunDown(Args, const FrontEnds&) { return CmdDown(); }
// RunStatus prints the live tunnel's counters when an `up` of this machine
// keeps its status file, and the usual line otherwise.
int RunStatus(Args, const FrontEnds&) {
  const std::vector<std::string> lines = client::TunnelStatusLines(hoststate::DefaultStateDir(), client::UnixNow());
  if (lines.empty() && hoststate::IsAdministrator() && firewall::DefaultFirewall().Blocking().value_or(false)) {
    return PrintLine(stdout, "blocked: the kill switch keeps traffic from leaving; `tavro-client down` lifts it");
  }
  if (lines.empty()) return PrintLine(stdout, "status is shown in the GUI; for CLI use logs from `up`");
  for (const std::string& line : lines) {
    if (int rc = PrintLine(stdout, line); rc != 0) return rc;
  }
  return 0;
}

// The command words in usage order. The bare program and a bare link are
// chosen before the table is consulted (RunEntry) and appear here only for
// the usage.
constexpr Command kCommands[] = {
    {"", nullptr, false, "", "Windows: open GUI"},
    {"gui", RunGUI, false, "gui", "Windows GUI"},
    {"", nullptr, false, "tavro://…", "import deep link, then GUI"},
    {"up", RunUp, true, "up --config FILE", ""},
    {"import", RunImport, true, "import FILE", "validate credentials"},
    {"version", RunVersion, true, "version", ""},
    {"help", RunHelp, true, nullptr, ""},
    {"-h", RunHelp, true, nullptr, ""},
    {"--help", RunHelp, true, nullptr, ""},
    {"down", RunDown, true, nullptr, ""},
    {"status", RunStatus, true, nullptr, ""},
};

// The comment marks of the usage stand in one column, counted in characters.
constexpr size_t kCommentColumn = 32;

size_t CharCount(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void AppendUsageLine(std::string& out, std::string_view synopsis, std::string_view description) {
  std::string line = "  tavro-client";
  if (!synopsis.empty()) line.append(" ").append(synopsis);
  if (!description.empty()) {
    const size_t width = CharCount(line);
    line.append(width < kCommentColumn ? kCommentColumn - width : 1, ' ');
    line.append("# ").append(description);
  }
  out.append(line).append("\n");
}

int UnknownCommand(std::string_view word) {
  const std::string text = "unknown command " + Quote(word) + "\n" + UsageText(kProgramVersion);
  std::fputs(text.c_str(), stderr);
  return 2;
}

int Dispatch(Args args, const FrontEnds& front_ends) {
  for (const Command& command : kCommands) {
    if (command.run == nullptr || command.name != args[0]) continue;
    if (command.console) desktop::EnsureCLIConsole();
    return command.run(args.subspan(1), front_ends);
  }
  desktop::EnsureCLIConsole();
  return UnknownCommand(args[0]);
}

}  // namespace

std::string UsageText(std::string_view version) {
  std::string out = "tavro-client " + std::string(version) + " — Tavro by KALVE\n\nUsage:\n";
  for (const Command& command : kCommands) {
    if (command.synopsis != nullptr) AppendUsageLine(out, command.synopsis, command.description);
  }
  out += "\nRun as Administrator on Windows. Requires WebView2 (built into Windows 11).\n";
  return out;
}

int RunEntry(Args args, const FrontEnds& front_ends) {
  DefaultLogger().SetPrefix("tavro-client: ");
  app::SetAppVersion(kProgramVersion);
  if (args.empty()) return RunDesktop(front_ends, args);
  // A link anywhere opens the application, which imports it, unless the
  // user asked to check it with "import".
  const bool has_link = !app::PendingURIFromArgs(args).empty();
  if (has_link && (args.size() == 1 || args[0] != "import")) return RunDesktop(front_ends, args);
  return Dispatch(args, front_ends);
}

}  // namespace tavro::cmd
