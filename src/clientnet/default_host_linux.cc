// On Linux the host's network is changed through `ip` and the resolver file.
#include "clientnet/host_network.h"

namespace tavro::clientnet {

HostNetwork& DefaultHostNetwork() {
  static HostNetwork* const host = NewLinuxHostNetwork().release();
  return *host;
}

}  // namespace tavro::clientnet
