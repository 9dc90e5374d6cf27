// What the per-OS socket files share over their systems' like-named calls:
// EndpointOf and NumericHostPort. For those files only: include it after
// the OS's socket headers.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "netutil/socket_os.h"

namespace tavro::netutil::os {

// EndpointOf fills an Endpoint from one answer of the system's resolver:
// addrinfo, or ADDRINFOW on Windows, whose fields are the same.
template <class AddrInfo>
Endpoint EndpointOf(const AddrInfo& ai) {
  Endpoint ep;
  ep.family = ai.ai_family;
  ep.socktype = ai.ai_socktype;
  ep.protocol = ai.ai_protocol;
  ep.addr_len = std::min<size_t>(ai.ai_addrlen, ep.addr.size());
  std::memcpy(ep.addr.data(), ai.ai_addr, ep.addr_len);
  if (ai.ai_family == AF_INET) {
    ep.ip_version = 4;
    std::memcpy(ep.ip.data(), &reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr, 4);
  } else if (ai.ai_family == AF_INET6) {
    ep.ip_version = 6;
    std::memcpy(ep.ip.data(), &reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr, 16);
  }
  return ep;
}

// NumericHostPort gives a socket address as numeric host and port texts.
inline std::pair<std::string, std::string> NumericHostPort(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  char port[16] = {};
  getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), port, sizeof(port),
              NI_NUMERICHOST | NI_NUMERICSERV);
  return {host, port};
}

}  // namespace tavro::netutil::os
