// What the interface list tells about the host as a whole, on every OS.
#include <algorithm>

#include "clientnet/host_network.h"

namespace tavro::clientnet {

bool HostHasIPv6(const InterfaceLister& lister) {
  auto list = lister();
  if (!list) return true;
  return std::ranges::any_of(*list, [](const NetInterface& i) {
    return !i.loopback && std::ranges::any_of(i.addresses, [](const std::string& a) {
      return a.find(':') != std::string::npos;
    });
  });
}

}  // namespace tavro::clientnet
