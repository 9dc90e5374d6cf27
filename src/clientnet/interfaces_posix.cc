// The system's list of network interfaces through getifaddrs: one entry per
// interface name, in the order the system gives them, with its addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "clientnet/host_network.h"
#include "clientnet/ipaddr_sockaddr.h"

namespace tavro::clientnet {

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail(Error::Errno("list interfaces", errno));
  std::vector<NetInterface> out;
  for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
    auto it = std::ranges::find(out, std::string_view(ifa->ifa_name), &NetInterface::name);
    if (it == out.end()) {
      out.push_back({ifa->ifa_name, (ifa->ifa_flags & IFF_LOOPBACK) != 0, {}});
      it = out.end() - 1;
    }
    if (auto text = SockaddrText(ifa->ifa_addr)) it->addresses.push_back(std::move(*text));
  }
  freeifaddrs(raw);
  return out;
}

}  // namespace tavro::clientnet
