// The tunnel engine's connection state machine: its status and settings,
// Connect's steps and their undo, and Disconnect. The session task is in
// engine_session_task.cc, the pumps in engine_data_path.cc, following the
// network and redialing in engine_reconnect.cc, the kill switch's block in
// engine_kill_switch.cc.
#include "client/engine.h"

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "client/engine_internal.h"
#include "clientnet/ipaddr.h"
#include "clientnet/lan_prefixes.h"
#include "clientnet/resolve.h"

namespace tavro::client {

namespace {

// Owned keeps what a connect step made and undoes it (closes the session,
// the device; restores the routes) when it goes out of scope unreleased, so
// that a failing later step just returns; the steps before are then undone
// in reverse order.
template <typename T>
class Owned {
 public:
  Owned(std::unique_ptr<T> made, std::function<void(T&)> undo) : made_(std::move(made)), undo_(std::move(undo)) {}
  ~Owned() {
    if (made_) undo_(*made_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  T& operator*() const { return *made_; }
  T* operator->() const { return made_.get(); }
  // Release hands it on for good.
  std::unique_ptr<T> Release() { return std::move(made_); }

 private:
  std::unique_ptr<T> made_;
  std::function<void(T&)> undo_;
};

}  // namespace

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::kDisconnected:
      return "disconnected";
    case Status::kConnecting:
      return "connecting";
    case Status::kConnected:
      return "connected";
    case Status::kError:
      return "error";
    case Status::kReconnecting:
      return "reconnecting";
    case Status::kBlocked:
      return "blocked";
  }
  return "error";
}

Engine::Engine(EngineOptions options)
    : host_(options.host != nullptr ? *options.host : clientnet::DefaultHostNetwork()),
      open_device_(options.open_device ? std::move(options.open_device)
                                       : clienttun::DeviceOpener([](std::string_view name, std::string_view address) {
                                           return clienttun::OpenDevice(name, address);
                                         })),
      dial_(options.dial ? std::move(options.dial)
                         : SessionDialer([](const clientcfg::Bundle& b, const std::string& address,
                                            std::stop_token stop) { return DialSessionAt(b, address, stop); })),
      log_(options.log != nullptr ? *options.log : DefaultLogger()),
      keepalive_interval_(options.keepalive_interval),
      flush_early_(options.flush_early),
      reconnect_delay_(options.reconnect_delay),
      state_dir_(!options.state_dir.empty() ? options.state_dir
                 : options.host == nullptr  ? hoststate::DefaultStateDir()
                                            : std::filesystem::path()),
      watch_network_(options.watch_network ? std::move(options.watch_network)
                     : options.host == nullptr
                         ? clientnet::NetworkWatcher([](clientnet::NetworkEventSink sink) {
                             return clientnet::WatchNetwork(std::move(sink));
                           })
                         : clientnet::NetworkWatcher()),
      firewall_(options.firewall != nullptr ? options.firewall
                : options.host == nullptr      ? &firewall::DefaultFirewall()
                                               : nullptr),
      lan_prefixes_(options.lan_prefixes ? std::move(options.lan_prefixes)
                                         : std::function<Result<std::vector<std::string>>()>(clientnet::LanPrefixes)),
      resolvers_(options.resolvers ? std::move(options.resolvers)
                                   : std::function<Result<std::vector<std::string>>()>(clientnet::LookupResolvers)),
      reconnect_(options.reconnect),
      kill_switch_(options.kill_switch),
      allow_lan_(options.allow_lan) {}

Engine::~Engine() {
  // A block stays: the process may be ending in the middle of a failure.
  disconnect(/*lift=*/false);
  WaitIdle();
}

std::pair<Status, std::string> Engine::Status() const {
  MutexLock lock(mu_);
  return {status_, err_};
}

TrafficCounts Engine::Traffic() const {
  std::shared_ptr<TrafficCounters> traffic;
  {
    MutexLock lock(mu_);
    if (status_ == client::Status::kConnected || status_ == client::Status::kReconnecting) traffic = traffic_;
  }
  return traffic ? traffic->Read(std::chrono::steady_clock::now()) : TrafficCounts{};
}

clientcfg::Bundle Engine::Bundle() const {
  MutexLock lock(mu_);
  return bundle_;
}

tavro::Status Engine::SetBundle(const clientcfg::Bundle& bundle) {
  if (auto st = clientcfg::Validate(bundle); !st) return st;
  MutexLock lock(mu_);
  bundle_ = bundle;
  return {};
}

void Engine::SetReconnect(bool on) {
  MutexLock lock(mu_);
  reconnect_ = on;
}

void Engine::SetAllowLan(bool on) {
  MutexLock lock(mu_);
  allow_lan_ = on;
}

void Engine::ClearBundle() {
  MutexLock lock(mu_);
  bundle_ = clientcfg::Bundle();
}

void Engine::DismissError() {
  MutexLock lock(mu_);
  if (status_ != client::Status::kError || routes_ != nullptr) return;
  status_ = client::Status::kDisconnected;
  err_.clear();
}

void Engine::setError(const Error& err) {
  MutexLock lock(mu_);
  status_ = blocked_ ? client::Status::kBlocked : client::Status::kError;
  err_ = err.text();
  cancel_.reset();
}

tavro::Status Engine::failConnect(const std::shared_ptr<Connection>& conn, const Error& err) {
  conn->stop.request_stop();
  setError(err);
  return Fail(err);
}

tavro::Status Engine::Connect(std::stop_token stop) {
  // A connection that ended with the host blocked gives its routes back
  // first; the kill switch's block stays for this connect's to replace.
  bool held = false;
  bool kill_switch = false;
  {
    MutexLock lock(mu_);
    held = (status_ == client::Status::kError || status_ == client::Status::kBlocked) && routes_ != nullptr;
    kill_switch = kill_switch_ && firewall_ != nullptr;
  }
  if (held) disconnect(/*lift=*/!kill_switch);
  clientcfg::Bundle bundle;
  {
    MutexLock lock(mu_);
    if (status_ == client::Status::kConnected || status_ == client::Status::kConnecting ||
        status_ == client::Status::kReconnecting) {
      return Fail(kAlreadyConnected);
    }
    bundle = bundle_;
    status_ = client::Status::kConnecting;
    err_.clear();
  }
  if (auto st = clientcfg::Validate(bundle); !st) {
    setError(st.error());
    return st;
  }

  auto conn = std::make_shared<Connection>();
  // Without administrator rights nothing on the host can be changed (the
  // device step says so in its own words), so there is nothing to journal.
  if (!state_dir_.empty() && hoststate::IsAdministrator()) {
    // The previous connection's clean-up holds the lock until its restore
    // is done; wait for it rather than refuse.
    {
      MutexLock lock(mu_);
      idle_.wait(lock, [&]() REQUIRES(mu_) { return tasks_ == 0; });
    }
    std::optional<hoststate::Replay> replayed;
    auto lease = hoststate::TunnelLease::Acquire(host_, state_dir_, &replayed);
    if (!lease) {
      setError(lease.error());
      return Fail(lease.error());
    }
    if (replayed) {
      for (const std::string& line : replayed->undone) {
        log_.Printf("undone after an earlier connection (pid {}): {}", replayed->pid, line);
      }
    }
    conn->routes->lease = std::move(*lease);
  }
  conn->link.emplace(stop, RequestStop{conn->stop});
  {
    MutexLock lock(mu_);
    cancel_ = conn->stop;
  }

  // The block is the first change: before the server route, the adapter
  // or the DNS lock, so nothing leaves in between. Looking the server up
  // changes nothing and comes before, as the block names its address.
  // Without the kill switch, a block left by an earlier connection goes.
  std::optional<std::string> server_ip;
  if (kill_switch) {
    auto resolved = host_.ResolveServerIP(bundle.Server);
    if (!resolved) return failConnect(conn, resolved.error());
    server_ip = *resolved;
    if (auto st = putBlock(*conn, bundle, *server_ip, conn->routes->lease.get()); !st) {
      return failConnect(conn, st.error());
    }
  } else if (firewall_ != nullptr && hoststate::IsAdministrator()) {
    if (auto st = firewall_->Lift(); !st) log_.Printf("kill switch: an earlier block stays: {}", st.error().text());
    MutexLock lock(mu_);
    blocked_ = false;
  }

  auto up = bringUp(*conn, bundle, std::move(server_ip), kill_switch);
  if (!up) return failConnect(conn, up.error());
  const std::string device_name = up->device->Name();
  {
    MutexLock lock(mu_);
    conn->routes->Hold(std::move(up->routes));
    routes_ = conn->routes;
    conn->traffic = std::make_shared<TrafficCounters>();
    conn->bundle = bundle;
    conn->server_ip = up->server_ip;
    conn->address = up->address;
    traffic_ = conn->traffic;
    status_ = client::Status::kConnected;
  }
  log_.Printf("connected to {} as {} via {}", bundle.Server, up->address, device_name);

  // The watch lives in the session task until its sessions are over; its
  // sink reaches the connection through the task's reference.
  std::unique_ptr<clientnet::NetworkWatch> watch;
  if (watch_network_) {
    Connection* watched = conn.get();
    auto started = watch_network_([this, watched](clientnet::NetworkEvent e) { networkEvent(*watched, e); });
    if (started) {
      watch = std::move(*started);
    } else {
      log_.Printf("{}; a sleep or network change is noticed only when the session fails", started.error().text());
    }
  }

  std::vector<std::jthread> finished;
  {
    MutexLock lock(mu_);
    // Earlier session tasks are joined here once all of them are done, so
    // that threads do not pile up over many connections.
    if (tasks_ == 0) finished.swap(threads_);
    ++tasks_;
    threads_.emplace_back(&Engine::loop, this, std::move(conn), std::move(up->session), std::move(up->device),
                          std::move(watch));
  }
  return {};  // `finished` joins as it goes
}

Result<Engine::UpConnection> Engine::bringUp(const Connection& conn, const clientcfg::Bundle& bundle,
                                             std::optional<std::string> resolved, bool block) {
  auto gateway = host_.CaptureDefaultGateway();
  if (!gateway) return Fail(gateway.error());
  auto server_ip = resolved ? Result<std::string>(std::move(*resolved)) : host_.ResolveServerIP(bundle.Server);
  if (!server_ip) return Fail(server_ip.error());
  // The session goes to exactly the address the host route is made for; a
  // second lookup could pick another one, which would then be routed into
  // the tunnel itself. A stop request does not cut the first dial short:
  // when it succeeds, the caller takes the tunnel down at once.
  auto dialled = dial_(bundle, *server_ip, std::stop_token());
  if (!dialled) return Fail(dialled.error());
  Owned<Session> session(std::move(*dialled), [](Session& s) { (void)s.Close(); });

  const orlo::ServerHelloInfo& hello = session->Hello();
  std::string address = hello.AssignedIP.empty() ? bundle.Address : hello.AssignedIP;
  const std::vector<std::string>& dns = hello.DNS.empty() ? bundle.DNS : hello.DNS;

  auto opened = open_device_(kTunnelAdapterName, address);
  if (!opened) return Fail(opened.error());
  Owned<clienttun::Device> device(std::move(*opened), [](clienttun::Device& d) { (void)d.Close(); });
  if (block) {
    if (auto st = firewall_->PermitAdapter(device->Name()); !st) return Fail(st.error().Wrap("kill switch"));
  }

  Owned<clientnet::RouteState> routes(std::make_unique<clientnet::RouteState>(),
                                      [this, &conn](clientnet::RouteState& s) { restoreHost(*conn.routes, s); });
  routes->ServerIP = *server_ip;
  routes->Gateway = gateway->gateway;
  routes->GatewayIF = gateway->iface;
  routes->TunName = device->Name();
  routes->TunGateway = tunnelGateway(address);
  routes->DNS = dns;
  routes->addedFirewall = block;
  if (hoststate::TunnelLease* lease = conn.routes->lease.get()) {
    routes->journal = [lease](const clientnet::RouteState& s, clientnet::HostStep step) {
      return lease->Record(s, step);
    };
  }
  if (auto st = host_.ApplyVPNRoutes(*routes); !st) return Fail(st.error());
  return UpConnection{session.Release(), device.Release(), routes.Release(), std::move(*server_ip),
                      std::move(address)};
}

void Engine::Disconnect() { disconnect(/*lift=*/true); }

tavro::Status Engine::Switch(std::stop_token stop) {
  // A block held without the kill switch (turned off meanwhile) is lifted
  // by the connect that follows.
  disconnect(/*lift=*/false);
  return Connect(std::move(stop));
}

void Engine::disconnect(bool lift) {
  std::optional<std::stop_source> cancel;
  // Kept until the restore below is done: it holds the tunnel lock.
  std::shared_ptr<RouteHandover> handover;
  {
    MutexLock lock(mu_);
    cancel = std::move(cancel_);
    cancel_.reset();
    handover = std::move(routes_);
    routes_.reset();
    traffic_.reset();
    status_ = client::Status::kDisconnected;
    err_.clear();
  }
  if (cancel) cancel->request_stop();
  if (handover) {
    if (const std::unique_ptr<clientnet::RouteState> routes = handover->Claim()) restoreHost(*handover, *routes);
  }
  // Last, once the routes are back: nothing leaves before the tunnel's
  // routes are gone.
  if (lift) liftBlock();
}

void Engine::WaitIdle() {
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mu_);
    idle_.wait(lock, [&]() REQUIRES(mu_) { return tasks_ == 0; });
    threads.swap(threads_);
  }
  // Joined, not only finished: a thread's own exit (its OpenSSL state, for
  // one) must be over before the caller may end the process.
  threads.clear();
}

std::string tunnelGateway(std::string_view address) {
  constexpr std::string_view kFallback = "10.88.0.1";
  const size_t slash = address.find('/');
  if (slash == std::string_view::npos) return std::string(kFallback);
  const std::string_view bits_text = address.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  const bool bits_ok = ec == std::errc() && end == bits_text.data() + bits_text.size() && !bits_text.empty() &&
                       bits_text.size() <= 3 && (bits_text.size() == 1 || bits_text[0] != '0');
  const auto ip = clientnet::ParseIP(address.substr(0, slash));
  if (!bits_ok || !ip || !ip->zone.empty() || bits < 0 || bits > (ip->is4 ? 32 : 128)) {
    return std::string(kFallback);
  }
  if (!ip->is4 && !ip->Is4In6()) return std::string(kFallback);
  const std::array<uint8_t, 4> v4 = ip->V4();
  return fmt::format("{}.{}.{}.1", v4[0], v4[1], v4[2]);
}

}  // namespace tavro::client
