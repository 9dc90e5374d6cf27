// Giving a new adapter its address, mask and MTU through the host's tools,
// retried while the adapter is not ready yet. Portable: the commands go
// through a Runner, so the Windows command lines are tested on every OS.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "clientnet/ipaddr.h"
#include "clientnet/runner.h"

namespace tavro::clienttun {

// configureWindowsIP sets the static address and mask with netsh (checked:
// "<command line>: <cause> (<output>)"), then enables the adapter and sets
// its MTU (results ignored).
Status configureWindowsIP(clientnet::Runner& runner, std::string_view name, const clientnet::IPv4Prefix& address,
                          int mtu);

// configureLinuxIP does the same with `ip`: the address (checked), link up
// and MTU (ignored).
Status configureLinuxIP(clientnet::Runner& runner, std::string_view name, const clientnet::IPv4Prefix& address,
                        int mtu);

// RetryUntil runs attempt at once and then every `interval` until it
// succeeds or `limit` has passed since the first attempt, the last attempt
// coming when it has (never a pause after it); returns the last attempt's
// result.
Status RetryUntil(const std::function<Status()>& attempt, std::chrono::milliseconds interval,
                  std::chrono::milliseconds limit);

}  // namespace tavro::clienttun
