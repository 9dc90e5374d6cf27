// The system resolver through getaddrinfo (Winsock is started once).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "clientnet/resolve.h"

namespace tavro::clientnet {

Result<std::vector<IPAddr>> LookupHost(std::string_view host) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
  if (rc != 0) return FailMsg(fmt::format("lookup {}: {}", name, gai_strerrorA(rc)));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, freeaddrinfo);
  std::vector<IPAddr> out;
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    IPAddr ip;
    if (ai->ai_family == AF_INET) {
      ip.is4 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(ip));
  }
  return out;
}

}  // namespace tavro::clientnet
