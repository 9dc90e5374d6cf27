/*
 * A HostNetwork double: setters store canned answers under mu_, and each interface method appends
 * a line to calls_ and returns those answers. ApplyVPNRoutes sets a RouteState's flags step by
 * step through announceStep and keeps the state's address in live_. RestoreRoutes marks the
 * recorded steps as undone and drops that address, so Outstanding returns to zero once every
 * applied state has been handed back.
 */
#include "base/mutex.h"
#include "clientnet/testing/fake_host_network.h"

#include <algorithm>

namespace tavro::clientnet {

void FakeHostNetwork::SetGateway(Result<DefaultGateway> gateway) {
  MutexLock lock(mu_);
  gateway_ = std::move(gateway);
}

void FakeHostNetwork::SetResolve(Result<std::string> address) {
  MutexLock lock(mu_);
  resolve_ = std::move(address);
}

void FakeHostNetwork::FailApply(Error err, int after_step) {
  MutexLock lock(mu_);
  apply_err_ = std::move(err);
  apply_fail_step_ = after_step;
}

Result<DefaultGateway> FakeHostNetwork::CaptureDefaultGateway() {
  MutexLock lock(mu_);
  calls_.push_back("CaptureDefaultGateway");
  return gateway_;
}

Result<std::string> FakeHostNetwork::ResolveServerIP(std::string_view server) {
  MutexLock lock(mu_);
  calls_.push_back("ResolveServerIP " + std::string(server));
  return resolve_;
}

Status FakeHostNetwork::ApplyVPNRoutes(RouteState& state) {
  MutexLock lock(mu_);
  calls_.push_back("ApplyVPNRoutes");
  // With no error set, all three steps run. For FailApply(err, 2), the server and tunnel route
  // flags become true, the DNS lock is skipped, and err is returned.
  const int steps = apply_err_ ? apply_fail_step_ : 3;
  // Each step is announced to the journal before it takes effect, as the
  // real backends do.
  state.addedServerRt = false;
  // Flags left from an earlier call are cleared, so a reused state reports only what this call
  // did.
  state.addedSplitDef = false;
  state.dnsLocked = false;
  if (steps >= 1) {
    // If announceStep fails, the call returns at once: earlier flags stay set, but the state goes
    // into neither applied_ nor live_.
    if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
    state.addedServerRt = true;
  }
  if (steps >= 2) {
    if (auto st = announceStep(state, HostStep::kSplitRoutes); !st) return st;
    state.addedSplitDef = true;
  }
  // A lock that fails puts DNS back itself, so it is left unlocked.
  if (!apply_err_ && !state.DNS.empty()) {
    state.dnsLocked = true;
    if (auto st = announceStep(state, HostStep::kDNSLock); !st) return st;
  }
  // Only a call that reached a step counts as changing the host, and the search keeps a state
  // applied twice from counting twice. With after_step 0 the state is still recorded in applied_.
  if (steps >= 1 && std::find(live_.begin(), live_.end(), &state) == live_.end()) live_.push_back(&state);
  applied_.push_back(state);
  if (apply_err_) return Fail(apply_err_);
  return {};
}

void FakeHostNetwork::FailUndo(std::string why) {
  MutexLock lock(mu_);
  undo_fail_ = std::move(why);
}

void FakeHostNetwork::RestoreRoutes(RouteState* state) {
  MutexLock lock(mu_);
  if (state == nullptr) {
    calls_.push_back("RestoreRoutes <null>");
    return;
  }
  calls_.push_back("RestoreRoutes");
  // The copy is taken before the undo marks below, so Restored shows the state as it was passed
  // in.
  restored_.push_back(*state);
  // Like the real backends: the DNS lock is undone once, the flags stay,
  // and each step recorded counts as undone; a DNS lock that FailUndo
  // keeps stays recorded as not undone.
  if (state->addedV6Block) state->undoneSteps.push_back(HostStep::kIPv6Block);
  if (!undo_fail_.empty() && state->dnsLocked) {
    state->undoFailed = undo_fail_;
  } else {
    if (state->dnsLocked) state->undoneSteps.push_back(HostStep::kDNSLock);
    state->dnsLocked = false;
  }
  // A traffic block replaces the split routes in the undo record. A state with split routes, a
  // server route with ServerIP, and a DNS lock gains kDNSLock, kSplitRoutes and kServerRoute, in
  // that order.
  if (state->addedBlock) {
    state->undoneSteps.push_back(HostStep::kTrafficBlock);
  } else if (state->addedSplitDef) {
    state->undoneSteps.push_back(HostStep::kSplitRoutes);
  }
  if (state->addedServerRt && !state->ServerIP.empty()) state->undoneSteps.push_back(HostStep::kServerRoute);
  std::erase(live_, state);
}

Status FakeHostNetwork::MoveServerRoute(RouteState& state, const DefaultGateway& gateway) {
  // The gateway is written before announceStep, and mu_ is taken only afterwards, so announceStep
  // runs without holding mu_.
  state.Gateway = gateway.gateway;
  state.GatewayIF = gateway.iface;
  if (auto st = announceStep(state, HostStep::kServerRoute); !st) return st;
  MutexLock lock(mu_);
  calls_.push_back("MoveServerRoute " + gateway.gateway);
  return {};
}

Status FakeHostNetwork::BlockTraffic(RouteState& state) {
  if (auto st = announceStep(state, HostStep::kTrafficBlock); !st) return st;
  MutexLock lock(mu_);
  calls_.push_back("BlockTraffic");
  state.addedBlock = true;
  return {};
}

void FakeHostNetwork::SetRenewed(std::vector<std::string> renewed) {
  MutexLock lock(mu_);
  renewed_ = std::move(renewed);
}

Result<std::vector<std::string>> FakeHostNetwork::RenewDNSLock(RouteState& state) {
  (void)state;
  MutexLock lock(mu_);
  calls_.push_back("RenewDNSLock");
  return renewed_;
}

std::vector<std::string> FakeHostNetwork::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<RouteState> FakeHostNetwork::Applied() const {
  MutexLock lock(mu_);
  return applied_;
}

std::vector<RouteState> FakeHostNetwork::Restored() const {
  MutexLock lock(mu_);
  return restored_;
}

int FakeHostNetwork::Outstanding() const {
  MutexLock lock(mu_);
  return static_cast<int>(live_.size());
}

}  // namespace tavro::clientnet
