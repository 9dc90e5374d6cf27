// FakeHostNetwork: a HostNetwork for the engine's tests that changes nothing
// on the host. It answers with configurable results, records every call and
// the states it was given, and keeps count of changes not yet restored.
// Thread-safe: the engine calls it from its caller's and its session thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "clientnet/host_network.h"

namespace tavro::clientnet {

class FakeHostNetwork : public HostNetwork {
 public:
  // Answers; the defaults succeed.
  void SetGateway(Result<DefaultGateway> gateway);
  void SetResolve(Result<std::string> address);  // default "203.0.113.7"
  // FailApply makes ApplyVPNRoutes fail with `err` after setting the flags
  // of the steps before the failure: 0 fails before anything (no flag),
  // 1 after the server route, 2 after the tunnel routes, 3 in the DNS lock
  // (all routes added, DNS put back).
  void FailApply(Error err, int after_step = 0);
  // FailUndo makes RestoreRoutes leave the DNS lock in place with `why` in
  // the state's undoFailed, as a resolver file that cannot be written back
  // does; an empty text lets it succeed again.
  void FailUndo(std::string why);
  // SetRenewed sets what the next RenewDNSLock calls renew (default nothing).
  void SetRenewed(std::vector<std::string> renewed);

  Result<DefaultGateway> CaptureDefaultGateway() override;
  Result<std::string> ResolveServerIP(std::string_view server) override;
  Status ApplyVPNRoutes(RouteState& state) override;
  void RestoreRoutes(RouteState* state) override;
  // MoveServerRoute records "MoveServerRoute <gateway>" and sets the
  // state's gateway.
  Status MoveServerRoute(RouteState& state, const DefaultGateway& gateway) override;
  // BlockTraffic records "BlockTraffic" and sets state.addedBlock.
  Status BlockTraffic(RouteState& state) override;
  // RenewDNSLock records "RenewDNSLock" and returns what SetRenewed set.
  Result<std::vector<std::string>> RenewDNSLock(RouteState& state) override;

  // Calls returns one line per call in order: "CaptureDefaultGateway",
  // "ResolveServerIP <server>", "ApplyVPNRoutes", "RestoreRoutes" or
  // "RestoreRoutes <null>".
  std::vector<std::string> Calls() const;
  // Applied and Restored return copies of the states as they were passed
  // in (Applied: after the call filled its flags).
  std::vector<RouteState> Applied() const;
  std::vector<RouteState> Restored() const;
  // Outstanding counts states (by address) that ApplyVPNRoutes changed the
  // host for and RestoreRoutes has not been given yet: 0 means the host is
  // as it was.
  int Outstanding() const;

 private:
  mutable Mutex mu_;
  Result<DefaultGateway> gateway_ GUARDED_BY(mu_) = DefaultGateway{"192.168.1.1", "192.168.1.10"};
  Result<std::string> resolve_ GUARDED_BY(mu_) = std::string("203.0.113.7");
  Error apply_err_ GUARDED_BY(mu_);
  int apply_fail_step_ GUARDED_BY(mu_) = 0;
  std::string undo_fail_ GUARDED_BY(mu_);
  std::vector<std::string> renewed_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<RouteState> applied_ GUARDED_BY(mu_);
  std::vector<RouteState> restored_ GUARDED_BY(mu_);
  std::vector<const RouteState*> live_ GUARDED_BY(mu_);  // applied, not yet restored
};

}  // namespace tavro::clientnet
