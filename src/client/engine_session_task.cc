// The session task: it runs a connection's sessions with their pumps,
// dials again while reconnecting is on, reports how the connection ended,
// holds the host blocked when the kill switch asks for it, and takes the
// connection down.
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/stop.h"
#include "client/engine.h"
#include "client/engine_internal.h"
#include "netutil/conn.h"

namespace tavro::client {

std::string endText(const Error& end) {
  if (end.Is(netutil::kPeerUnanswered)) {
    return fmt::format("no answer from the server for {}s", kUnackedLimitSeconds);
  }
  return end.text();
}

void Engine::loop(std::shared_ptr<Connection> conn, std::unique_ptr<Session> session,
                  std::unique_ptr<clienttun::Device> device, std::unique_ptr<clientnet::NetworkWatch> watch) {
  SessionSlot& slot = conn->slot;
  EndQueue device_end;
  TrafficCounters& traffic = *conn->traffic;
  std::jthread outbound;

  const std::stop_token cancelled = conn->stop.get_token();
  bool ended = false;       // reported as ended by itself
  bool redialled = false;   // the session in hand came from redial
  // The current session and its two tasks; the last ones are joined after
  // the host is restored, so that the restore never waits for them.
  std::shared_ptr<LiveSession> live;
  std::jthread keepalive, inbound;
  while (session) {
    live = std::make_shared<LiveSession>();
    live->session = std::move(session);
    keepalive = std::jthread(keepaliveTask, std::ref(*live->session), keepalive_interval_, std::ref(live->ends));
    inbound = std::jthread(inboundPump, std::ref(*live->session), std::ref(*device), std::ref(traffic),
                          std::ref(live->ends), std::ref(device_end));
    slot.Set(live);
    // Started once the first session is in the slot: packets that the
    // device holds already go to it.
    if (!outbound.joinable()) {
      outbound = std::jthread(outboundPump, std::ref(*device), std::ref(slot), flush_early_, std::ref(traffic),
                             std::ref(device_end));
    }
    // A device that failed before the slot held this session told only
    // device_end.
    if (std::optional<Error> failed = device_end.First()) live->ends.Put(*failed);
    if (redialled) {
      // Connected again only now that packets reach the new session.
      bool report = false;
      {
        MutexLock lock(mu_);
        report = isLive(*conn) && !cancelled.stop_requested();
        if (report) status_ = client::Status::kConnected;
      }
      if (report) log_.Printf("reconnected to {} as {}", conn->bundle.Server, conn->address);
    }

    // The session runs until it ends, the connection is cancelled, or a
    // network change asks for a new one.
    std::optional<Error> end;
    bool moved = false;
    while (!moved) {
      end = live->ends.Wait(cancelled, conn->pending);
      if (end || cancelled.stop_requested()) break;
      moved = followNetwork(conn, conn->pending.exchange(0), cancelled);
    }
    bool again = moved;
    if (end && !cancelled.stop_requested()) {
      {
        MutexLock lock(mu_);
        again = reconnect_ && isLive(*conn) && !device_end.First();
      }
      if (!again) ended = reportEnd(*conn, endText(*end));
    }
    // The keepalive task stops together with the session; nothing else would
    // stop it when the session ended by itself. Closing the session ends the
    // inbound pump; the outbound pump lets go of it at its next batch.
    slot.Set(nullptr);
    keepalive.request_stop();
    (void)live->session->Close();
    if (!again) break;
    inbound.join();
    keepalive.join();
    live.reset();
    session = redial(conn, moved ? std::nullopt : end, cancelled, [&] { return device_end.First(); }, &ended);
    redialled = true;
  }
  watch.reset();
  if (ended) holdBlocked(conn, cancelled);

  (void)device->Close();
  const std::unique_ptr<clientnet::RouteState> routes = conn->routes->Claim();
  {
    MutexLock lock(mu_);
    // After a session that ended by itself a new connection may already be
    // the engine's; its status is not this task's to change.
    if (routes_ == conn->routes) {
      routes_.reset();
      traffic_.reset();
      if (status_ == client::Status::kConnected || status_ == client::Status::kReconnecting) {
        status_ = client::Status::kDisconnected;
      }
    }
  }
  if (routes) restoreHost(*conn->routes, *routes);

  // Closing the session and the device has ended the pumps.
  if (inbound.joinable()) inbound.join();
  if (keepalive.joinable()) keepalive.join();
  live.reset();
  if (outbound.joinable()) outbound.join();
  device.reset();
  conn.reset();

  MutexLock lock(mu_);
  if (--tasks_ == 0) idle_.notify_all();
}

void Engine::restoreHost(RouteHandover& handover, clientnet::RouteState& state) {
  host_.RestoreRoutes(&state);
  if (state.undoFailed.empty()) return;
  if (handover.lease) {
    log_.Print(handover.lease->Keep(state));
  } else {
    log_.Printf("could not {}", state.undoFailed);
  }
}

bool Engine::isLive(const Connection& conn) const { return cancel_ && *cancel_ == conn.stop; }

bool Engine::reportEnd(const Connection& conn, const std::string& text) {
  // Only the engine's live connection may report: a connection that was
  // disconnected (or replaced) meanwhile ends without a word.
  {
    MutexLock lock(mu_);
    if (!isLive(conn) || conn.stop.stop_requested()) return false;
    status_ = client::Status::kError;
    err_ = text;
  }
  log_.Printf("session ended: {}", text);
  return true;
}

void Engine::holdBlocked(const std::shared_ptr<Connection>& conn, std::stop_token cancelled) {
  {
    MutexLock lock(mu_);
    if (!kill_switch_) return;
  }
  const bool held = changeRoutes(conn, cancelled, [&](clientnet::RouteState& state) {
    if (auto st = host_.BlockTraffic(state); !st) {
      log_.Printf("kill switch: {}; the adapter stays to drop the traffic", st.error().text());
    } else {
      log_.Print("kill switch: traffic blocked until disconnect");
    }
  });
  if (held) {
    MutexLock lock(mu_);
    if (blocked_ && isLive(*conn) && status_ == client::Status::kError) status_ = client::Status::kBlocked;
  }
  if (held) WaitForStop(cancelled);
}

}  // namespace tavro::client
