// The server name's lookup where the system's resolver answers (Windows):
// getaddrinfo through netutil's socket calls. Nothing there can mark the
// resolver's packets; the kill switch lets the system's DNS service out
// instead.
#include <cstring>

#include <fmt/format.h>

#include "clientnet/resolve.h"
#include "netutil/socket_os.h"

namespace tavro::clientnet {

Result<std::vector<IPAddr>> LookupHost(std::string_view host) {
  const std::string name(host);
  std::vector<netutil::os::Endpoint> endpoints;
  if (const int rc = netutil::os::Resolve(name.c_str(), nullptr, false, endpoints); rc != 0) {
    return FailMsg(fmt::format("lookup {}: {}", name, netutil::os::ResolverErrorText(rc)));
  }
  std::vector<IPAddr> out;
  for (const netutil::os::Endpoint& ep : endpoints) {
    if (ep.ip_version == 0) continue;
    IPAddr ip;
    ip.is4 = ep.ip_version == 4;
    std::memcpy(ip.bytes.data(), ep.ip.data(), ip.is4 ? 4 : 16);
    out.push_back(std::move(ip));
  }
  return out;
}

#ifndef _WIN32
// Windows reads its interfaces' servers (interfaces_win.cc).
Result<std::vector<std::string>> LookupResolvers() { return std::vector<std::string>(); }
#endif

}  // namespace tavro::clientnet
