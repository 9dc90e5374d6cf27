// The tunnel engine: the one object through which the front ends (the `up`
// command and the desktop application) bring the tunnel up, carry packets
// between the tunnel device and the session, and take it down again,
// restoring the host's routes and DNS.
//
// Threads and ownership:
//  - Connect runs on the caller's thread and blocks until the tunnel is up
//    or a step failed (and was undone).
//  - Per connection a session task runs beside the caller. It owns the
//    connection's Device and its Session, and starts the outbound pump
//    (device -> session), which lives as long as the device, and per
//    session the inbound pump (session -> device) and the keepalive task.
//    The outbound pump takes the current session from a slot once per
//    batch; with reconnecting on, the session task swaps sessions there
//    while the device, the routes and the DNS lock stay. The session task
//    joins every thread before it destroys what they borrow.
//  - The engine's mutex guards only its fields; it is never held across a
//    network, device or command call, nor together with another lock but
//    the firewall's, which serialises the kill switch's block and lift and
//    is taken first.
//  - A connection's RouteState is handed to exactly one restorer: Disconnect
//    or the session task's clean-up, whichever claims it first from the
//    connection's RouteHandover.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "client/session.h"
#include "clientcfg/bundle.h"
#include "clientnet/host_network.h"
#include "clientnet/network_watch.h"
#include "clientnet/route_state.h"
#include "clienttun/device.h"
#include "firewall/firewall.h"
#include "hoststate/journal.h"

namespace tavro::client {

// Status is the engine's connection state; StatusText gives the text the
// front ends show and report.
enum class Status {
  kDisconnected,  // "disconnected": no connection; the initial value
  kConnecting,    // "connecting": Connect is running its steps
  kConnected,     // "connected": the tunnel is up and the session task runs
  kError,         // "error": the last Connect failed or the session ended by itself
  // "reconnecting": the session ended by itself and, with reconnecting on,
  // is being dialled again; the adapter, routes and DNS lock stay. Counts
  // as connected everywhere else.
  kReconnecting,
  // "blocked": no tunnel, and the kill switch's block keeps the host's
  // traffic in (a connect that failed, or a session that ended for good,
  // with the kill switch on) until Disconnect, the next Connect or turning
  // the kill switch off. The failure's text is kept as for "error".
  kBlocked,
};
std::string_view StatusText(Status status);

// kServerClosed is the end of a session by the server's close record.
inline constexpr ErrorKind kServerClosed{"server closed"};
// kAlreadyConnected is Connect's error while connecting or connected.
inline constexpr ErrorKind kAlreadyConnected{"already connected"};

// kTunnelAdapterName is the name of the tunnel device the engine opens.
// A leftover journal's routes into the tunnel may name only this device.
inline constexpr std::string_view kTunnelAdapterName = clientnet::kTunnelAdapter;
// kKeepaliveInterval is how often a live session sends a keepalive record.
inline constexpr std::chrono::milliseconds kKeepaliveInterval{15000};
// The pause before the first new dial after a session ended by itself; it
// doubles with every failed dial up to kReconnectMaxDelay.
inline constexpr std::chrono::milliseconds kReconnectFirstDelay{1000};
inline constexpr std::chrono::milliseconds kReconnectMaxDelay{30000};

// ReconnectDelay is the pause before redial number `attempt` (0 for the
// first): first * 2^attempt, capped at kReconnectMaxDelay, times a jitter
// factor of 0.8 + 0.4 * unit (unit in [0, 1)), capped again.
std::chrono::milliseconds ReconnectDelay(std::chrono::milliseconds first, int attempt, double unit);

// IsRefusal tells a dial error that another dial would meet again: the
// server refused the upgrade, or its handshake does not authenticate with
// the keys of the bundle (or they do not parse).
bool IsRefusal(const Error& err);

// SessionDialer dials a session for a bundle at `address`, the server's
// address that the host route is made for, and gives up when `stop` is
// requested; DialSessionAt by default.
using SessionDialer = std::function<Result<std::unique_ptr<Session>>(const clientcfg::Bundle&,
                                                                     const std::string& address, std::stop_token stop)>;

// EngineOptions are the engine's backends; every empty one means this OS's
// default. Whatever is pointed to must outlive the engine.
struct EngineOptions {
  clientnet::HostNetwork* host = nullptr;  // nullptr: clientnet::DefaultHostNetwork()
  clienttun::DeviceOpener open_device;     // empty: clienttun::OpenDevice with default options
  SessionDialer dial;                      // empty: DialSession
  Logger* log = nullptr;                   // nullptr: DefaultLogger()
  std::chrono::milliseconds keepalive_interval = kKeepaliveInterval;
  // flush_early makes the outbound pump send the queued records at once
  // when the device has no further packet ready, instead of leaving them to
  // the session's periodic flush; bursts stay batched.
  bool flush_early = true;
  // reconnect: a session that ends by itself is dialled again (see
  // SetReconnect); reconnect_delay is the pause before the first dial.
  bool reconnect = false;
  std::chrono::milliseconds reconnect_delay = kReconnectFirstDelay;
  // kill_switch: see SetKillSwitch; allow_lan: see SetAllowLan.
  bool kill_switch = false;
  bool allow_lan = false;
  // firewall holds the kill switch's block. nullptr: clientnet::
  // DefaultFirewall() with this OS's host backend; with a host backend
  // given (the tests' fakes) the kill switch has no block unless one is
  // set here.
  firewall::Firewall* firewall = nullptr;
  // lan_prefixes lists the prefixes allow_lan lets through; empty:
  // clientnet::LanPrefixes.
  std::function<Result<std::vector<std::string>>()> lan_prefixes;
  // resolvers lists the name servers the block lets the server's name be
  // looked up from (see FirewallPolicy::resolvers); empty:
  // clientnet::LookupResolvers.
  std::function<Result<std::vector<std::string>>()> resolvers;
  // watch_network starts the watch that reports a resume from sleep, a
  // route change or a rewritten resolver file while a connection is up
  // (see SetReconnect); each renews the DNS lock. Empty:
  // clientnet::WatchNetwork with this OS's host backend, no watch with a
  // host backend given (the tests' fakes).
  clientnet::NetworkWatcher watch_network;
  // state_dir is the folder of the restore journal and the tunnel lock.
  // Empty: hoststate::DefaultStateDir() with this OS's host backend; with a
  // host backend given (the tests' fakes) no journal and no lock are kept
  // unless a folder is set here.
  std::filesystem::path state_dir;
};

// TrafficCounts is what the live connection has carried since it came up:
// "in" is from the server to the host, "out" from the host to the server,
// counting the IP packets themselves.
struct TrafficCounts {
  uint64_t bytes_in = 0;
  uint64_t packets_in = 0;
  uint64_t bytes_out = 0;
  uint64_t packets_out = 0;
  int64_t seconds = 0;  // since the connection came up
  bool operator==(const TrafficCounts&) const = default;
};

// TrafficCounters are one connection's counts. Each pump adds to its own
// direction once per batch with relaxed atomics; readers take a snapshot
// that may be a batch behind, which is all a display needs.
class TrafficCounters {
 public:
  void AddIn(uint64_t packets, uint64_t bytes) {
    packets_in_.fetch_add(packets, std::memory_order_relaxed);
    bytes_in_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void AddOut(uint64_t packets, uint64_t bytes) {
    packets_out_.fetch_add(packets, std::memory_order_relaxed);
    bytes_out_.fetch_add(bytes, std::memory_order_relaxed);
  }
  TrafficCounts Read(std::chrono::steady_clock::time_point now) const;

  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

 private:
  std::atomic<uint64_t> bytes_in_{0}, packets_in_{0}, bytes_out_{0}, packets_out_{0};
};

class Engine {
 public:
  // An engine starts "disconnected" with an empty bundle.
  explicit Engine(EngineOptions options = {});
  // The destructor disconnects and waits for every session task; a block
  // of the kill switch stays in force.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Status returns the status and the text of the failure that put the
  // engine into "error" (empty otherwise).
  std::pair<client::Status, std::string> Status() const;

  // Traffic returns the live connection's counts while it is "connected",
  // all zero otherwise.
  TrafficCounts Traffic() const;

  // Bundle returns a copy of the credentials the next Connect uses.
  clientcfg::Bundle Bundle() const;

  // SetBundle validates the bundle and stores it; on a Validate error
  // nothing is stored. A live connection keeps the bundle it started with.
  tavro::Status SetBundle(const clientcfg::Bundle& bundle);

  // SetReconnect turns reconnecting on or off, for the live connection too:
  // on, a session that ends by itself (not a refused dial, not a device
  // failure) leaves the adapter, the routes and the DNS lock in place, and
  // the server is dialled again after 1 s, 2 s, 4 s ... (at most 30 s, with
  // jitter) until a dial succeeds, the server refuses, reconnecting is
  // turned off (checked before each pause and each dial), or Disconnect. The
  // log says "session ended: ...; reconnecting in Ns", "reconnect failed:
  // ...; reconnecting in Ns" and "reconnected to ... as ...".
  // Also with it on, a resume from sleep or a new default gateway makes the
  // connection follow the gateway with its server route and dial again at
  // once, ending the current session or the pause between dials ("resumed
  // after sleep; reconnecting now", "network changed: server route now via
  // G (I); reconnecting now"). A default route that changed while keeping
  // its gateway changes nothing.
  // Whether it is on or off, every network change renews the DNS lock
  // (HostNetwork::RenewDNSLock), logging "network changed: DNS lock renewed
  // for ..." when that changed anything.
  void SetReconnect(bool on);

  // SetKillSwitch turns the kill switch on or off. On, Connect's first step
  // puts the firewall's block in force (Firewall::Block, recorded in the
  // journal first) and permits the adapter once it exists; the block holds
  // whatever happens to the tunnel or the process, until Disconnect, the
  // next Connect (whose block replaces it) or turning the switch off. A
  // failed Connect leaves it and the status is "blocked". A connection
  // whose session ended by itself for good also keeps its adapter, its
  // half routes turned into blackholes (HostNetwork::BlockTraffic), the
  // server route, the DNS lock and the IPv6 block until Disconnect, with
  // the status "blocked" while the firewall's block holds ("error"
  // without a firewall). Turning it off lifts a block of this engine's at
  // once. While reconnecting, traffic goes into the adapter and is dropped
  // whether this is on or not.
  void SetKillSwitch(bool on);

  // SetAllowLan lets the kill switch's next block also pass the private
  // and link-local prefixes of the host's active interfaces.
  void SetAllowLan(bool on);

  // ClearBundle forgets the bundle, as a new engine has none; a live
  // connection keeps the bundle it started with.
  void ClearBundle();

  // AdoptBlock takes a block of the firewall's that no connection of this
  // engine made (one that outlived a process that ended without taking it
  // down) as this engine's own: the status becomes "blocked", so that
  // Disconnect or turning the kill switch off lifts it. Only while no
  // connection is held; reports whether it did.
  bool AdoptBlock();

  // DismissError sets "disconnected" and clears the error text when the
  // status is "error" and nothing of a connection is held (no host kept
  // blocked by the kill switch); otherwise it changes nothing.
  void DismissError();

  // Connect brings the tunnel up: take the tunnel lock (undoing what a
  // connection that died left in the journal), resolve the server, dial the
  // session, open the device, add the routes and the DNS lock, then start
  // the session task. Stopping `stop` ends the connection as Disconnect
  // would, but does not interrupt Connect's steps. Fails with "already
  // connected" or "another tavro-client connection is active (pid N)"
  // (nothing changed), or with the failing step's error unchanged, after
  // undoing the steps before it; the engine is then in "error".
  tavro::Status Connect(std::stop_token stop);

  // Disconnect sets "disconnected", clears the error text, cancels the live
  // connection and restores its routes and DNS unless the session task took
  // them first, and lifts the kill switch's block. It does not wait for the
  // session task. Never fails.
  void Disconnect();

  // Switch takes the live connection down as Disconnect does but keeps the
  // kill switch's block, then connects with the bundle held (SetBundle):
  // the new connect's block replaces the old one in one transaction, so the
  // host is never open in between. With the kill switch off it is
  // Disconnect and Connect. Fails as Connect does, the block then held.
  tavro::Status Switch(std::stop_token stop);

  // WaitIdle blocks until every session task started so far has finished
  // its clean-up, including restoring the routes and DNS when it was the
  // one that took them, and its thread has ended.
  void WaitIdle();

 private:
  struct Connection;
  class RouteHandover;
  struct UpConnection;

  void setError(const Error& err);
  // disconnect is Disconnect; `lift` says whether the block goes too.
  void disconnect(bool lift);
  // liftBlock lifts the firewall's block of this engine's, if any.
  void liftBlock();
  // blockResolvers lists the name servers a block lets the lookup of the
  // server's name reach; none (logged) when they cannot be read.
  std::vector<std::string> blockResolvers();
  // putBlock puts the kill switch's block in force for the connection to
  // `server_ip` (journalled first through `lease`, when given).
  tavro::Status putBlock(const Connection& conn, const clientcfg::Bundle& bundle, const std::string& server_ip,
                         hoststate::TunnelLease* lease);
  // failConnect ends a failed Connect: cancels the connection, setError,
  // returns err. The steps before have been undone.
  tavro::Status failConnect(const std::shared_ptr<Connection>& conn, const Error& err);
  // bringUp runs Connect's steps from the gateway to the routes and DNS;
  // on failure the steps before are undone, in reverse order, by the time
  // it returns.
  // `server_ip` is the server's address when the block's step resolved it
  // already; `block` tells whether the block is in force.
  Result<UpConnection> bringUp(const Connection& conn, const clientcfg::Bundle& bundle,
                               std::optional<std::string> server_ip, bool block);
  // loop is the session task's body: it runs the pumps until one of them
  // ends or the connection is cancelled, dials again while reconnecting is
  // on, then takes the connection down.
  void loop(std::shared_ptr<Connection> conn, std::unique_ptr<Session> session,
            std::unique_ptr<clienttun::Device> device, std::unique_ptr<clientnet::NetworkWatch> watch);
  // redial dials the connection's server again until it gets a session,
  // the dial is refused, the device failed (`device_end` holds its error)
  // or the connection is cancelled; it reports what ends the connection and
  // returns nullptr then.
  // `ended` tells whether it reported the end.
  // `end` is what ended the last session; nullopt when a network change
  // ended it, and the first dial is then made at once.
  std::unique_ptr<Session> redial(const std::shared_ptr<Connection>& conn, std::optional<Error> end,
                                  std::stop_token cancelled, const std::function<std::optional<Error>()>& device_end,
                                  bool* ended);
  // networkEvent is the sink of a connection's network watch: with the
  // connection live and up, it marks the event pending and wakes the
  // session task.
  void networkEvent(Connection& conn, clientnet::NetworkEvent event);
  // followNetwork follows `events` (a mask of clientnet::NetworkEvent,
  // taken from the connection's pending ones): it renews the DNS lock, and
  // with reconnecting on moves the server route when the default gateway
  // moved and tells whether the connection must dial again now (a resume,
  // or a new gateway).
  bool followNetwork(const std::shared_ptr<Connection>& conn, unsigned events, std::stop_token cancelled);
  // changeRoutes runs `change` on the connection's route state, borrowed
  // from its RouteHandover meanwhile so that no restore runs at the same
  // time. When Disconnect claimed the state in between, it restores the
  // state itself. Returns whether the state is still the engine's
  // afterwards; false, without calling `change`, when the connection was
  // no longer live or had no state.
  bool changeRoutes(const std::shared_ptr<Connection>& conn, std::stop_token cancelled,
                    const std::function<void(clientnet::RouteState&)>& change);
  // restoreHost restores `state` through the host, and when a step could
  // not be undone keeps the journal of `handover`'s lease for the next try
  // and logs why.
  void restoreHost(RouteHandover& handover, clientnet::RouteState& state);
  // isLive tells whether `conn` is the engine's live connection.
  bool isLive(const Connection& conn) const REQUIRES(mu_);
  // reportEnd puts the live connection into "error" with `text` and logs
  // "session ended: <text>"; a connection no longer live ends silently.
  // Returns whether it reported.
  bool reportEnd(const Connection& conn, const std::string& text);
  // holdBlocked blocks the host for a connection that ended by itself
  // with the kill switch on and waits until it is cancelled; the route
  // state stays the engine's, for Disconnect to restore.
  void holdBlocked(const std::shared_ptr<Connection>& conn, std::stop_token cancelled);

  clientnet::HostNetwork& host_;
  const clienttun::DeviceOpener open_device_;
  const SessionDialer dial_;
  Logger& log_;
  const std::chrono::milliseconds keepalive_interval_;
  const bool flush_early_;
  const std::chrono::milliseconds reconnect_delay_;
  const std::filesystem::path state_dir_;  // empty: no journal, no lock
  const clientnet::NetworkWatcher watch_network_;  // empty: no watch
  firewall::Firewall* const firewall_;            // nullptr: no block
  const std::function<Result<std::vector<std::string>>()> lan_prefixes_;
  const std::function<Result<std::vector<std::string>>()> resolvers_;

  // Serialises the firewall's calls (commands): Connect's block against
  // Disconnect's lift. mu_ may be taken while it is held, never the
  // other way round.
  Mutex fw_mu_;
  // Never held across a network, device or command call.
  mutable Mutex mu_;
  client::Status status_ GUARDED_BY(mu_) = client::Status::kDisconnected;
  std::string err_ GUARDED_BY(mu_);
  clientcfg::Bundle bundle_ GUARDED_BY(mu_);
  bool reconnect_ GUARDED_BY(mu_) = false;
  bool kill_switch_ GUARDED_BY(mu_) = false;
  bool allow_lan_ GUARDED_BY(mu_) = false;
  // A block this engine put in force holds (Disconnect lifts it).
  bool blocked_ GUARDED_BY(mu_) = false;
  // The live connection's cancellation.
  std::optional<std::stop_source> cancel_ GUARDED_BY(mu_);
  // The live connection's host changes, shared with its session task.
  std::shared_ptr<RouteHandover> routes_ GUARDED_BY(mu_);
  // The live connection's counters, shared with its pumps.
  std::shared_ptr<TrafficCounters> traffic_ GUARDED_BY(mu_);
  int tasks_ GUARDED_BY(mu_) = 0;  // session tasks not yet finished
  CondVar idle_;                     // signalled when tasks_ drops to 0
  // Session tasks not yet joined; joined by WaitIdle, or by Connect once
  // idle.
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

// tunnelGateway returns the next hop inside the tunnel for the tunnel
// address `address` ("a.b.c.d/len"): a.b.c.1, whatever the prefix length.
// An IPv6 address or a text that is not an address with prefix length
// gives "10.88.0.1".
std::string tunnelGateway(std::string_view address);

}  // namespace tavro::client
