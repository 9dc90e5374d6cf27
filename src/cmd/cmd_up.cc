// The foreground tunnel command: load the credentials, connect through an
// engine, hold the tunnel until an interrupt or termination request, then
// take it down. The command's own thread only waits; the engine's session
// task runs beside it.
#include "cmd/cmd_up.h"

#include <cstdio>

#include "base/format.h"
#include "base/stop.h"
#include "client/engine.h"
#include "client/tunnel_status.h"
#include "clientcfg/bundle.h"
#include "clienttun/device.h"
#include "cmd/cmd_up_signals.h"
#include "cmd/commands.h"
#include "hoststate/journal.h"

namespace tavro::cmd {

namespace {

struct UpArgs {
  std::string config;
  bool reconnect = false;
  bool kill_switch = false;
  bool allow_lan = false;
  std::string unknown;  // the first option this command does not know, or ""
};

// The options of `up`, in the order its usage lists them.
struct UpOption {
  std::string_view name;
  bool UpArgs::*flag;  // nullptr: "--config", which takes a value
  std::string_view usage;
};
constexpr UpOption kUpOptions[] = {
    {"--config", nullptr, "  --config FILE    the credentials: a TOML file, a tavro:// link, JSON or a token"},
    {"--reconnect", &UpArgs::reconnect, "  --reconnect      dial again when the session ends by itself"},
    {"--kill-switch", &UpArgs::kill_switch, "  --kill-switch    block traffic outside the tunnel from connect until disconnect"},
    {"--allow-lan", &UpArgs::allow_lan, "  --allow-lan      let the block pass the local network"},
};

// ScanArgs scans the arguments left to right: "--config" takes the next
// argument (consumed, not scanned); the last one wins; "--reconnect" turns
// reconnecting on, "--kill-switch" the kill switch, "--allow-lan" lets the
// kill switch's block pass the local network. Any other word that begins
// with "--" is remembered as unknown (a misspelt safety option must not pass
// silently); other words are ignored.
UpArgs ScanArgs(std::span<const std::string> args) {
  UpArgs up;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const UpOption* known = nullptr;
    for (const UpOption& option : kUpOptions) {
      if (arg == option.name) known = &option;
    }
    if (known == nullptr) {
      if (arg.starts_with("--") && up.unknown.empty()) up.unknown = arg;
    } else if (known->flag != nullptr) {
      up.*(known->flag) = true;
    } else if (i + 1 < args.size()) {
      up.config = args[++i];
    }
  }
  return up;
}

constexpr char kBlockedLine[] = "traffic stays blocked by the kill switch; `tavro-client down` lifts the block";

// UnknownOption prints the refused word and the command's own usage on
// standard error; exit status 2, as for an unknown command.
int UnknownOption(std::string_view word) {
  std::string text = "unknown option " + Quote(word) + "\nusage: tavro-client up --config FILE";
  for (const UpOption& option : kUpOptions) {
    if (option.flag != nullptr) text.append(" [").append(option.name).append("]");
  }
  text += "\n";
  for (const UpOption& option : kUpOptions) text.append(option.usage).append("\n");
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

int CmdUp(std::span<const std::string> args) {
  const UpArgs up = ScanArgs(args);
  const std::string& path = up.config;
  if (path.empty()) return Fatal(Error::Msg("usage: tavro-client up --config client.toml"));
  if (!up.unknown.empty()) return UnknownOption(up.unknown);
  auto bundle = clientcfg::LoadFile(clientcfg::PathFromUTF8(path));
  if (!bundle) return Fatal(bundle.error());

  client::EngineOptions options;
  options.reconnect = up.reconnect;
  options.kill_switch = up.kill_switch;
  options.allow_lan = up.allow_lan;
  client::Engine engine(std::move(options));
  if (auto st = engine.SetBundle(*bundle); !st) return Fatal(st.error());
  // Without the rights for the adapter the connect would fail after the
  // handshake, having replaced the server's session of another client
  // with the same key: refuse before dialing.
  if (auto st = clienttun::CheckTunRights(); !st) return Fatal(st.error());
  auto listener = ListenForInterrupts();
  if (!listener) return Fatal(listener.error());
  if (auto st = engine.Connect((*listener)->Token()); !st) {
    const int rc = Fatal(st.error());
    // The block outlives this process on purpose.
    if (engine.Status().first == client::Status::kBlocked) (void)PrintLine(stderr, kBlockedLine);
    return rc;
  }
  client::RefreshTunnelStatus(engine, hoststate::DefaultStateDir());
  // Output failures are logged and change nothing: the tunnel is up and
  // must still be taken down on request.
  (void)PrintLine(stdout, "connected; Ctrl+C to disconnect");

  client::KeepTunnelStatus(engine, hoststate::DefaultStateDir(), (*listener)->Token());
  engine.Disconnect();
  // The session task may be the one restoring routes and DNS (both woke on
  // the same request); the process must not end before it has.
  engine.WaitIdle();
  client::RemoveTunnelStatus(hoststate::DefaultStateDir());
  (void)PrintLine(stdout, "disconnected");
  (*listener)->Done();
  return 0;
}

}  // namespace tavro::cmd
