// The Linux firewall's pieces, exposed for its tests: the ruleset that
// Block loads and the firewall over a runner and folder of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "clientnet/runner.h"
#include "firewall/firewall.h"

namespace tavro::firewall {

// NftBlockRuleset is the nft script that Block loads: it replaces the table
// "inet tavro" with the block for `policy`. Fails for an address or prefix
// that does not parse.
Result<std::string> NftBlockRuleset(const FirewallPolicy& policy);

// NewNftFirewall returns the nftables firewall running `nft` through
// `runner` and writing its ruleset file in `dir` (the state folder).
std::unique_ptr<Firewall> NewNftFirewall(clientnet::Runner& runner, std::filesystem::path dir);

}  // namespace tavro::firewall
