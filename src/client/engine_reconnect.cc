// Following the network and dialling again: the renewal of the DNS lock
// and the move of the server route when the network changes, and the
// redial with its growing pauses.
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "client/engine.h"
#include "client/engine_internal.h"
#include "orlo/wire.h"

namespace tavro::client {

std::chrono::milliseconds ReconnectDelay(std::chrono::milliseconds first, int attempt, double unit) {
  std::chrono::milliseconds d = first;
  for (int i = 0; i < attempt && d < kReconnectMaxDelay; ++i) d *= 2;
  d = std::min(d, kReconnectMaxDelay);
  const auto jittered = std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) *
                                                                       (0.8 + 0.4 * std::clamp(unit, 0.0, 1.0))));
  return std::min(jittered, kReconnectMaxDelay);
}

bool IsRefusal(const Error& err) {
  return err.Is(kUpgradeRejected) || err.Is(orlo::ErrHandshakeFailed) ||
         err.text().rfind("server key: ", 0) == 0 || err.text().rfind("client key: ", 0) == 0;
}

bool Engine::changeRoutes(const std::shared_ptr<Connection>& conn, std::stop_token cancelled,
                          const std::function<void(clientnet::RouteState&)>& change) {
  {
    MutexLock lock(mu_);
    if (routes_ != conn->routes || cancelled.stop_requested()) return false;
  }
  std::unique_ptr<clientnet::RouteState> state = conn->routes->Borrow();
  if (!state) return false;
  change(*state);
  // Disconnect while the routes changed found no state to restore.
  if (std::unique_ptr<clientnet::RouteState> claimed = conn->routes->GiveBack(std::move(state))) {
    restoreHost(*conn->routes, *claimed);
    return false;
  }
  return true;
}

void Engine::networkEvent(Connection& conn, clientnet::NetworkEvent event) {
  {
    MutexLock lock(mu_);
    if (!isLive(conn) || conn.stop.stop_requested()) return;
    if (status_ != client::Status::kConnected && status_ != client::Status::kReconnecting) return;
  }
  conn.pending.fetch_or(static_cast<unsigned>(event));
  conn.wake.Wake();
  if (std::shared_ptr<LiveSession> live = conn.slot.Get()) live->ends.Wake();
}

bool Engine::followNetwork(const std::shared_ptr<Connection>& conn, unsigned events, std::stop_token cancelled) {
  if (events == 0) return false;
  // A new network may bring DNS servers of its own; name resolution stays
  // on the tunnel whether or not the session is dialled again.
  changeRoutes(conn, cancelled, [&](clientnet::RouteState& state) {
    auto renewed = host_.RenewDNSLock(state);
    if (!renewed) {
      log_.Printf("network changed: DNS lock not renewed: {}", renewed.error().text());
    } else if (!renewed->empty()) {
      log_.Printf("network changed: DNS lock renewed for {}", fmt::join(*renewed, ", "));
    }
  });
  // A rewritten resolver file asks for nothing more than the renewal.
  if (events == kResolverOnly) return false;
  {
    MutexLock lock(mu_);
    if (!reconnect_) return false;
  }
  const bool resumed = (events & static_cast<unsigned>(clientnet::NetworkEvent::kResumed)) != 0;
  std::string detail;
  bool gateway_moved = false;
  if (auto gateway = host_.CaptureDefaultGateway()) {
    changeRoutes(conn, cancelled, [&](clientnet::RouteState& state) {
      if (state.Gateway == gateway->gateway && state.GatewayIF == gateway->iface) return;
      gateway_moved = true;
      if (auto st = host_.MoveServerRoute(state, *gateway); !st) {
        detail = fmt::format(": server route not moved: {}", st.error().text());
      } else {
        detail = fmt::format(": server route now via {} ({})", gateway->gateway, gateway->iface);
      }
    });
  } else if (resumed) {
    detail = fmt::format(": {}", gateway.error().text());
  }
  if (!resumed && !gateway_moved) return false;
  log_.Printf("{}{}; reconnecting now", resumed ? "resumed after sleep" : "network changed", detail);
  return true;
}

std::unique_ptr<Session> Engine::redial(const std::shared_ptr<Connection>& conn, std::optional<Error> end,
                                        std::stop_token cancelled,
                                        const std::function<std::optional<Error>()>& device_end, bool* ended) {
  std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int attempt = 0;; ++attempt) {
    {
      MutexLock lock(mu_);
      if (!isLive(*conn) || cancelled.stop_requested()) return nullptr;
      status_ = client::Status::kReconnecting;
    }
    // Reconnecting turned off meanwhile ends the connection as the end of
    // the session would have with it off.
    const auto given_up = [&] {
      {
        MutexLock lock(mu_);
        if (reconnect_) return false;
      }
      log_.Print("reconnecting turned off; not dialling again");
      *ended = reportEnd(*conn, !end ? std::string("reconnecting turned off") : attempt == 0 ? endText(*end) : end->text());
      return true;
    };
    if (given_up()) return nullptr;
    // After a network change the first dial goes at once; its line is
    // already in the log.
    if (attempt > 0 || end) {
      const std::chrono::milliseconds delay = ReconnectDelay(reconnect_delay_, attempt, unit(random));
      const long long seconds = (delay.count() + 500) / 1000;
      if (attempt == 0) {
        log_.Printf("session ended: {}; reconnecting in {}s", endText(*end), seconds);
      } else {
        log_.Printf("reconnect failed: {}; reconnecting in {}s", end->text(), seconds);
      }
      // A sleep or network change during the pause: follow it and dial now.
      // A rewritten resolver file has the DNS lock renewed, and the pause
      // goes on.
      const auto dial_at = std::chrono::steady_clock::now() + delay;
      for (std::chrono::milliseconds left = delay;;) {
        if (!conn->wake.WaitFor(cancelled, left, conn->pending)) return nullptr;
        const unsigned events = conn->pending.exchange(0);
        (void)followNetwork(conn, events, cancelled);
        left = std::chrono::ceil<std::chrono::milliseconds>(dial_at - std::chrono::steady_clock::now());
        if (events != kResolverOnly || left <= std::chrono::milliseconds::zero()) break;
      }
    }
    if (std::optional<Error> failed = device_end()) {
      *ended = reportEnd(*conn, failed->text());
      return nullptr;
    }
    if (given_up()) return nullptr;
    // Disconnect gives a dial in flight up, so it never waits for the
    // dial's limits.
    auto session = dial_(conn->bundle, conn->server_ip, cancelled);
    if (!session) {
      if (IsRefusal(session.error())) {
        *ended = reportEnd(*conn, session.error().text());
        return nullptr;
      }
      end = session.error();
      continue;
    }
    const orlo::ServerHelloInfo& hello = (*session)->Hello();
    const std::string address = hello.AssignedIP.empty() ? conn->bundle.Address : hello.AssignedIP;
    if (address != conn->address) {
      // The adapter keeps the address it has; packets from it would not be
      // the new session's.
      (void)(*session)->Close();
      *ended = reportEnd(*conn,
                         fmt::format("the server assigned another address ({} instead of {})", address, conn->address));
      return nullptr;
    }
    return std::move(*session);
  }
}

}  // namespace tavro::client
