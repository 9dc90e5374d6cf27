// RouteState: the record of what one connection changed on the host, and
// must therefore restore. The engine creates and owns one per connection;
// HostNetwork::ApplyVPNRoutes fills in what it added and
// HostNetwork::RestoreRoutes undoes exactly that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::clientnet {

// dnsIfaceBackup is the saved DNS setting of one interface that the DNS lock
// emptied (Windows backend).
struct dnsIfaceBackup {
  std::string Name;                  // the interface name as the system reports it
  std::vector<std::string> Servers;  // IPv4 DNS servers, dotted, first-seen order, no repeats
  bool DHCP = false;                 // the interface took its DNS servers from DHCP
  // The IPv6 side, read apart from IPv4. Servers6 are the static IPv6
  // servers (canonical text, a zone kept), in order; DHCP6 is set when the
  // interface took them automatically, and also when its setting could not
  // be read or the backup predates the IPv6 side, which restores it as
  // automatic.
  std::vector<std::string> Servers6;
  bool DHCP6 = true;
};

// HostStep names a change that ApplyVPNRoutes makes to the host, for the
// restore journal.
enum class HostStep {
  kServerRoute,  // the host route to the server
  kSplitRoutes,  // the two half routes into the tunnel
  kDNSLock,      // the DNS lock (its saved settings are in the state)
  kIPv6Block,    // IPv6 kept from leaving by the physical interfaces
  kTrafficBlock, // the half routes into a blackhole after the tunnel ended (kill switch)
  kDNSRestore,   // the DNS lock being undone (Linux: the saved resolver file written back)
  kFirewall,     // the kill switch's firewall block (see Firewall), before anything else
  kServerRules,  // Linux: the rules keeping unmarked traffic to the server in the tunnel
};

struct RouteState;

// StepJournal is told of each step before it changes the host, with the
// state as it stands (for the DNS lock: with the saved settings already in
// it). A failure stops ApplyVPNRoutes before the step.
using StepJournal = std::function<Status(const RouteState&, HostStep)>;

struct RouteState {
  // Filled in by the engine before ApplyVPNRoutes.
  std::string ServerIP;    // the server's address as ResolveServerIP gives it
  std::string Gateway;     // the default gateway in use before the tunnel
  std::string GatewayIF;   // what carried the default route (see DefaultGateway)
  std::string TunName;     // the tunnel device's Name()
  std::string TunGateway;  // the next hop on the tunnel side
  std::vector<std::string> DNS;  // DNS servers to pin, the first one primary

  // Written by ApplyVPNRoutes: each flag is set once its step took effect.
  bool addedServerRt = false;  // the host route to the server is to be deleted
  bool addedSplitDef = false;  // both half routes through the tunnel were added

  // Written by the DNS lock.
  std::vector<dnsIfaceBackup> dnsBackups;  // other interfaces' settings (Windows)
  bool dnsLocked = false;                  // the lock must be undone
  // Linux: the bytes of the resolver file before the lock, or nullopt when
  // the file did not exist; meaningful only while dnsLocked is set and
  // dnsResolvedLink is empty.
  std::optional<std::string> resolvConfSaved;
  // Linux: the bytes of the resolver file write in progress or last made,
  // set before the write begins: a file that is a prefix of them is a write
  // of ours cut short by a crash. nullopt: no write made yet.
  std::optional<std::string> resolvConfWriting;
  // Linux: the link whose DNS servers were set through systemd-resolved
  // (resolvectl) instead of the resolver file; empty when the file was used.
  std::string dnsResolvedLink;

  // Written by ApplyVPNRoutes: a host route to the server was there before
  // connect; it is left in place (addedServerRt stays clear).
  bool serverRtExisted = false;

  // Written by ApplyVPNRoutes (Linux) after the half routes: the rules that
  // send unmarked traffic to the server into the tunnel are to be deleted.
  bool addedServerRules = false;

  // Written by ApplyVPNRoutes after the steps above: IPv6 is blocked.
  bool addedV6Block = false;
  // Written by BlockTraffic: the half routes are blackholes now.
  bool addedBlock = false;
  // Set by the engine: the kill switch's firewall block was put in force
  // for this connection. RestoreRoutes leaves it; `down`, the next connect
  // and a journal's replay lift it.
  bool addedFirewall = false;

  // Set by the engine when a restore journal is kept; empty otherwise.
  StepJournal journal;
  // replayed marks a state read back from a journal after the process that
  // made it ended without restoring: a restore then undoes only what is
  // still this program's (a resolver file that no longer holds the line
  // the lock wrote is left alone, and dnsLeftAlone is set).
  bool replayed = false;
  bool dnsLeftAlone = false;
  // Written by RestoreRoutes: the steps whose undo changed the host (a
  // command of it succeeded, the resolver file was written back), in the
  // order undone.
  std::vector<HostStep> undoneSteps;
  // Set by RestoreRoutes when a step could not be undone (what and why);
  // that step's record stays set, and the journal must be kept for the
  // next try.
  std::string undoFailed;
};

// announceStep tells state.journal, if any, of the step about to be made.
inline Status announceStep(const RouteState& state, HostStep step) {
  if (!state.journal) return {};
  return state.journal(state, step);
}

}  // namespace tavro::clientnet
