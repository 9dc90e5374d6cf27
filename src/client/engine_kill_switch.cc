// The kill switch's block: putting it in force for a connection, lifting
// it, and taking over one that an earlier process left.
#include <string>
#include <vector>

#include "client/engine.h"
#include "client/engine_internal.h"

namespace tavro::client {

void Engine::SetKillSwitch(bool on) {
  {
    MutexLock lock(mu_);
    kill_switch_ = on;
  }
  if (on) return;
  // The host is let go at once. A connection that ended by itself and held
  // the host blocked gives its routes back too; its failure stays shown.
  bool held = false;
  std::string err;
  {
    MutexLock lock(mu_);
    held = status_ == client::Status::kBlocked && routes_ != nullptr;
    err = err_;
  }
  if (held) {
    disconnect(/*lift=*/true);
    setError(Error::Msg(err));
  } else {
    liftBlock();
  }
}

void Engine::liftBlock() {
  MutexLock fw(fw_mu_);
  {
    MutexLock lock(mu_);
    if (!blocked_) return;
  }
  if (auto st = firewall_->Lift(); !st) {
    log_.Printf("kill switch: the block stays: {}", st.error().text());
    return;
  }
  log_.Print("kill switch: block lifted");
  MutexLock lock(mu_);
  blocked_ = false;
  if (status_ == client::Status::kBlocked) status_ = client::Status::kError;
}

std::vector<std::string> Engine::blockResolvers() {
  auto resolvers = resolvers_();
  if (!resolvers) {
    // Only a later lookup of a name through this block needs them.
    log_.Printf("kill switch: no name servers for the block: {}", resolvers.error().text());
    return {};
  }
  return std::move(*resolvers);
}

tavro::Status Engine::putBlock(const Connection& conn, const clientcfg::Bundle& bundle, const std::string& server_ip,
                               hoststate::TunnelLease* lease) {
  firewall::FirewallPolicy policy;
  policy.server_ip = server_ip;
  policy.server_port = ServerPort(bundle.Server);
  policy.resolvers = blockResolvers();
  {
    MutexLock lock(mu_);
    policy.allow_lan = allow_lan_;
  }
  if (policy.allow_lan) {
    auto prefixes = lan_prefixes_();
    if (!prefixes) return Fail(prefixes.error().Wrap("kill switch: local network"));
    policy.lan_prefixes = std::move(*prefixes);
  }
  if (lease != nullptr) {
    clientnet::RouteState state;
    state.ServerIP = server_ip;
    if (auto st = lease->Record(state, clientnet::HostStep::kFirewall); !st) return st;
  }
  MutexLock fw(fw_mu_);
  // A Disconnect that came first has lifted what there was; nothing is put
  // back after it.
  if (conn.stop.stop_requested()) return FailMsg("kill switch: cancelled");
  if (auto st = firewall_->Block(policy); !st) return Fail(st.error().Wrap("kill switch"));
  MutexLock lock(mu_);
  blocked_ = true;
  return {};
}

bool Engine::AdoptBlock() {
  if (firewall_ == nullptr) return false;
  MutexLock fw(fw_mu_);
  auto blocking = firewall_->Blocking();
  if (!blocking) {
    log_.Printf("kill switch: {}", blocking.error().text());
    return false;
  }
  if (!*blocking) return false;
  MutexLock lock(mu_);
  if (blocked_ || routes_ != nullptr || cancel_.has_value()) return false;
  if (status_ != client::Status::kDisconnected && status_ != client::Status::kError) return false;
  blocked_ = true;
  status_ = client::Status::kBlocked;
  log_.Print("kill switch: a block left from before is in force until disconnect");
  return true;
}

}  // namespace tavro::client
