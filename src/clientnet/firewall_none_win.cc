// Until the Filtering Platform's firewall is in: a firewall that cannot
// block, so that a kill switch fails instead of leaving traffic open.
#include "clientnet/firewall.h"

namespace tavro::clientnet {

namespace {

class NoFirewall : public Firewall {
 public:
  Status Block(const FirewallPolicy&) override { return FailMsg("firewall: not supported"); }
  Status PermitAdapter(std::string_view) override { return FailMsg("firewall: not supported"); }
  Status Lift() override { return {}; }
  Result<bool> Blocking() override { return false; }
};

}  // namespace

Firewall& DefaultFirewall() {
  static NoFirewall firewall;
  return firewall;
}

}  // namespace tavro::clientnet
