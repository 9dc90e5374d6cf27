// The foreground tunnel command: load the credentials, connect through an
// engine, hold the tunnel until an interrupt or termination request, then
// take it down. The command's own thread only waits; the engine's session
// task runs beside it.
#include "cmd/cmd_up.h"

#include "base/stop.h"
#include "client/engine.h"
#include "clientcfg/bundle.h"
#include "cmd/cmd_up_signals.h"
#include "clientnet/journal.h"
#include "cmd/commands.h"
#include "cmd/tunnel_status.h"

namespace tavro::cmd {

namespace {

struct UpArgs {
  std::string config;
  bool reconnect = false;
  bool kill_switch = false;
  bool allow_lan = false;
};

// ScanArgs scans the arguments left to right: "--config" takes the next
// argument (consumed, not scanned); the last one wins; "--reconnect" turns
// reconnecting on, "--kill-switch" the kill switch, "--allow-lan" lets the
// kill switch's block pass the local network; anything else is ignored.
UpArgs ScanArgs(std::span<const std::string> args) {
  UpArgs up;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      up.config = args[++i];
    } else if (args[i] == "--reconnect") {
      up.reconnect = true;
    } else if (args[i] == "--kill-switch") {
      up.kill_switch = true;
    } else if (args[i] == "--allow-lan") {
      up.allow_lan = true;
    }
  }
  return up;
}

constexpr char kBlockedLine[] = "traffic stays blocked by the kill switch; `tavro-client down` lifts the block";

// KeepStatusFile writes the tunnel's status file every period while the
// tunnel is up, and removes it once the session has ended, until stop.
// Failures to write change nothing: the file is a courtesy for `status`.
void KeepStatusFile(client::Engine& engine, const std::string& server, std::stop_token stop) {
  const std::filesystem::path dir = clientnet::DefaultStateDir();
  do {
    const client::Status status = engine.Status().first;
    if (status == client::Status::kConnected || status == client::Status::kReconnecting) {
      TunnelStatus s;
      s.pid = clientnet::CurrentPid();
      s.status = client::StatusText(status);
      s.server = server;
      s.written_at = UnixNow();
      s.traffic = engine.Traffic();
      (void)WriteTunnelStatus(dir, s);
    } else {
      RemoveTunnelStatus(dir);
    }
  } while (!WaitForStopFor(stop, kTunnelStatusPeriod));
}

}  // namespace

int CmdUp(std::span<const std::string> args) {
  const UpArgs up = ScanArgs(args);
  const std::string& path = up.config;
  if (path.empty()) return Fatal(Error::Msg("usage: tavro-client up --config client.toml"));
  auto bundle = clientcfg::LoadFile(clientcfg::PathFromUTF8(path));
  if (!bundle) return Fatal(bundle.error());

  client::EngineOptions options;
  options.reconnect = up.reconnect;
  options.kill_switch = up.kill_switch;
  options.allow_lan = up.allow_lan;
  client::Engine engine(std::move(options));
  if (auto st = engine.SetBundle(*bundle); !st) return Fatal(st.error());
  auto listener = ListenForInterrupts();
  if (!listener) return Fatal(listener.error());
  if (auto st = engine.Connect((*listener)->Token()); !st) {
    const int rc = Fatal(st.error());
    // The block outlives this process on purpose.
    if (engine.Status().first == client::Status::kBlocked) (void)PrintLine(stderr, kBlockedLine);
    return rc;
  }
  // Output failures are logged and change nothing: the tunnel is up and
  // must still be taken down on request.
  (void)PrintLine(stdout, "connected; Ctrl+C to disconnect");

  KeepStatusFile(engine, bundle->Server, (*listener)->Token());
  engine.Disconnect();
  // The session task may be the one restoring routes and DNS (both woke on
  // the same request); the process must not end before it has.
  engine.WaitIdle();
  RemoveTunnelStatus(clientnet::DefaultStateDir());
  (void)PrintLine(stdout, "disconnected");
  (*listener)->Done();
  return 0;
}

}  // namespace tavro::cmd
