// What the engine's parts share about one connection: its cancellation,
// the hand-over of its route state, what Connect's steps made, and the
// signals of the session task. Used by the engine's .cc files.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "client/engine.h"
#include "client/engine_data_path.h"

namespace tavro::client {

// kResolverOnly is a pending mask that holds only a rewritten resolver file.
inline constexpr unsigned kResolverOnly = static_cast<unsigned>(clientnet::NetworkEvent::kResolverChanged);

// RequestStop is the callback that ties a connection's cancellation to the
// caller's stop token.
struct RequestStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// WakeSignal ends the pause between two dials early when a network event
// is pending.
class WakeSignal {
 public:
  void Wake() {
    MutexLock lock(mu_);
    cv_.notify_all();
  }

  // WaitFor waits up to `delay`, less when `pending` becomes non-zero;
  // returns false when stop was requested.
  bool WaitFor(std::stop_token stop, std::chrono::milliseconds delay, const std::atomic<unsigned>& pending) {
    MutexLock lock(mu_);
    cv_.wait_for(lock, stop, delay, [&]() REQUIRES(mu_) { return pending.load() != 0; });
    return !stop.stop_requested();
  }

 private:
  Mutex mu_;
  CondVar cv_;
};

// endText is how a session's end is reported: a connection that failed for
// want of acknowledgements says so plainly.
std::string endText(const Error& end);

// RouteHandover holds one connection's route state until exactly one
// restorer claims it: Disconnect, or the session task at its end. In
// between, the session task may borrow it to change the routes; a claim
// meanwhile leaves the restore to the borrower. It also holds the
// connection's tunnel lock and journal, released when the handover goes,
// which is after the restore: every restorer keeps the handover until its
// restore is done.
class Engine::RouteHandover {
 public:
  // Hold puts the state in, once the routes are up.
  void Hold(std::unique_ptr<clientnet::RouteState> state) {
    MutexLock lock(mu_);
    state_ = std::move(state);
  }

  // Claim takes the state for restoring; nullptr when it was claimed
  // before or is borrowed (the borrower restores it then).
  std::unique_ptr<clientnet::RouteState> Claim() {
    MutexLock lock(mu_);
    claimed_ = true;
    return std::move(state_);
  }

  // Borrow takes the state out to change it; nullptr once claimed.
  std::unique_ptr<clientnet::RouteState> Borrow() {
    MutexLock lock(mu_);
    if (claimed_) return nullptr;
    return std::move(state_);
  }

  // GiveBack returns a borrowed state; when it was claimed meanwhile, it
  // comes back to the caller, who must restore it.
  std::unique_ptr<clientnet::RouteState> GiveBack(std::unique_ptr<clientnet::RouteState> state) {
    MutexLock lock(mu_);
    if (claimed_) return state;
    state_ = std::move(state);
    return nullptr;
  }

  // Set before the connection is shared; read only by the journal calls
  // of whoever holds the state.
  std::unique_ptr<hoststate::TunnelLease> lease;

 private:
  Mutex mu_;
  std::unique_ptr<clientnet::RouteState> state_ GUARDED_BY(mu_);
  bool claimed_ GUARDED_BY(mu_) = false;
};

// UpConnection is what Connect's steps made, for the session task.
struct Engine::UpConnection {
  std::unique_ptr<Session> session;
  std::unique_ptr<clienttun::Device> device;
  std::unique_ptr<clientnet::RouteState> routes;
  std::string server_ip;
  std::string address;
};

// connection is what the engine and the session task share about one
// connection: its cancellation (linked to the caller's token) and, for
// identity, its route state.
struct Engine::Connection {
  std::stop_source stop;
  std::optional<std::stop_callback<RequestStop>> link;
  std::shared_ptr<RouteHandover> routes = std::make_shared<RouteHandover>();
  std::shared_ptr<TrafficCounters> traffic;  // set when it comes up
  // What a new dial needs, set when it comes up: the bundle it started
  // with, the address its host route is made for, and the tunnel address
  // the device has.
  clientcfg::Bundle bundle;
  std::string server_ip;
  std::string address;
  // The current session, handed to the outbound pump and woken by network
  // events; owned by the session task.
  SessionSlot slot;
  // Network events not yet taken by the session task (NetworkEvent bits),
  // and what wakes it from the pause between two dials.
  std::atomic<unsigned> pending{0};
  WakeSignal wake;
};

}  // namespace tavro::client
