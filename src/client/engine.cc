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

#include "base/stop.h"
#include "clientnet/ipaddr.h"
#include "netutil/coalescing_writer.h"
#include "netutil/conn.h"
#include "orlo/wire.h"
#include "orlo/record.h"

namespace tavro::client {

namespace {

constexpr uint8_t kKeepalivePayload[] = {0x01};

// requestStop is the callback that ties a connection's cancellation to the
// caller's stop token.
struct requestStop {
  std::stop_source source;
  void operator()() noexcept { source.request_stop(); }
};

// endQueue carries the ends of the pumps and the keepalive task to the
// session task. It has room for one error per task, so none of them ever
// waits when it reports its end, even after nobody listens any more.
class endQueue {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    if (count_ < errs_.size()) errs_[count_++] = std::move(err);
    cv_.notify_all();
  }

  // Wait returns the first error to arrive, or nullopt when stop was
  // requested before any did.
  std::optional<Error> Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return count_ > 0; })) return std::nullopt;
    return errs_[0];
  }

  // First returns the first error to arrive without waiting.
  std::optional<Error> First() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return errs_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<Error, 3> errs_;
  size_t count_ = 0;
};

// kInboundBatch bounds the records the inbound pump takes in one batch.
constexpr size_t kInboundBatch = 64;

// liveSession is one session of a connection and the ends of the tasks
// that use it.
struct liveSession {
  std::unique_ptr<Session> session;
  endQueue ends;
};

// sessionSlot hands the connection's current session to the outbound pump,
// which outlives the sessions; empty between two sessions.
class sessionSlot {
 public:
  std::shared_ptr<liveSession> Get() {
    std::lock_guard lock(mu_);
    return live_;
  }
  void Set(std::shared_ptr<liveSession> live) {
    std::lock_guard lock(mu_);
    live_ = std::move(live);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<liveSession> live_;
};

// outboundPump moves packets from the device to the current session until
// the device fails or is closed, a batch at a time: the device hands over
// what it holds, and the session seals the whole batch in one turn. The
// packets go to the session straight from the device's buffers. A session's
// write error is that session's end; packets read while there is no live
// session are dropped, as a link that is down drops them. The device's
// error goes to `device_end` and to the current session's ends.
void outboundPump(clienttun::Device& device, sessionSlot& slot, bool flush_early, TrafficCounters& traffic,
                  endQueue& device_end) {
  std::vector<std::span<const uint8_t>> packets;
  while (true) {
    auto drained = device.ReadPackets(packets);
    if (!drained) {
      device_end.Put(drained.error());
      if (auto live = slot.Get()) live->ends.Put(drained.error());
      return;
    }
    if (packets.empty()) continue;
    const std::shared_ptr<liveSession> live = slot.Get();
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
void inboundPump(Session& session, clienttun::Device& device, TrafficCounters& traffic, endQueue& ends,
                 endQueue& device_end) {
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
void keepaliveTask(Session& session, std::chrono::milliseconds interval, std::stop_token stop, endQueue& ends) {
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

// connection is what the engine and the session task share about one
// connection: its cancellation (linked to the caller's token) and, for
// identity, its route state.
struct Engine::connection {
  std::stop_source stop;
  std::optional<std::stop_callback<requestStop>> link;
  std::shared_ptr<routeSlot> routes = std::make_shared<routeSlot>();
  std::shared_ptr<TrafficCounters> traffic;  // set when it comes up
  // What a new dial needs, set when it comes up: the bundle it started
  // with, the address its host route is made for, and the tunnel address
  // the device has.
  clientcfg::Bundle bundle;
  std::string server_ip;
  std::string address;
};

Engine::Engine(EngineOptions options)
    : host_(options.host != nullptr ? *options.host : clientnet::DefaultHostNetwork()),
      open_device_(options.open_device ? std::move(options.open_device)
                                       : clienttun::DeviceOpener([](std::string_view name, std::string_view address) {
                                           return clienttun::OpenDevice(name, address);
                                         })),
      dial_(options.dial ? std::move(options.dial)
                         : SessionDialer([](const clientcfg::Bundle& b, const std::string& address) {
                             return DialSessionAt(b, address);
                           })),
      log_(options.log != nullptr ? *options.log : DefaultLogger()),
      keepalive_interval_(options.keepalive_interval),
      flush_early_(options.flush_early),
      reconnect_delay_(options.reconnect_delay),
      state_dir_(!options.state_dir.empty() ? options.state_dir
                 : options.host == nullptr  ? clientnet::DefaultStateDir()
                                            : std::filesystem::path()),
      reconnect_(options.reconnect),
      kill_switch_(options.kill_switch) {}

Engine::~Engine() {
  Disconnect();
  WaitIdle();
}

std::pair<Status, std::string> Engine::Status() const {
  std::lock_guard lock(mu_);
  return {status_, err_};
}

TrafficCounts Engine::Traffic() const {
  std::shared_ptr<TrafficCounters> traffic;
  {
    std::lock_guard lock(mu_);
    if (status_ == client::Status::kConnected || status_ == client::Status::kReconnecting) traffic = traffic_;
  }
  return traffic ? traffic->Read(std::chrono::steady_clock::now()) : TrafficCounts{};
}

clientcfg::Bundle Engine::Bundle() const {
  std::lock_guard lock(mu_);
  return bundle_;
}

tavro::Status Engine::SetBundle(const clientcfg::Bundle& bundle) {
  if (auto st = clientcfg::Validate(bundle); !st) return st;
  std::lock_guard lock(mu_);
  bundle_ = bundle;
  return {};
}

void Engine::SetReconnect(bool on) {
  std::lock_guard lock(mu_);
  reconnect_ = on;
}

void Engine::SetKillSwitch(bool on) {
  std::lock_guard lock(mu_);
  kill_switch_ = on;
}

void Engine::ClearBundle() {
  std::lock_guard lock(mu_);
  bundle_ = clientcfg::Bundle();
}

void Engine::setError(const Error& err) {
  std::lock_guard lock(mu_);
  status_ = client::Status::kError;
  err_ = err.text();
  cancel_.reset();
}

tavro::Status Engine::failConnect(const std::shared_ptr<connection>& conn, const Error& err) {
  conn->stop.request_stop();
  setError(err);
  return Fail(err);
}

tavro::Status Engine::Connect(std::stop_token stop) {
  // A connection that ended with the host blocked gives it back first.
  bool blocked = false;
  {
    std::lock_guard lock(mu_);
    blocked = status_ == client::Status::kError && routes_ != nullptr;
  }
  if (blocked) Disconnect();
  clientcfg::Bundle bundle;
  {
    std::lock_guard lock(mu_);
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

  auto conn = std::make_shared<connection>();
  // Without administrator rights nothing on the host can be changed (the
  // device step says so in its own words), so there is nothing to journal.
  if (!state_dir_.empty() && clientnet::IsAdministrator()) {
    // The previous connection's clean-up holds the lock until its restore
    // is done; wait for it rather than refuse.
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return tasks_ == 0; });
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
  conn->link.emplace(stop, requestStop{conn->stop});
  {
    std::lock_guard lock(mu_);
    cancel_ = conn->stop;
  }

  auto gateway = host_.CaptureDefaultGateway();
  if (!gateway) return failConnect(conn, gateway.error());
  auto server_ip = host_.ResolveServerIP(bundle.Server);
  if (!server_ip) return failConnect(conn, server_ip.error());
  // The session goes to exactly the address the host route is made for; a
  // second lookup could pick another one, which would then be routed into
  // the tunnel itself.
  auto session = dial_(bundle, *server_ip);
  if (!session) return failConnect(conn, session.error());

  const orlo::ServerHelloInfo& hello = (*session)->Hello();
  const std::string address = hello.AssignedIP.empty() ? bundle.Address : hello.AssignedIP;
  const std::vector<std::string>& dns = hello.DNS.empty() ? bundle.DNS : hello.DNS;

  auto device = open_device_(kTunnelAdapterName, address);
  if (!device) {
    (void)(*session)->Close();
    return failConnect(conn, device.error());
  }
  const std::string device_name = (*device)->Name();

  auto routes = std::make_unique<clientnet::RouteState>();
  clientnet::RouteState& state = *routes;
  state.ServerIP = *server_ip;
  state.Gateway = gateway->gateway;
  state.GatewayIF = gateway->iface;
  state.TunName = device_name;
  state.TunGateway = tunnelGateway(address);
  state.DNS = dns;
  if (clientnet::TunnelLease* lease = conn->routes->lease.get()) {
    state.journal = [lease](const clientnet::RouteState& s, clientnet::HostStep step) {
      return lease->Record(s, step);
    };
  }
  if (auto st = host_.ApplyVPNRoutes(state); !st) {
    host_.RestoreRoutes(&state);
    (void)(*device)->Close();
    (void)(*session)->Close();
    return failConnect(conn, st.error());
  }

  {
    std::lock_guard lock(mu_);
    conn->routes->state = std::move(routes);
    routes_ = conn->routes;
    conn->traffic = std::make_shared<TrafficCounters>();
    conn->bundle = bundle;
    conn->server_ip = *server_ip;
    conn->address = address;
    traffic_ = conn->traffic;
    status_ = client::Status::kConnected;
  }
  log_.Printf("connected to {} as {} via {}", bundle.Server, address, device_name);

  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    // Earlier session tasks are joined here once all of them are done, so
    // that threads do not pile up over many connections.
    if (tasks_ == 0) finished.swap(threads_);
    ++tasks_;
    threads_.emplace_back(&Engine::loop, this, std::move(conn), std::move(*session), std::move(*device));
  }
  for (std::thread& t : finished) t.join();
  return {};
}

void Engine::loop(std::shared_ptr<connection> conn, std::unique_ptr<Session> session,
                  std::unique_ptr<clienttun::Device> device) {
  sessionSlot slot;
  endQueue device_end;
  TrafficCounters& traffic = *conn->traffic;
  std::thread outbound;

  const std::stop_token cancelled = conn->stop.get_token();
  bool ended = false;       // reported as ended by itself
  bool redialled = false;   // the session in hand came from redial
  // The current session and its two tasks; the last ones are joined after
  // the host is restored, so that the restore never waits for them.
  std::shared_ptr<liveSession> live;
  std::stop_source keepalive_stop;
  std::thread keepalive, inbound;
  while (session) {
    live = std::make_shared<liveSession>();
    live->session = std::move(session);
    keepalive_stop = std::stop_source();
    keepalive = std::thread(keepaliveTask, std::ref(*live->session), keepalive_interval_, keepalive_stop.get_token(),
                            std::ref(live->ends));
    inbound = std::thread(inboundPump, std::ref(*live->session), std::ref(*device), std::ref(traffic),
                          std::ref(live->ends), std::ref(device_end));
    slot.Set(live);
    // Started once the first session is in the slot: packets that the
    // device holds already go to it.
    if (!outbound.joinable()) {
      outbound = std::thread(outboundPump, std::ref(*device), std::ref(slot), flush_early_, std::ref(traffic),
                             std::ref(device_end));
    }
    // A device that failed before the slot held this session told only
    // device_end.
    if (std::optional<Error> failed = device_end.First()) live->ends.Put(*failed);
    if (redialled) {
      // Connected again only now that packets reach the new session.
      bool report = false;
      {
        std::lock_guard lock(mu_);
        report = isLive(*conn) && !cancelled.stop_requested();
        if (report) status_ = client::Status::kConnected;
      }
      if (report) log_.Printf("reconnected to {} as {}", conn->bundle.Server, conn->address);
    }

    const std::optional<Error> end = live->ends.Wait(cancelled);
    bool again = false;
    if (end && !cancelled.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        again = reconnect_ && isLive(*conn) && !device_end.First();
      }
      if (!again) ended = reportEnd(*conn, endText(*end));
    }
    // The keepalive task stops together with the session; nothing else would
    // stop it when the session ended by itself. Closing the session ends the
    // inbound pump; the outbound pump lets go of it at its next batch.
    slot.Set(nullptr);
    keepalive_stop.request_stop();
    (void)live->session->Close();
    if (!again) break;
    inbound.join();
    keepalive.join();
    live.reset();
    session = redial(conn, *end, cancelled, [&] { return device_end.First(); }, &ended);
    redialled = true;
  }
  if (ended) holdBlocked(conn, cancelled);

  (void)device->Close();
  std::unique_ptr<clientnet::RouteState> routes;
  {
    std::lock_guard lock(mu_);
    routes = std::move(conn->routes->state);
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
  if (routes) host_.RestoreRoutes(routes.get());

  // Closing the session and the device has ended the pumps.
  if (inbound.joinable()) inbound.join();
  if (keepalive.joinable()) keepalive.join();
  live.reset();
  if (outbound.joinable()) outbound.join();
  device.reset();
  conn.reset();

  std::lock_guard lock(mu_);
  if (--tasks_ == 0) idle_.notify_all();
}

bool Engine::isLive(const connection& conn) const { return cancel_ && *cancel_ == conn.stop; }

bool Engine::reportEnd(const connection& conn, const std::string& text) {
  // Only the engine's live connection may report: a connection that was
  // disconnected (or replaced) meanwhile ends without a word.
  {
    std::lock_guard lock(mu_);
    if (!isLive(conn) || conn.stop.stop_requested()) return false;
    status_ = client::Status::kError;
    err_ = text;
  }
  log_.Printf("session ended: {}", text);
  return true;
}

void Engine::holdBlocked(const std::shared_ptr<connection>& conn, std::stop_token cancelled) {
  std::unique_ptr<clientnet::RouteState> state;
  {
    std::lock_guard lock(mu_);
    if (!kill_switch_ || routes_ != conn->routes || cancelled.stop_requested()) return;
    // Taken out while the routes change, so that no restore runs meanwhile.
    state = std::move(conn->routes->state);
  }
  if (!state) return;
  if (auto st = host_.BlockTraffic(*state); !st) {
    log_.Printf("kill switch: {}; the adapter stays to drop the traffic", st.error().text());
  } else {
    log_.Print("kill switch: traffic blocked until disconnect");
  }
  bool restore = false;
  {
    std::lock_guard lock(mu_);
    // Disconnect while the routes changed found no state to restore.
    restore = routes_ != conn->routes || cancelled.stop_requested();
    if (!restore) conn->routes->state = std::move(state);
  }
  if (restore) {
    host_.RestoreRoutes(state.get());
    return;
  }
  WaitForStop(cancelled);
}

std::unique_ptr<Session> Engine::redial(const std::shared_ptr<connection>& conn, Error end,
                                        std::stop_token cancelled,
                                        const std::function<std::optional<Error>()>& device_end, bool* ended) {
  std::minstd_rand random(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int attempt = 0;; ++attempt) {
    const std::chrono::milliseconds delay = ReconnectDelay(reconnect_delay_, attempt, unit(random));
    {
      std::lock_guard lock(mu_);
      if (!isLive(*conn) || cancelled.stop_requested()) return nullptr;
      status_ = client::Status::kReconnecting;
    }
    const long long seconds = (delay.count() + 500) / 1000;
    if (attempt == 0) {
      log_.Printf("session ended: {}; reconnecting in {}s", endText(end), seconds);
    } else {
      log_.Printf("reconnect failed: {}; reconnecting in {}s", end.text(), seconds);
    }
    if (WaitForStopFor(cancelled, delay)) return nullptr;
    if (std::optional<Error> failed = device_end()) {
      *ended = reportEnd(*conn, failed->text());
      return nullptr;
    }
    auto session = dial_(conn->bundle, conn->server_ip);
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

void Engine::Disconnect() {
  std::optional<std::stop_source> cancel;
  std::unique_ptr<clientnet::RouteState> routes;
  // Kept until the restore below is done: the slot holds the tunnel lock.
  std::shared_ptr<routeSlot> slot;
  {
    std::lock_guard lock(mu_);
    cancel = std::move(cancel_);
    cancel_.reset();
    slot = std::move(routes_);
    routes_.reset();
    if (slot) routes = std::move(slot->state);
    traffic_.reset();
    status_ = client::Status::kDisconnected;
    err_.clear();
  }
  if (cancel) cancel->request_stop();
  if (routes) host_.RestoreRoutes(routes.get());
}

void Engine::WaitIdle() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return tasks_ == 0; });
    threads.swap(threads_);
  }
  // Joined, not only finished: a thread's own exit (its OpenSSL state, for
  // one) must be over before the caller may end the process.
  for (std::thread& t : threads) t.join();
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
