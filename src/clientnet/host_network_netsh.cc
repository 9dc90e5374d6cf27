// The Windows backend: routes with `route`, the adapter index and the DNS
// lock with `netsh`. Each step that takes effect is recorded in the
// RouteState before the next one starts, so RestoreRoutes undoes exactly
// what was done.
#include <iterator>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "clientnet/host_network.h"
#include "clientnet/netsh.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

using Args = std::vector<std::string>;

constexpr const char* kIPv6Halves[] = {"::/1", "8000::/1"};

class NetshHostNetwork : public HostNetwork {
 public:
  NetshHostNetwork(Runner& runner, InterfaceLister lister) : runner_(runner), lister_(std::move(lister)) {}

  Result<std::vector<NetInterface>> Interfaces() override { return lister_(); }

  Result<DefaultGateway> CaptureDefaultGateway() override {
    const RunOutput run = runner_.RunWithOutput("route", Args{"print", "0.0.0.0"});
    if (!run.ok()) return Fail(ToolError("route print", run));
    return parseRoutePrint(run.output);
  }

  Result<std::string> ResolveServerIP(std::string_view server) override {
    return clientnet::ResolveServerIP(server);
  }

  Status ApplyVPNRoutes(RouteState& state) override {
    if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
    const RunOutput server = runner_.RunWithOutput(
        "route", Args{"add", state.ServerIP, "mask", "255.255.255.255", state.Gateway, "metric", "1"});
    if (server.ok()) {
      state.addedServerRt = true;
    } else if (routeAlreadyExists(server.output) || serverRouteListed(state.ServerIP)) {
      // The host's own route to the server: used as it is, and left in
      // place at restore.
      state.serverRtExisted = true;
    } else {
      return Fail(ToolError("route add server", server));
    }
    auto index = interfaceIndex(state.TunName);
    if (!index) return Fail(index.error());
    if (auto st = announceStep(state, HostStep::kSplitRoutes); !st) return st;
    for (const char* dest : {"0.0.0.0", "128.0.0.0"}) {
      if (auto added = AddTunnelRoute(dest, state.TunGateway, *index); !added) return added;
    }
    state.addedSplitDef = true;
    if (auto st = applyDNSLock(runner_, lister_, &state); !st) return st;
    return RouteIPv6IntoTunnel(state);
  }

  // `route change` cannot move a route to another interface, so the route
  // is made anew. Until the add, the server's packets follow the half
  // routes into the tunnel, whose session is being replaced anyway.
  // A route that was the host's own is this connection's from then on.
  Status MoveServerRoute(RouteState& state, const DefaultGateway& gateway) override {
    state.Gateway = gateway.gateway;
    state.GatewayIF = gateway.iface;
    state.serverRtExisted = false;
    if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
    state.addedServerRt = true;
    (void)runner_.Run("route", Args{"delete", state.ServerIP});
    const RunOutput added = runner_.RunWithOutput(
        "route", Args{"add", state.ServerIP, "mask", "255.255.255.255", state.Gateway, "metric", "1"});
    if (!added.ok() && !routeAlreadyExists(added.output) && !serverRouteListed(state.ServerIP)) {
      return Fail(ToolError("route add server", added));
    }
    return {};
  }

  // Windows has no blackhole routes. The half routes lead into the adapter,
  // which the engine keeps open while the kill switch holds and which drops
  // what reaches it; so they already are the block, and nothing changes.
  Status BlockTraffic(RouteState& state) override {
    (void)state;
    return {};
  }

  Result<std::vector<std::string>> RenewDNSLock(RouteState& state) override {
    return renewDNSLock(runner_, lister_, state);
  }

  void RestoreRoutes(RouteState* state) override {
    if (state == nullptr) return;
    // Each step counts as undone when one of its commands succeeded.
    const auto undo = [&](HostStep step, std::string_view program, std::initializer_list<Args> commands) {
      bool changed = false;
      for (const Args& args : commands) changed = runner_.Run(program, args).has_value() || changed;
      if (changed) state->undoneSteps.push_back(step);
    };
    if (state->addedV6Block) {
      undo(HostStep::kIPv6Block, "netsh",
           {Args{"interface", "ipv6", "delete", "route", kIPv6Halves[0], "interface=" + state->TunName},
            Args{"interface", "ipv6", "delete", "route", kIPv6Halves[1], "interface=" + state->TunName}});
    }
    restoreDNSLock(runner_, state);
    if (state->addedSplitDef) {
      undo(HostStep::kSplitRoutes, "route",
           {Args{"delete", "0.0.0.0", "mask", "128.0.0.0", state->TunGateway},
            Args{"delete", "128.0.0.0", "mask", "128.0.0.0", state->TunGateway}});
    }
    if (state->addedServerRt && !state->ServerIP.empty()) {
      undo(HostStep::kServerRoute, "route", {Args{"delete", state->ServerIP}});
    }
  }

 private:
  // RouteIPv6IntoTunnel keeps IPv6 from leaving by the physical interfaces
  // while the tunnel (IPv4 only) is up: both halves of the IPv6 space go
  // into the adapter, which drops what it cannot carry. When either route
  // is refused, the first one is taken away again, so no half block stays.
  // A host with IPv6 switched off has nothing to leak: one log line, and
  // the connection goes on; any other refusal fails it.
  Status RouteIPv6IntoTunnel(RouteState& state) {
    if (auto st = announceStep(state, HostStep::kIPv6Block); !st) return st;
    const std::string iface = "interface=" + state.TunName;
    for (size_t i = 0; i < std::size(kIPv6Halves); ++i) {
      const Args args{"interface", "ipv6", "add", "route", kIPv6Halves[i], iface, "store=active"};
      const RunOutput run = runner_.RunWithOutput("netsh", args);
      if (run.ok()) continue;
      if (i > 0) (void)runner_.Run("netsh", Args{"interface", "ipv6", "delete", "route", kIPv6Halves[0], iface});
      Error err = ToolError(CommandText("netsh", args), run, /*trim=*/true);
      if (HostHasIPv6(lister_)) return Fail(std::move(err));
      DefaultLogger().Printf("IPv6 not blocked (IPv6 is off on this host): {}", err.text());
      return {};
    }
    state.addedV6Block = true;
    return {};
  }

  // serverRouteListed asks `route print` whether the server's host route
  // is there after a refused add: the refusal's words are only known for
  // English and Russian Windows, the table's layout for every language.
  bool serverRouteListed(const std::string& server_ip) {
    const RunOutput run = runner_.RunWithOutput("route", Args{"print", server_ip});
    return run.ok() && routePrintLists(run.output, server_ip);
  }

  Result<int> interfaceIndex(std::string_view tun_name) {
    const RunOutput run = runner_.RunWithOutput("netsh", Args{"interface", "ipv4", "show", "interfaces"});
    if (!run.ok()) return Fail(run.err);
    return parseInterfaceIndex(run.output, tun_name);
  }

  Status AddTunnelRoute(const char* dest, const std::string& gateway, int index) {
    const Args args{"add", dest, "mask", "128.0.0.0", gateway, "metric", "5", "if", std::to_string(index)};
    const RunOutput run = runner_.RunWithOutput("route", args);
    if (!run.ok()) return Fail(ToolError(fmt::format("route {}", ListText(args)), run));
    return {};
  }

  Runner& runner_;
  InterfaceLister lister_;
};

}  // namespace

std::unique_ptr<HostNetwork> NewNetshHostNetwork(Runner& runner, InterfaceLister lister) {
  return std::make_unique<NetshHostNetwork>(runner, std::move(lister));
}

}  // namespace tavro::clientnet
