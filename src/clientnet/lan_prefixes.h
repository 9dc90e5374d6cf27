// The host's local network as the kill switch's allow_lan sees it: the
// private and link-local prefixes directly connected to its interfaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::clientnet {

// LanPrefixes lists, as "address/length", the private (10/8, 172.16/12,
// 192.168/16, fc00::/7) and link-local (169.254/16, fe80::/10) prefixes
// configured on the host's active interfaces other than loopback and the
// tunnel adapter: what allow_lan lets through.
Result<std::vector<std::string>> LanPrefixes();

// LanPrefixOf is the prefix "network/bits" of the interface address `ip`
// with `bits` on-link bits when it is private or link-local, nullopt
// otherwise (or for an address or length that does not parse).
std::optional<std::string> LanPrefixOf(std::string_view ip, int bits);

}  // namespace tavro::clientnet
