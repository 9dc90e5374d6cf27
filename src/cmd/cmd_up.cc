// The foreground tunnel command: load the credentials, connect through an
// engine, hold the tunnel until an interrupt or termination request, then
// take it down. The command's own thread only waits; the engine's session
// task runs beside it.
#include "cmd/cmd_up.h"

#include "base/stop.h"
#include "client/engine.h"
#include "clientcfg/bundle.h"
#include "cmd/cmd_up_signals.h"
#include "cmd/commands.h"

namespace tavro::cmd {

namespace {

// ConfigPath scans the arguments left to right: "--config" takes the next
// argument (consumed, not scanned); the last one wins; anything else is
// ignored.
std::string ConfigPath(std::span<const std::string> args) {
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) path = args[++i];
  }
  return path;
}

}  // namespace

int CmdUp(std::span<const std::string> args) {
  const std::string path = ConfigPath(args);
  if (path.empty()) return Fatal(Error::Msg("usage: tavro-client up --config client.toml"));
  auto bundle = clientcfg::LoadFile(clientcfg::PathFromUTF8(path));
  if (!bundle) return Fatal(bundle.error());

  client::Engine engine;
  if (auto st = engine.SetBundle(*bundle); !st) return Fatal(st.error());
  auto listener = ListenForInterrupts();
  if (!listener) return Fatal(listener.error());
  if (auto st = engine.Connect((*listener)->Token()); !st) return Fatal(st.error());
  // Output failures are logged and change nothing: the tunnel is up and
  // must still be taken down on request.
  (void)PrintLine(stdout, "connected; Ctrl+C to disconnect");

  WaitForStop((*listener)->Token());
  engine.Disconnect();
  // The session task may be the one restoring routes and DNS (both woke on
  // the same request); the process must not end before it has.
  engine.WaitIdle();
  (void)PrintLine(stdout, "disconnected");
  (*listener)->Done();
  return 0;
}

}  // namespace tavro::cmd
