// The Linux backend: routes with `ip` (argument lists, never a shell) and
// the DNS lock over the resolver file or systemd-resolved. It keeps the
// same record as the Windows backend, so RestoreRoutes removes exactly the
// routes that ApplyVPNRoutes added and nothing else.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"
#include "clientnet/host_network.h"
#include "clientnet/ipaddr.h"
#include "clientnet/linux.h"
#include "clientnet/session_mark.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

using Args = std::vector<std::string>;

constexpr const char* kIPv6Halves[] = {"::/1", "8000::/1"};

// The policy routing that keeps the server's address in the tunnel for
// everything but our own marked session: marked traffic to the server
// looks up the main table (its host route); the rest to the server looks
// up a table of ours whose default route is the tunnel.
constexpr const char* kServerTable = "29793";  // 0x7461, as the mark
constexpr const char* kMarkedRulePref = "29790";
constexpr const char* kTunnelRulePref = "29791";

// The nftables table that drops IPv6 while the tunnel is up, beside the
// unreachable halves: a more specific route would beat those.
constexpr const char* kIPv6Table = "tavro_ipv6";

std::string IPv6TableScript(const std::string& tun) {
  return fmt::format(
      "add table ip6 {0} ; add chain ip6 {0} output {{ type filter hook output priority filter ; policy drop ; }} ; "
      "add rule ip6 {0} output oifname \"lo\" accept ; add rule ip6 {0} output oifname \"{1}\" accept ; "
      "add rule ip6 {0} output icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} accept ; "
      "add rule ip6 {0} output udp dport 547 accept",
      kIPv6Table, tun);
}

class LinuxHostNetwork : public HostNetwork {
 public:
  explicit LinuxHostNetwork(LinuxHostOptions options)
      : runner_(options.runner != nullptr ? *options.runner : DefaultRunner()),
        dns_{runner_, std::move(options.resolv_conf), std::move(options.has_resolvectl),
             std::move(options.resolv_conf_write)},
        has_ipv6_(options.has_ipv6 ? std::move(options.has_ipv6) : [] { return HostHasIPv6(ListInterfaces); }) {}

  Result<DefaultGateway> CaptureDefaultGateway() override {
    const RunOutput run = runner_.RunWithOutput("ip", Args{"-4", "route", "show", "default"});
    if (!run.ok()) return Fail(ToolError("ip route show default", run, /*trim=*/true));
    return parseIPRouteDefault(run.output);
  }

  Result<std::string> ResolveServerIP(std::string_view server) override {
    return clientnet::ResolveServerIP(server);
  }

  Status ApplyVPNRoutes(RouteState& state) override {
    // A host route to the server that is there before connect is the
    // host's own: it is used as it is and stays at restore. It is looked for
    // before the journal is written, so that a crash right after cannot
    // make a replay delete it.
    const RunOutput existing =
        runner_.RunWithOutput("ip", Args{"-4", "route", "show", "exact", state.ServerIP + "/32"});
    state.serverRtExisted = existing.ok() && !TrimSpace(existing.output).empty();
    if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
    if (!state.serverRtExisted) {
      Args server{"-4", "route", "add", state.ServerIP + "/32", "via", state.Gateway};
      if (!state.GatewayIF.empty()) server.insert(server.end(), {"dev", state.GatewayIF});
      const RunOutput run = runner_.RunWithOutput("ip", server);
      if (run.ok()) {
        state.addedServerRt = true;
      } else if (routeAlreadyExists(run.output)) {
        state.serverRtExisted = true;  // added by someone else in between
      } else {
        return Fail(ToolError("route add server", run, /*trim=*/true));
      }
    }
    if (auto st = announceStep(state, HostStep::kSplitRoutes); !st) return st;
    for (const char* dest : {"0.0.0.0/1", "128.0.0.0/1"}) {
      if (auto added = AddTunnelRoute(dest, state.TunName); !added) return added;
    }
    state.addedSplitDef = true;
    if (auto st = KeepServerInTunnel(state); !st) return st;
    if (auto st = applyDNSLock(dns_, &state); !st) return st;
    return BlockIPv6(state);
  }

  // One `replace`: the route never goes missing in between. A route that
  // was the host's own is this connection's from then on: it now leads
  // through the new gateway, and goes at restore.
  Status MoveServerRoute(RouteState& state, const DefaultGateway& gateway) override {
    state.Gateway = gateway.gateway;
    state.GatewayIF = gateway.iface;
    state.serverRtExisted = false;
    if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
    Args args{"-4", "route", "replace", state.ServerIP + "/32", "via", state.Gateway};
    if (!state.GatewayIF.empty()) args.insert(args.end(), {"dev", state.GatewayIF});
    state.addedServerRt = true;
    const RunOutput run = runner_.RunWithOutput("ip", args);
    if (!run.ok()) return Fail(ToolError("route replace server", run, /*trim=*/true));
    return {};
  }

  Result<std::vector<std::string>> RenewDNSLock(RouteState& state) override { return renewDNSLock(dns_, state); }

  // The blackholes replace the routes into the tunnel in one step each, so
  // no packet finds the physical default route in between.
  Status BlockTraffic(RouteState& state) override {
    if (auto st = announceStep(state, HostStep::kTrafficBlock); !st) return st;
    state.addedBlock = true;
    for (const char* dest : {"0.0.0.0/1", "128.0.0.0/1"}) {
      const Args args{"-4", "route", "replace", "blackhole", dest};
      const RunOutput run = runner_.RunWithOutput("ip", args);
      if (!run.ok()) return Fail(ToolError(fmt::format("route {}", ListText(args)), run, /*trim=*/true));
    }
    return {};
  }

  void RestoreRoutes(RouteState* state) override {
    if (state == nullptr) return;
    // Each step counts as undone when one of its deletions succeeded: `ip`
    // fails for a route that is gone already (with the adapter, say).
    const auto undo = [&](HostStep step, std::initializer_list<Args> commands) {
      bool changed = false;
      for (const Args& args : commands) changed = runner_.Run("ip", args).has_value() || changed;
      if (changed) state->undoneSteps.push_back(step);
    };
    if (state->addedV6Block) {
      undo(HostStep::kIPv6Block, {Args{"-6", "route", "del", "unreachable", kIPv6Halves[0]},
                                  Args{"-6", "route", "del", "unreachable", kIPv6Halves[1]}});
      const bool dropped = runner_.Run("nft", Args{"delete", "table", "ip6", kIPv6Table}).has_value();
      if (dropped && std::ranges::find(state->undoneSteps, HostStep::kIPv6Block) == state->undoneSteps.end()) {
        state->undoneSteps.push_back(HostStep::kIPv6Block);
      }
    }
    restoreDNSLock(dns_, state);
    if (state->addedServerRules) {
      undo(HostStep::kServerRules, {Args{"-4", "rule", "del", "pref", kTunnelRulePref},
                                    Args{"-4", "rule", "del", "pref", kMarkedRulePref},
                                    Args{"-4", "route", "flush", "table", kServerTable}});
    }
    if (state->addedBlock) {
      undo(HostStep::kTrafficBlock, {Args{"-4", "route", "del", "blackhole", "0.0.0.0/1"},
                                     Args{"-4", "route", "del", "blackhole", "128.0.0.0/1"}});
    } else if (state->addedSplitDef) {
      undo(HostStep::kSplitRoutes, {Args{"-4", "route", "del", "0.0.0.0/1", "dev", state->TunName},
                                    Args{"-4", "route", "del", "128.0.0.0/1", "dev", state->TunName}});
    }
    if (state->addedServerRt && !state->ServerIP.empty()) {
      undo(HostStep::kServerRoute, {Args{"-4", "route", "del", state->ServerIP + "/32"}});
    }
  }

 private:
  // BlockIPv6 keeps IPv6 from leaving by the physical interfaces while the
  // tunnel (IPv4 only) is up: the two halves of the IPv6 space become
  // unreachable, more specific than any default route. When either route
  // is refused, the first one is taken away again, so no half block stays.
  // A host with IPv6 switched off has nothing to leak: one log line, and
  // the connection goes on; any other refusal fails it.
  Status BlockIPv6(RouteState& state) {
    if (auto st = announceStep(state, HostStep::kIPv6Block); !st) return st;
    for (size_t i = 0; i < std::size(kIPv6Halves); ++i) {
      const Args args{"-6", "route", "add", "unreachable", kIPv6Halves[i]};
      const RunOutput run = runner_.RunWithOutput("ip", args);
      if (run.ok()) continue;
      if (i > 0) (void)runner_.Run("ip", Args{"-6", "route", "del", "unreachable", kIPv6Halves[0]});
      Error err = ToolError(fmt::format("route {}", ListText(args)), run, /*trim=*/true);
      if (has_ipv6_()) return Fail(std::move(err));
      DefaultLogger().Printf("IPv6 not blocked (IPv6 is off on this host): {}", err.text());
      return {};
    }
    state.addedV6Block = true;
    const RunOutput run = runner_.RunWithOutput("nft", Args{IPv6TableScript(state.TunName)});
    if (!run.ok()) {
      Error err = ToolError("nft add table ip6 " + std::string(kIPv6Table), run, /*trim=*/true);
      if (has_ipv6_()) return Fail(std::move(err));
      DefaultLogger().Printf("IPv6 not dropped by the firewall (IPv6 is off on this host): {}", err.text());
    }
    return {};
  }

  // KeepServerInTunnel: see kServerTable. Recorded before the first
  // command, as deleting what is not there changes nothing.
  Status KeepServerInTunnel(RouteState& state) {
    if (auto st = announceStep(state, HostStep::kServerRules); !st) return st;
    state.addedServerRules = true;
    const std::string server = state.ServerIP + "/32";
    const std::string mark = fmt::format("0x{:x}", kSessionMark);
    for (const Args& args : {Args{"-4", "route", "replace", "default", "dev", state.TunName, "table", kServerTable},
                             Args{"-4", "rule", "add", "pref", kMarkedRulePref, "fwmark", mark, "to", server, "lookup",
                                  "main"},
                             Args{"-4", "rule", "add", "pref", kTunnelRulePref, "to", server, "lookup", kServerTable}}) {
      const RunOutput run = runner_.RunWithOutput("ip", args);
      if (!run.ok()) return Fail(ToolError(fmt::format("route {}", ListText(args)), run, /*trim=*/true));
    }
    return {};
  }

  Status AddTunnelRoute(const char* dest, const std::string& tun) {
    const Args args{"-4", "route", "add", dest, "dev", tun};
    const RunOutput run = runner_.RunWithOutput("ip", args);
    if (!run.ok()) return Fail(ToolError(fmt::format("route {}", ListText(args)), run, /*trim=*/true));
    return {};
  }

  Runner& runner_;
  LinuxDNS dns_;
  std::function<bool()> has_ipv6_;
};

}  // namespace

Result<DefaultGateway> parseIPRouteDefault(std::string_view output) {
  for (std::string_view line : Lines(output)) {
    const auto f = Fields(line);
    if (f.empty() || f[0] != "default") continue;
    DefaultGateway gw;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via" && ParseIP(f[i + 1])) gw.gateway = f[i + 1];
      if (f[i] == "dev") gw.iface = f[i + 1];
    }
    // A default route straight onto a link has no gateway; look further.
    if (!gw.gateway.empty()) return gw;
  }
  return FailMsg("default gateway not found");
}

std::unique_ptr<HostNetwork> NewLinuxHostNetwork(LinuxHostOptions options) {
  return std::make_unique<LinuxHostNetwork>(std::move(options));
}

}  // namespace tavro::clientnet
