// The kill switch's block as Filtering Platform objects (Windows only): a
// provider and a sublayer of ours with fixed keys, and filters on the ALE
// connect and receive-accept layers, IPv4 and IPv6. The session is not
// dynamic and nothing is persistent, so the filters outlive the process
// that added them and not a reboot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "firewall/firewall.h"

namespace tavro::firewall {

struct WfpOptions {
  // The fwpuclnt.dll to load; empty: the system folder's, which is the only
  // one a release ever loads. Tests name the stand-in here.
  std::filesystem::path library;
  // The LUID of the adapter with this name; null: the system's
  // ConvertInterfaceAliasToLuid.
  std::function<Result<uint64_t>(std::string_view)> adapter_luid;
  // The program whose connection to the server is let through; empty: this
  // executable.
  std::filesystem::path program;
};

std::unique_ptr<Firewall> NewWfpFirewall(WfpOptions options);

}  // namespace tavro::firewall
