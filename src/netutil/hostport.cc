/*
 * Splits an address text into host and port and joins the two back together, in the shapes
 * "host:port" and "[host]:port". SplitHostPort treats the last colon as the port separator. For a
 * bracketed host, the closing bracket must sit right before that colon. Every failure is built by
 * AddrError and quotes the whole input. JoinHostPort brackets a host that contains a colon, so for
 * a host without brackets its output splits back into the same pair.
 */
#include "netutil/hostport.h"

#include <fmt/format.h>

namespace tavro::netutil {

namespace {

Error AddrError(std::string_view address, std::string_view why) {
  return Error::Msg(fmt::format("address {}: {}", address, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  // An empty address fails here too, since it has no colon, so the bracket check below never sees
  // an empty text.
  if (colon == std::string_view::npos) return Fail(AddrError(address, "missing port in address"));
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(address, "missing ']' in address"));
    // "[2001:db8::1]" ends at its ']', so it fails as a missing port, not as too many colons.
    if (end + 1 == address.size()) return Fail(AddrError(address, "missing port in address"));
    // For "[::1]x:1" the ']' is at 4 and the last colon at 6; 4 + 1 != 6, so it fails.
    if (end + 1 != colon) return Fail(AddrError(address, "too many colons in address"));
    host = address.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail(AddrError(address, "unexpected '[' in address"));
    }
  } else {
    host = address.substr(0, colon);
    // An unbracketed "2001:db8::1" leaves host "2001:db8:", which still holds a colon.
    if (host.find(':') != std::string_view::npos) return Fail(AddrError(address, "too many colons in address"));
    if (host.find_first_of("[]") != std::string_view::npos) {
      return Fail(AddrError(address, "unexpected '[' in address"));
    }
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return Fail(AddrError(address, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tavro::netutil
