// The server name's resolution: a literal as it is, a name through
// LookupHost (per OS), asked for both address families, so that a name
// with only IPv6 addresses is told apart from a name that does not exist.
#include "clientnet/resolve.h"

#include <fmt/format.h>

#include "clientnet/host_network.h"

namespace tavro::clientnet {

std::string_view ServerHost(std::string_view server) {
  if (server.starts_with('[')) {
    const size_t close = server.find(']');
    if (close != std::string_view::npos && close + 1 < server.size() && server[close + 1] == ':' &&
        server.find_first_of("[]", close + 1) == std::string_view::npos) {
      return server.substr(1, close - 1);
    }
    return server;
  }
  const size_t colon = server.find(':');
  // No colon means no port; more than one is a bare IPv6 address.
  if (colon == std::string_view::npos || server.find(':', colon + 1) != std::string_view::npos) return server;
  if (server.find_first_of("[]") != std::string_view::npos) return server;
  return server.substr(0, colon);
}

Result<std::string> FirstIPv4(std::string_view host, const std::vector<IPAddr>& answers) {
  for (const IPAddr& ip : answers) {
    if (ip.is4 || ip.Is4In6()) return FormatIPv4(ip.V4());
  }
  return FailMsg(fmt::format("no A record for {}", host));
}

Result<std::string> ResolveServerIP(std::string_view server) {
  const std::string_view host = ServerHost(server);
  if (const auto ip = ParseIP(host)) return FormatIP(*ip);
  auto answers = LookupHost(host);
  if (!answers) return Fail(answers.error());
  return FirstIPv4(host, *answers);
}

}  // namespace tavro::clientnet
