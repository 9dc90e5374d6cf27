#include "cmd/commands.h"

#include <filesystem>
#include <system_error>

#include "app/pending_uri.h"
#include "base/format.h"
#include "base/log.h"
#include "clientcfg/bundle.h"
#include "clientnet/host_network.h"
#include "cmd/down_stop.h"
#include "firewall/firewall.h"
#include "hoststate/journal.h"

namespace tavro::cmd {

int Fatal(const Error& err) {
  DefaultLogger().Print(err.text());
  return 1;
}

int PrintLine(std::FILE* stream, std::string_view text, bool add_newline) {
  // One line may show what a file or a server said (a profile's name, a
  // server's address): it reaches the terminal without control characters.
  std::string line = add_newline ? SafeText(text) : std::string(text);
  if (add_newline) line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
    return Fatal(Error::Msg("write output failed"));
  }
  return 0;
}

int RunDesktop(const FrontEnds& front_ends, std::span<const std::string> args) {
  if (auto st = front_ends.desktop(args); !st) return Fatal(st.error());
  return 0;
}

namespace {

// LoadCredentials reads `arg` as a file when anything exists at that path,
// otherwise as credential text.
Result<clientcfg::Bundle> LoadCredentials(const std::string& arg) {
  std::error_code ec;
  const std::filesystem::path path = clientcfg::PathFromUTF8(arg);
  (void)std::filesystem::status(path, ec);
  if (!ec) return clientcfg::LoadFile(path);
  return clientcfg::ParseAuto(arg);
}

}  // namespace

int CmdImport(std::span<const std::string> args) {
  if (args.size() != 1) return Fatal(Error::Msg("usage: tavro-client import <file-or-uri>"));
  auto bundle = LoadCredentials(args[0]);
  if (!bundle) return Fatal(bundle.error());
  if (auto st = clientcfg::Validate(*bundle); !st) return Fatal(st.error());
  return PrintLine(stdout, "OK: server=" + bundle->Server + " name=" + bundle->Name + " addr=" + bundle->Address);
}

bool HolderIsUp(std::span<const std::string> args) {
  return !args.empty() && args[0] == "up" && app::PendingURIFromArgs(args).empty();
}

int CmdDown() {
  // A live tunnel is asked to end first; once its holder has let go of the
  // lock, whatever it could not put back is undone as after a crash.
  const std::filesystem::path dir = hoststate::DefaultStateDir();
  if (const std::string stopped = StopTunnelHolder(dir, kDownWait); !stopped.empty()) {
    (void)PrintLine(stdout, stopped);
  }
  const hoststate::DownResult down = hoststate::ReplayForDown(clientnet::DefaultHostNetwork(), dir);
  for (const std::string& line : down.undone) (void)PrintLine(stdout, line);
  if (!down.why_not.empty()) (void)PrintLine(stderr, down.why_not);
  // The kill switch's block outlives the connection that made it, with or
  // without a journal; a live connection's own block goes with it too.
  if (hoststate::IsAdministrator()) {
    firewall::Firewall& firewall = firewall::DefaultFirewall();
    auto blocking = firewall.Blocking();
    if (!blocking) {
      (void)PrintLine(stderr, "down: " + blocking.error().text());
    } else if (*blocking) {
      if (auto st = firewall.Lift(); !st) {
        (void)PrintLine(stderr, "down: " + st.error().text());
      } else {
        (void)PrintLine(stdout, "lifted the kill switch's block");
      }
    }
  }
  (void)PrintLine(stdout, "down: stop the running GUI/CLI session (Ctrl+C for CLI up)");
  return 0;
}

}  // namespace tavro::cmd
