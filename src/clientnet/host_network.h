// HostNetwork: the only way the client changes the host's network while a
// tunnel is up: it records the default gateway, resolves the server, adds
// the host route to the server and the two half routes into the tunnel, pins
// DNS to the tunnel (the DNS lock), and takes all of that back.
//
// Two backends share this interface: the Windows one runs `netsh` and
// `route` through a Runner and parses their output (portable code, tested on
// every OS with a scripted runner); the Linux one runs `ip` through a Runner
// and edits the resolver file (or asks systemd-resolved). Neither takes a
// lock: each call runs its commands one after another on the caller's
// thread, and the engine hands a RouteState to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/route_state.h"
#include "clientnet/runner.h"

namespace tavro::clientnet {

// kTunnelAdapter is the name of the adapter every tunnel opens: the only
// interface a journal's routes into the tunnel may name, and the one the
// host's own interface lists leave out.
inline constexpr std::string_view kTunnelAdapter = "Tavro";

// DefaultGateway is the host's default route before the tunnel.
struct DefaultGateway {
  std::string gateway;  // the gateway's address
  // iface is, on Windows, the local address of the interface that carried
  // the route; on Linux that interface's name. (Not "interface": the
  // Windows headers define that word as a macro.)
  std::string iface;
};

// NetInterface is one entry of the system's list of network interfaces, as
// the Windows DNS lock needs it.
struct NetInterface {
  std::string name;
  bool loopback = false;
  std::vector<std::string> addresses;  // IP addresses without prefix; empty if unreadable
};

// InterfaceLister returns the system's interfaces in the system's order.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// ListInterfaces is the InterfaceLister of this OS.
Result<std::vector<NetInterface>> ListInterfaces();

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;

  // CaptureDefaultGateway reads the current default route. It must run while
  // the host's routes are still untouched. Fails with "default gateway not
  // found" when there is none, or with the tool's error ("route print: ...").
  virtual Result<DefaultGateway> CaptureDefaultGateway() = 0;

  // ResolveServerIP turns the server as the credentials give it ("host:port"
  // or a bare host) into an address text: an IP literal in canonical form
  // without a lookup, otherwise the first IPv4 answer of LookupHost (Linux:
  // our own lookup from marked sockets, so that it passes the kill switch's
  // block; Windows: the system's resolver). Fails with the lookup's error or
  // "no A record for <host>".
  virtual Result<std::string> ResolveServerIP(std::string_view server) = 0;

  // ApplyVPNRoutes adds the server route through state.Gateway, the routes
  // 0.0.0.0/1 and 128.0.0.0/1 through the tunnel, then the DNS lock, setting
  // state's flags as each step takes effect. On failure some of it may be in
  // place and the caller must pass the same state to RestoreRoutes.
  virtual Status ApplyVPNRoutes(RouteState& state) = 0;

  // RestoreRoutes undoes what state records, in reverse order (DNS, tunnel
  // routes, server route), ignoring every failure; the steps whose undo
  // changed something are added to state->undoneSteps. A null state does
  // nothing. The DNS lock is undone only once; a second call repeats the
  // route deletions harmlessly. The flags addedServerRt and addedSplitDef
  // stay as they are.
  virtual void RestoreRoutes(RouteState* state) = 0;

  // MoveServerRoute points the host route to the server at `gateway`, the
  // default route the host has now (after a network change), and records
  // the new gateway in state (announced to the journal as kServerRoute).
  // The server stays reachable outside the tunnel throughout as far as the
  // system allows; on failure the state still names the route to delete.
  virtual Status MoveServerRoute(RouteState& state, const DefaultGateway& gateway) = 0;

  // BlockTraffic keeps what the tunnel carried from leaving by the physical
  // interfaces once its session has ended, until RestoreRoutes: the half
  // routes point into a blackhole instead of the tunnel, while the server
  // route, the DNS lock and the IPv6 block stay. Records it in
  // state.addedBlock. Backends that keep no such routes fail; the adapter
  // the half routes lead into then stays open and drops what reaches it.
  virtual Status BlockTraffic(RouteState& state) {
    (void)state;
    return FailMsg("blocking traffic without the tunnel is not supported here");
  }

  // RenewDNSLock keeps name resolution on the tunnel after a network change:
  // on Windows the DNS lock extends to interfaces that came up since; on
  // Linux a resolver file that another program wrote in place of the
  // lock's (a network manager, for a new network) is saved as the host's
  // and replaced again. Records what it saved in state (announced to the
  // journal as kDNSLock) and returns what it renewed, each as a short
  // text for the log; nothing when the lock holds as it is.
  virtual Result<std::vector<std::string>> RenewDNSLock(RouteState& state) {
    (void)state;
    return std::vector<std::string>{};
  }

  // Interfaces lists the host's network interfaces as this backend sees
  // them (a leftover journal is checked against them before it is replayed).
  virtual Result<std::vector<NetInterface>> Interfaces() { return ListInterfaces(); }
};

// HostHasIPv6 reports whether IPv6 is on: whether an interface other than
// loopback holds an IPv6 address (every one with IPv6 on has a link-local
// address). When the list cannot be read it answers true. The IPv6 block
// asks it when one of its routes is refused: with IPv6 off there is
// nothing to block and connecting goes on; otherwise it fails.
bool HostHasIPv6(const InterfaceLister& lister);

// ResolveServerIP is the resolver shared by both backends (see
// HostNetwork::ResolveServerIP).
Result<std::string> ResolveServerIP(std::string_view server);

// NewNetshHostNetwork returns the Windows backend running its commands
// through `runner` and listing interfaces with `lister`. Both must outlive
// the result.
std::unique_ptr<HostNetwork> NewNetshHostNetwork(Runner& runner, InterfaceLister lister = ListInterfaces);

// LinuxHostOptions configures the Linux backend.
struct LinuxHostOptions {
  Runner* runner = nullptr;  // nullptr: DefaultRunner(); must outlive the backend
  // The resolver file that the DNS lock saves, rewrites and puts back.
  std::string resolv_conf = "/etc/resolv.conf";
  // Reports whether systemd-resolved's command-line tool can be used; by
  // default, whether "resolvectl" is found on the executable search path.
  // systemd-resolved is used only when this holds and resolv_conf is a
  // symbolic link into /run/systemd/resolve/.
  std::function<bool()> has_resolvectl;
  // Reports whether IPv6 is on; by default HostHasIPv6 of the system's
  // interfaces. Asked only when a route of the IPv6 block is refused.
  std::function<bool()> has_ipv6 = nullptr;
  // Tests only: write(2) on the resolver file (see ResolverWrite in linux.h).
  std::function<long(int fd, const void* data, size_t size)> resolv_conf_write = nullptr;
};

// NewLinuxHostNetwork returns the Linux backend (`ip` and the resolver
// file, or `resolvectl` where systemd-resolved manages DNS).
std::unique_ptr<HostNetwork> NewLinuxHostNetwork(LinuxHostOptions options = {});

// DefaultHostNetwork is the backend of this OS over DefaultRunner(). It lives
// for the whole process and must never be deleted.
HostNetwork& DefaultHostNetwork();

}  // namespace tavro::clientnet
