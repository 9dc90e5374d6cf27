// The tunnel engine: Connect's steps and their undo, the session task with
// its pumps and keepalive, Disconnect, and the hand-over of the route state
// to exactly one restorer.
#include "client/engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <random>
#include <chrono>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/stop.h"
#include "clientnet/ipaddr.h"
#include "clientnet/resolve.h"
#include "netutil/coalescing_writer.h"
#include "netutil/conn.h"
#include "orlo/wire.h"
#include "orlo/record.h"

namespace tavro::client {

namespace {

// kResolverOnly is a pending mask that holds only a rewritten resolver file.
constexpr unsigned kResolverOnly = static_cast<unsigned>(clientnet::NetworkEvent::kResolverChanged);

constexpr uint8_t kKeepalivePayload[] = {0x01};

// RequestStop is the callback that ties a connection's cancellation to the
// caller's stop token.
struct RequestStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// EndQueue carries the ends of the pumps and the keepalive task to the
// session task. It has room for one error per task, so none of them ever
// waits when it reports its end, even after nobody listens any more.
class EndQueue {
 public:
  void Put(Error err) {
    MutexLock lock(mu_);
    if (count_ < errs_.size()) errs_[count_++] = std::move(err);
    cv_.notify_all();
  }

  // Wait returns the first error to arrive, or nullopt when stop was
  // requested or `pending` (network events) became non-zero before any did.
  std::optional<Error> Wait(std::stop_token stop, const std::atomic<unsigned>& pending) {
    MutexLock lock(mu_);
    cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return count_ > 0 || pending.load() != 0; });
    if (count_ == 0) return std::nullopt;
    return errs_[0];
  }

  // Wake makes Wait look at `pending` again; call it after setting it.
  void Wake() {
    MutexLock lock(mu_);
    cv_.notify_all();
  }

  // First returns the first error to arrive without waiting.
  std::optional<Error> First() {
    MutexLock lock(mu_);
    if (count_ == 0) return std::nullopt;
    return errs_[0];
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::array<Error, 3> errs_ GUARDED_BY(mu_);
  size_t count_ GUARDED_BY(mu_) = 0;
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

// kInboundBatch bounds the records the inbound pump takes in one batch.
constexpr size_t kInboundBatch = 64;

// LiveSession is one session of a connection and the ends of the tasks
// that use it.
struct LiveSession {
  std::unique_ptr<Session> session;
  EndQueue ends;
};

// SessionSlot hands the connection's current session to the outbound pump,
// which outlives the sessions; empty between two sessions.
class SessionSlot {
 public:
  std::shared_ptr<LiveSession> Get() {
    MutexLock lock(mu_);
    return live_;
  }
  void Set(std::shared_ptr<LiveSession> live) {
    MutexLock lock(mu_);
    live_ = std::move(live);
  }

 private:
  Mutex mu_;
  std::shared_ptr<LiveSession> live_ GUARDED_BY(mu_);
};

// outboundPump moves packets from the device to the current session until
// the device fails or is closed, a batch at a time: the device hands over
// what it holds, and the session seals the whole batch in one turn. The
// packets go to the session straight from the device's buffers. A session's
// write error is that session's end; packets read while there is no live
// session are dropped, as a link that is down drops them. The device's
// error goes to `device_end` and to the current session's ends.
void outboundPump(clienttun::Device& device, SessionSlot& slot, bool flush_early, TrafficCounters& traffic,
                  EndQueue& device_end) {
  std::vector<std::span<const uint8_t>> packets;
  while (true) {
    auto drained = device.ReadPackets(packets);
    if (!drained) {
      device_end.Put(drained.error());
      if (auto live = slot.Get()) live->ends.Put(drained.error());
      return;
    }
    if (packets.empty()) continue;
    const std::shared_ptr<LiveSession> live = slot.Get();
    if (!live) continue;
    const bool more_coming = netutil::MoreComing(*drained, flush_early);
    if (auto st = live->session->WriteRecords(orlo::RecordData, packets, more_coming); !st) {
      live->ends.Put(st.error());
      continue;
    }
    uint64_t bytes = 0;
    for (std::span<const uint8_t> p : packets) bytes += p.size();
    traffic.AddOut(packets.size(), bytes);
  }
}

// inboundPump moves packets from the session to the device until either
// fails or the server closes the session; the device's error also goes to
// `device_end`. It waits for one record, takes
// every further record that has already arrived (up to a batch), and hands
// their packets to the device in one go, so that the device can merge the
// segments of a TCP flow. The record buffers are reused.
void inboundPump(Session& session, clienttun::Device& device, TrafficCounters& traffic, EndQueue& ends,
                 EndQueue& device_end) {
  std::vector<std::vector<uint8_t>> bufs(kInboundBatch);
  std::vector<std::span<uint8_t>> packets;
  packets.reserve(kInboundBatch);
  while (true) {
    packets.clear();
    std::optional<Error> end;
    for (size_t i = 0; i < kInboundBatch && (i == 0 || session.RecordBuffered()); ++i) {
      auto rec = session.ReadRecordInto(bufs[i]);
      if (!rec) {
        end = rec.error();
        break;
      }
      if (rec->type == orlo::RecordData) {
        // The payload lies in bufs[i]; the device may rewrite its headers.
        const size_t at = static_cast<size_t>(rec->payload.data() - bufs[i].data());
        packets.push_back(std::span(bufs[i].data() + at, rec->payload.size()));
      } else if (rec->type == orlo::RecordClose) {
        end = Error::From(kServerClosed);
        break;
      }
      // Keepalives and record types this client does not know are ignored.
    }
    if (!packets.empty()) {
      // Counted before the device's write, which may rewrite the packets.
      uint64_t bytes = 0;
      for (std::span<uint8_t> p : packets) bytes += p.size();
      if (auto st = device.WritePackets(packets); !st) {
        device_end.Put(st.error());
        return ends.Put(st.error());
      }
      traffic.AddIn(packets.size(), bytes);
    }
    if (end) return ends.Put(*end);
  }
}

// keepaliveTask writes a keepalive record every interval until stop. A
// keepalive that cannot be written means the connection is broken: that
// ends the session. (The server need not send keepalives, so silence from
// it proves nothing; what the server leaves unacknowledged fails the
// socket, see SetUnackedLimit.)
void keepaliveTask(std::stop_token stop, Session& session, std::chrono::milliseconds interval, EndQueue& ends) {
  while (!WaitForStopFor(stop, interval)) {
    if (auto st = session.WriteRecord(orlo::RecordKeepalive, kKeepalivePayload); !st) return ends.Put(st.error());
  }
}

// endText is how a session's end is reported: a connection that failed for
// want of acknowledgements says so plainly.
std::string endText(const Error& end) {
  if (end.Is(netutil::kPeerUnanswered)) {
    return fmt::format("no answer from the server for {}s", kUnackedLimitSeconds);
  }
  return end.text();
}

}  // namespace

TrafficCounts TrafficCounters::Read(std::chrono::steady_clock::time_point now) const {
  TrafficCounts c;
  c.bytes_in = bytes_in_.load(std::memory_order_relaxed);
  c.packets_in = packets_in_.load(std::memory_order_relaxed);
  c.bytes_out = bytes_out_.load(std::memory_order_relaxed);
  c.packets_out = packets_out_.load(std::memory_order_relaxed);
  c.seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
  return c;
}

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
  std::unique_ptr<clientnet::TunnelLease> lease;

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
                 : options.host == nullptr  ? clientnet::DefaultStateDir()
                                            : std::filesystem::path()),
      watch_network_(options.watch_network ? std::move(options.watch_network)
                     : options.host == nullptr
                         ? clientnet::NetworkWatcher([](clientnet::NetworkEventSink sink) {
                             return clientnet::WatchNetwork(std::move(sink));
                           })
                         : clientnet::NetworkWatcher()),
      firewall_(options.firewall != nullptr ? options.firewall
                : options.host == nullptr      ? &clientnet::DefaultFirewall()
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

void Engine::SetAllowLan(bool on) {
  MutexLock lock(mu_);
  allow_lan_ = on;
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
                               clientnet::TunnelLease* lease) {
  clientnet::FirewallPolicy policy;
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

void Engine::ClearBundle() {
  MutexLock lock(mu_);
  bundle_ = clientcfg::Bundle();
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
  if (!state_dir_.empty() && clientnet::IsAdministrator()) {
    // The previous connection's clean-up holds the lock until its restore
    // is done; wait for it rather than refuse.
    {
      MutexLock lock(mu_);
      idle_.wait(lock, [&]() REQUIRES(mu_) { return tasks_ == 0; });
    }
    std::optional<clientnet::Replay> replayed;
    auto lease = clientnet::TunnelLease::Acquire(host_, state_dir_, &replayed);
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
  } else if (firewall_ != nullptr && clientnet::IsAdministrator()) {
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
  if (clientnet::TunnelLease* lease = conn.routes->lease.get()) {
    routes->journal = [lease](const clientnet::RouteState& s, clientnet::HostStep step) {
      return lease->Record(s, step);
    };
  }
  if (auto st = host_.ApplyVPNRoutes(*routes); !st) return Fail(st.error());
  return UpConnection{session.Release(), device.Release(), routes.Release(), std::move(*server_ip),
                      std::move(address)};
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
