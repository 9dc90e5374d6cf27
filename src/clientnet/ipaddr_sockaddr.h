// SockaddrText: the canonical text of a socket address the system hands
// back (an interface's or a DNS server's), shared by the per-OS interface
// lists. For those files only: include it after the OS's socket headers.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "clientnet/ipaddr.h"

namespace tavro::clientnet {

// SockaddrText prints an IPv4 or IPv6 address as FormatIP does; nullopt for
// a missing address or another family.
inline std::optional<std::string> SockaddrText(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    ip.is4 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return FormatIP(ip);
}

}  // namespace tavro::clientnet
