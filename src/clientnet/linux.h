// The Linux backend's pieces, exposed for its tests: the marked name
// lookup, the reader of `ip -4 route show default` and the DNS lock over
// the resolver file or systemd-resolved.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/host_network.h"
#include "clientnet/ipaddr.h"
#include "clientnet/route_state.h"
#include "clientnet/runner.h"

namespace tavro::clientnet {

// MarkedLookup says how LookupMarked asks.
struct MarkedLookup {
  uint32_t mark = 0;  // SO_MARK of every socket the lookup opens; 0: none
  // "address" or "address:port" of each name server to ask instead of the
  // resolver file's; empty: the resolver file's.
  std::vector<std::string> servers;
  // The resolver file to read; empty: /etc/resolv.conf, or
  // systemd-resolved's list of its upstream servers when that file is its
  // stub (the stub at 127.0.0.53 would ask them unmarked).
  std::string resolv_conf;
  // The whole lookup's limit, whatever the resolver file's timeouts say.
  std::chrono::milliseconds limit{15000};
};

// LookupMarked is LookupHost's lookup with its choices open to tests.
// Fails as LookupHost does.
Result<std::vector<IPAddr>> LookupMarked(std::string_view host, const MarkedLookup& how);

// MarkedLookupResolvers lists the name servers LookupMarked would ask.
Result<std::vector<std::string>> MarkedLookupResolvers(const MarkedLookup& how);

// parseIPRouteDefault finds the first "default via <address> ... dev <name>"
// line. Fails with "default gateway not found".
Result<DefaultGateway> parseIPRouteDefault(std::string_view output);

// ResolverWrite is write(2) as the DNS lock calls it on the resolver file;
// tests put a hook of their own in its place (a crash in mid-write).
using ResolverWrite = std::function<ssize_t(int fd, const void* data, size_t size)>;

// LinuxDNS is where the Linux DNS lock works.
struct LinuxDNS {
  Runner& runner;
  std::string resolv_conf;
  std::function<bool()> has_resolvectl;
  ResolverWrite write_fn = nullptr;  // empty: write(2)
};

// usesSystemdResolved reports whether DNS is managed by systemd-resolved:
// the resolver file is a symbolic link into run/systemd/resolve/ and
// resolvectl is available.
bool usesSystemdResolved(const LinuxDNS& dns);

// applyDNSLock points name resolution at state.DNS (the entries that are IP
// addresses, the first one, which must be one, primary): through
// `resolvectl dns` on the tunnel link where systemd-resolved manages DNS,
// otherwise by saving the resolver file's bytes and writing "nameserver"
// lines in their place. Does nothing for a null state or an empty list.
// Fails with "invalid DNS address <quoted>" or a read error (nothing
// changed), or "set TUN DNS: ..." after putting everything back.
Status applyDNSLock(const LinuxDNS& dns, RouteState* state);

// renewDNSLock, when another program has written the resolver file in
// place of the lock's since, saves that file's bytes as the ones to put
// back (announced to the journal as kDNSLock) and writes the lock's again.
// Returns the file's path then; nothing while the lock's file is in place,
// under systemd-resolved, or for a state not locked.
Result<std::vector<std::string>> renewDNSLock(const LinuxDNS& dns, RouteState& state);

// restoreDNSLock puts the saved bytes back (or removes a file that did not
// exist before), or reverts the tunnel link in systemd-resolved; only once.
// A write back is announced to the journal as kDNSRestore first. For a
// state read back from a journal, only a file that is still ours is put
// back: one that holds the marker line, or is empty, or is a prefix of the
// write in progress (resolvConfWriting); any other is left alone
// (dnsLeftAlone). A write back that fails leaves the lock recorded and
// says why in undoFailed.
void restoreDNSLock(const LinuxDNS& dns, RouteState* state);

// HoldsMarkerLine reports whether a resolver file's text holds the line
// that the DNS lock writes at the top of the file it puts in place.
bool HoldsMarkerLine(std::string_view text);

// HasResolvectl reports whether "resolvectl" is an executable in one of the
// system's tool folders (see FindSystemTool).
bool HasResolvectl();

}  // namespace tavro::clientnet
