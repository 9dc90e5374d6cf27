// The server name resolution behind ResolveServerIP, split so that the
// choice of answer can be tested without a resolver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientnet/ipaddr.h"

namespace tavro::clientnet {

// LookupHost looks up every address of host. On Linux the hosts file
// answers first, then the name servers LookupResolvers lists, asked from
// sockets that carry the session's mark (kSessionMark) so that the lookup
// passes the kill switch's block; elsewhere the system's resolver answers.
// Fails with "lookup <host>: <resolver's reason>".
Result<std::vector<IPAddr>> LookupHost(std::string_view host);

// LookupResolvers lists the addresses of the name servers LookupHost asks:
// on Linux the resolver file's as it reads now (so read it before the DNS
// lock rewrites that file); on Windows those the system's DNS service asks,
// the DNS servers of the active interfaces other than loopback and the
// tunnel adapter, read through the adapter list (no command), before the
// DNS lock empties them; empty on other systems.
Result<std::vector<std::string>> LookupResolvers();

// ServerHost returns the host part of "host:port" or "[v6]:port"; text that
// does not split that way is the host as a whole.
std::string_view ServerHost(std::string_view server);

// FirstIPv4 returns the first IPv4 answer (mapped IPv6 counts) in dotted
// form, or "no A record for <host>".
Result<std::string> FirstIPv4(std::string_view host, const std::vector<IPAddr>& answers);

}  // namespace tavro::clientnet
