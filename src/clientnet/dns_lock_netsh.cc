// The Windows DNS lock: the tunnel adapter gets the tunnel's DNS servers,
// every other interface with an IPv4 address has its IPv4 and IPv6 DNS
// settings saved and emptied, and the saved settings are put back when the
// tunnel goes down. Only the command
// that pins the adapter's primary server is checked; the rest is best
// effort.
#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "clientnet/ipaddr.h"
#include "clientnet/netsh.h"
#include "clientnet/tool_text.h"

namespace tavro::clientnet {

namespace {

using Args = std::vector<std::string>;

std::string NameArg(std::string_view name) { return "name=" + std::string(name); }
std::string IndexArg(size_t position) { return fmt::format("index={}", position); }

bool HasIPv4(const NetInterface& iface) {
  return std::ranges::any_of(iface.addresses, [](const std::string& a) {
    const auto ip = ParseIP(a);
    return ip && (ip->is4 || ip->Is4In6());
  });
}

// readIPv6DNS fills the IPv6 side of `b`. A query that fails or says
// nothing leaves it automatic, as restores before this side was read did.
void readIPv6DNS(Runner& runner, dnsIfaceBackup& b) {
  const RunOutput run =
      runner.RunWithOutput("netsh", Args{"interface", "ipv6", "show", "dnsservers", NameArg(b.Name)});
  if (!run.ok() || TrimSpace(run.output).empty()) return;
  NetshDNSServers dns = parseNetshDNSServers6(run.output);
  b.DHCP6 = dns.dhcp;
  if (!dns.dhcp) b.Servers6 = std::move(dns.servers);
}

// snapshotOtherDNS saves the DNS settings of every interface with an IPv4
// address, other than the tunnel and those already in `known`.
Result<std::vector<dnsIfaceBackup>> snapshotOtherDNS(Runner& runner, const InterfaceLister& lister,
                                                    std::string_view tun_name,
                                                    const std::vector<dnsIfaceBackup>& known = {}) {
  auto ifaces = lister();
  if (!ifaces) return Fail(ifaces.error());
  std::vector<dnsIfaceBackup> saved;
  for (const NetInterface& iface : *ifaces) {
    if (iface.loopback || isSkippableDNSIface(iface.name, tun_name) || !HasIPv4(iface)) continue;
    if (std::ranges::any_of(known, [&](const dnsIfaceBackup& b) { return b.Name == iface.name; })) continue;
    const RunOutput run =
        runner.RunWithOutput("netsh", Args{"interface", "ipv4", "show", "dnsservers", NameArg(iface.name)});
    if (!run.ok()) continue;
    NetshDNSServers dns = parseNetshDNSServers(run.output);
    dnsIfaceBackup b;
    b.Name = iface.name;
    b.Servers = std::move(dns.servers);
    b.DHCP = dns.dhcp;
    readIPv6DNS(runner, b);
    saved.push_back(std::move(b));
  }
  return saved;
}

void clearIfaceDNS(Runner& runner, const std::string& name) {
  const RunOutput run = runner.RunWithOutput(
      "netsh", Args{"interface", "ip", "set", "dns", NameArg(name), "static", "none", "validate=no"});
  if (!run.ok()) return;
  (void)runner.Run("netsh",
                   Args{"interface", "ipv6", "set", "dnsservers", NameArg(name), "source=static", "address=none"});
}

bool restoreIfaceDNS(Runner& runner, const dnsIfaceBackup& b) {
  if (b.Name.empty()) return false;
  bool changed = false;
  const auto run = [&](const Args& args) { changed = runner.Run("netsh", args).has_value() || changed; };
  if (b.DHCP || b.Servers.empty()) {
    run(Args{"interface", "ip", "set", "dns", NameArg(b.Name), "dhcp", "validate=no"});
  } else {
    run(Args{"interface", "ip", "set", "dns", NameArg(b.Name), "static", b.Servers[0], "validate=no"});
    for (size_t i = 1; i < b.Servers.size(); ++i) {
      run(Args{"interface", "ip", "add", "dns", NameArg(b.Name), b.Servers[i], IndexArg(i + 1), "validate=no"});
    }
  }
  if (b.DHCP6) {
    run(Args{"interface", "ipv6", "set", "dnsservers", NameArg(b.Name), "source=dhcp"});
  } else if (b.Servers6.empty()) {
    // Static and empty is what the lock left; it is said again so that the
    // interface counts as put back.
    run(Args{"interface", "ipv6", "set", "dnsservers", NameArg(b.Name), "source=static", "address=none"});
  } else {
    run(Args{"interface", "ipv6", "set", "dnsservers", NameArg(b.Name), "source=static", "address=" + b.Servers6[0],
             "validate=no"});
    for (size_t i = 1; i < b.Servers6.size(); ++i) {
      run(Args{"interface", "ipv6", "add", "dnsservers", NameArg(b.Name), "address=" + b.Servers6[i],
               IndexArg(i + 1), "validate=no"});
    }
  }
  return changed;
}

// PinTunnelDNS sets the adapter's servers: the primary is checked, further
// entries that are not addresses are skipped without renumbering the rest.
Status PinTunnelDNS(Runner& runner, RouteState& state, std::string_view primary) {
  const RunOutput run = runner.RunWithOutput(
      "netsh",
      Args{"interface", "ip", "set", "dns", NameArg(state.TunName), "static", std::string(primary), "validate=no"});
  if (!run.ok()) return Fail(ToolError("set TUN DNS", run, /*trim=*/true));
  for (size_t i = 1; i < state.DNS.size(); ++i) {
    const std::string_view server = TrimSpace(state.DNS[i]);
    if (!ParseIP(server)) continue;
    (void)runner.Run("netsh", Args{"interface", "ip", "add", "dns", NameArg(state.TunName), std::string(server),
                                   IndexArg(i + 1), "validate=no"});
  }
  (void)runner.Run("netsh", Args{"interface", "ipv4", "set", "interface", "interface=" + state.TunName, "metric=1"});
  return {};
}

}  // namespace

Status applyDNSLock(Runner& runner, const InterfaceLister& lister, RouteState* state) {
  if (state == nullptr || state->DNS.empty()) return {};
  const std::string_view primary = TrimSpace(state->DNS[0]);
  if (!ParseIP(primary)) return FailMsg(fmt::format("invalid DNS address {}", Quote(primary)));
  auto saved = snapshotOtherDNS(runner, lister, state->TunName);
  if (!saved) return Fail(saved.error());
  state->dnsBackups = std::move(*saved);
  state->dnsLocked = true;
  if (auto st = announceStep(*state, HostStep::kDNSLock); !st) {
    state->dnsBackups.clear();
    state->dnsLocked = false;
    return st;
  }
  for (const dnsIfaceBackup& b : state->dnsBackups) clearIfaceDNS(runner, b.Name);
  if (auto pinned = PinTunnelDNS(runner, *state, primary); !pinned) {
    restoreDNSLock(runner, state);
    return pinned;
  }
  return {};
}

Result<std::vector<std::string>> renewDNSLock(Runner& runner, const InterfaceLister& lister, RouteState& state) {
  std::vector<std::string> renewed;
  if (!state.dnsLocked) return renewed;
  auto added = snapshotOtherDNS(runner, lister, state.TunName, state.dnsBackups);
  if (!added) return Fail(added.error());
  if (added->empty()) return renewed;
  const size_t before = state.dnsBackups.size();
  state.dnsBackups.insert(state.dnsBackups.end(), added->begin(), added->end());
  if (auto st = announceStep(state, HostStep::kDNSLock); !st) {
    state.dnsBackups.resize(before);
    return Fail(st.error());
  }
  for (const dnsIfaceBackup& b : *added) {
    clearIfaceDNS(runner, b.Name);
    renewed.push_back(b.Name);
  }
  return renewed;
}

void restoreDNSLock(Runner& runner, RouteState* state) {
  if (state == nullptr || !state->dnsLocked) return;
  bool changed = false;
  for (const dnsIfaceBackup& b : state->dnsBackups) changed = restoreIfaceDNS(runner, b) || changed;
  if (changed) state->undoneSteps.push_back(HostStep::kDNSLock);
  state->dnsBackups.clear();
  state->dnsLocked = false;
}

}  // namespace tavro::clientnet
