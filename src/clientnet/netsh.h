// The Windows backend's pieces: readers of `route print`, `netsh interface
// ipv4 show interfaces` and `netsh interface ipv4|ipv6 show dnsservers` output,
// and the DNS lock that pins the tunnel adapter's DNS servers while the
// tunnel is up. All of it runs commands only through a Runner, so it builds
// and is tested on every OS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/host_network.h"
#include "clientnet/route_state.h"
#include "clientnet/runner.h"

namespace tavro::clientnet {

// parseRoutePrint finds the default route in `route print 0.0.0.0` output:
// among the lines that start "0.0.0.0 0.0.0.0" and whose third word is an
// IP address, the one with the lowest metric (fifth word), the first such
// line when the route is listed without a metric; it gives the gateway
// (third word) and the interface address (fourth). Fails with "default
// gateway not found".
Result<DefaultGateway> parseRoutePrint(std::string_view output);

// routePrintLists reports whether `route print <destination>` output lists
// a host route to `destination` (a line "<destination> 255.255.255.255 ..."),
// whatever the language of the rest.
bool routePrintLists(std::string_view output, std::string_view destination);

// parseInterfaceIndex finds the tunnel adapter's index in `netsh interface
// ipv4 show interfaces` output: the first line whose first word is a
// decimal number and whose name (what follows the fourth word, trimmed) is
// `name` exactly. Fails with "interface index for <quoted name> not found".
Result<int> parseInterfaceIndex(std::string_view output, std::string_view name);

// NetshDNSServers is what `netsh interface ipv4 show dnsservers` says about
// one interface.
struct NetshDNSServers {
  std::vector<std::string> servers;  // IPv4, dotted, first-seen order, no repeats
  bool dhcp = false;                 // "DHCP" appears anywhere, in any case
};
NetshDNSServers parseNetshDNSServers(std::string_view output);

// parseNetshDNSServers6 reads `netsh interface ipv6 show dnsservers` output
// the same way: servers are the IPv6 addresses (not IPv4-mapped), in
// canonical text with their zone, first-seen order, no repeats.
NetshDNSServers parseNetshDNSServers6(std::string_view output);

// isSkippableDNSIface reports whether the DNS lock leaves an interface
// alone: a blank name, the tunnel adapter itself (ignoring case), or a name
// that contains "loopback" or "замыкания" in any letter case.
bool isSkippableDNSIface(std::string_view name, std::string_view tun_name);

// applyDNSLock pins state.TunName's DNS servers to state.DNS and saves, then
// empties, the DNS settings of every other interface that has an IPv4
// address. Does nothing for a null state or an empty DNS list. Fails with
// "invalid DNS address <quoted>" (nothing changed), the lister's error
// (nothing changed), or "set TUN DNS: <cause> (<output>)" after putting the
// other interfaces back.
Status applyDNSLock(Runner& runner, const InterfaceLister& lister, RouteState* state);

// renewDNSLock extends a DNS lock in place to the interfaces with an IPv4
// address that came up since (a new network adapter): their settings are
// saved (announced to the journal as kDNSLock) and emptied like the others'.
// Returns the names of those interfaces; nothing for a state not locked.
// Fails with the lister's or the journal's error (nothing changed).
Result<std::vector<std::string>> renewDNSLock(Runner& runner, const InterfaceLister& lister, RouteState& state);

// restoreDNSLock puts back what applyDNSLock saved, once; later calls, a
// null state and a state never locked do nothing. Failures are ignored.
void restoreDNSLock(Runner& runner, RouteState* state);

}  // namespace tavro::clientnet
