// Firewall: the kill switch's block, kept as objects of the system's own
// firewall (an nftables table on Linux, Filtering Platform filters under a
// provider of ours on Windows) so that it outlives the process that made it:
// a crash, kill -9 or a killed window leaves the host blocked, not open,
// until an explicit disconnect, `down`, the next connect or the uninstaller
// lifts it. A reboot may clear it.
//
// While the block holds, only this leaves or enters the host: traffic on
// the tunnel adapter (once PermitAdapter let it), loopback, our own
// session's connection to the server's address and port, the lookup of the
// server's name, DHCP on the physical interfaces, IPv6 neighbour and router
// discovery, and with allow_lan the prefixes directly connected to the
// host's active physical interfaces. Everything else is dropped, IPv4 and
// IPv6.
//
// Implementations take no lock: the engine calls them from one thread at a
// time, as it does HostNetwork.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::firewall {

// FirewallPolicy is what a block lets through besides the adapter and
// loopback.
struct FirewallPolicy {
  std::string server_ip;  // the server's address as ResolveServerIP gives it
  uint16_t server_port = 0;
  // The resolvers the host used at connect, for the lookup of the server's
  // name (Windows: the DNS Client service to these, port 53 only).
  std::vector<std::string> resolvers;
  // Also let through the prefixes in lan_prefixes.
  bool allow_lan = false;
  // "address/length" of each private or link-local prefix directly
  // connected to an active physical interface (see clientnet::LanPrefixes).
  std::vector<std::string> lan_prefixes;
};

class Firewall {
 public:
  virtual ~Firewall() = default;

  // Block puts the block in force in one transaction, replacing a block of
  // ours already there (a crashed connection's), so that nothing is open in
  // between. On failure nothing of it is added and any block that was there
  // stays.
  virtual Status Block(const FirewallPolicy& policy) = 0;

  // PermitAdapter lets the tunnel adapter's traffic through the block, in
  // one transaction. `adapter` is the device's name (Windows looks up its
  // LUID).
  virtual Status PermitAdapter(std::string_view adapter) = 0;

  // Lift removes every object of ours (the table; the provider with its
  // sublayer and filters), whoever added them. Nothing there is success.
  virtual Status Lift() = 0;

  // Blocking tells whether a block of ours is in force.
  virtual Result<bool> Blocking() = 0;
};

// DefaultFirewall is this OS's firewall (nftables on Linux, the Filtering
// Platform on Windows). It lives for the whole process and must never be
// deleted.
Firewall& DefaultFirewall();

}  // namespace tavro::firewall
