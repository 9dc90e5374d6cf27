// On Windows the host's network is changed through `netsh` and `route`.
#include "clientnet/host_network.h"

namespace tavro::clientnet {

HostNetwork& DefaultHostNetwork() {
  static HostNetwork* const host = NewNetshHostNetwork(DefaultRunner()).release();
  return *host;
}

}  // namespace tavro::clientnet
