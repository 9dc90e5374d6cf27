// Asking the holder of the tunnel lock to disconnect is not done on
// Windows yet: `down` there only undoes what a dead connection left.
#include "cmd/down_stop.h"

namespace tavro::cmd {

std::string StopTunnelHolder(const std::filesystem::path&, std::chrono::milliseconds) { return ""; }

}  // namespace tavro::cmd
