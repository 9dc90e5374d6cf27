// The host's local prefixes on Linux, from getifaddrs: each address of an
// interface that is up, with its netmask's length.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "clientnet/host_network.h"
#include "clientnet/ipaddr.h"
#include "clientnet/lan_prefixes.h"

namespace tavro::clientnet {

namespace {

int MaskBits(const sockaddr* mask) {
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

}  // namespace

// Entries without an address or mask, interfaces that are down or loopback, the tunnel adapter and
// families other than IPv4 and IPv6 are skipped. Each remaining address goes through LanPrefixOf,
// which drops public addresses.
Result<std::vector<std::string>> LanPrefixes() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Error::Errno("getifaddrs", errno));
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_name == nullptr || std::string_view(a->ifa_name) == kTunnelAdapter) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    IPAddr ip;
    ip.is4 = family == AF_INET;
    if (ip.is4) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    }
    std::optional<std::string> prefix = LanPrefixOf(FormatIP(ip), MaskBits(a->ifa_netmask));
    if (prefix && std::ranges::find(out, *prefix) == out.end()) out.push_back(std::move(*prefix));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tavro::clientnet
