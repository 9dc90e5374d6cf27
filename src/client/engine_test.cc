#include "client/engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/stop.h"
#include "client/testing/test_server.h"
#include "clientnet/testing/fake_host_network.h"
#include "clienttun/testing/fake_device.h"
#include "crypto/keys.h"
#include "hoststate/journal.h"
#include "netutil/conn.h"
#include "netutil/tcp_conn.h"
#include "netutil/tls_cert.h"
#include "orlo/wire.h"

namespace tavro::client {
namespace {

using namespace std::chrono_literals;
using clientnet::FakeHostNetwork;
using clienttun::FakeDevice;

// Events is an ordered log shared by the fakes, to check the order of
// undo steps across them.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// FakeSession plays a dialled session: the test feeds records to the
// reader, sees what the engine wrote, and can hold Close back.
class FakeSession : public Session {
 public:
  FakeSession(orlo::ServerHelloInfo hello, Events& events) : hello_(std::move(hello)), events_(events) {}

  tavro::Status WriteRecord(uint8_t type, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu_);
    if (closed_) return FailMsg("write on closed session");
    if (write_err_) return Fail(write_err_);
    written_.push_back({type, {payload.begin(), payload.end()}});
    cv_.notify_all();
    return {};
  }
  Result<orlo::Record> ReadRecord() override {
    std::vector<uint8_t> buf;
    auto v = ReadRecordInto(buf);
    if (!v) return Fail(v.error());
    return orlo::Record{v->type, {v->payload.begin(), v->payload.end()}};
  }
  Result<orlo::RecordView> ReadRecordInto(std::vector<uint8_t>& buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return FailMsg("read on closed session");
    orlo::Record r = std::move(inbox_.front());
    inbox_.pop_front();
    if (!r.payload.empty() && r.type == 0xFF) return FailMsg(std::string(r.payload.begin(), r.payload.end()));
    buf = std::move(r.payload);
    return orlo::RecordView{r.type, buf};
  }
  tavro::Status Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    cv_.notify_all();
    return {};
  }
  tavro::Status Close() override {
    events_.Add("session close");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_close_; });
    closed_ = true;
    ++close_calls_;
    cv_.notify_all();
    return {};
  }
  const orlo::ServerHelloInfo& Hello() const override { return hello_; }

  // Receive queues a record for the engine's reader; type 0xFF fails the
  // read with the payload as error text.
  void Receive(uint8_t type, std::vector<uint8_t> payload = {}) {
    std::lock_guard lock(mu_);
    inbox_.push_back({type, std::move(payload)});
    cv_.notify_all();
  }
  bool WaitWritten(uint8_t type, size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(type) >= n; });
  }
  std::vector<orlo::Record> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // FailWrites makes every later write fail with err, as a broken
  // connection does.
  void FailWrites(Error err) {
    std::lock_guard lock(mu_);
    write_err_ = std::move(err);
  }
  void HoldClose(bool hold) {
    std::lock_guard lock(mu_);
    hold_close_ = hold;
    cv_.notify_all();
  }
  int close_calls() {
    std::lock_guard lock(mu_);
    return close_calls_;
  }
  bool WaitFlushes(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return flushes_ >= n; });
  }

 private:
  size_t CountLocked(uint8_t type) const {
    size_t n = 0;
    for (const auto& r : written_) n += r.type == type;
    return n;
  }

  const orlo::ServerHelloInfo hello_;
  Events& events_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<orlo::Record> inbox_;
  std::vector<orlo::Record> written_;
  bool closed_ = false;
  Error write_err_;
  bool hold_close_ = false;
  int flushes_ = 0;
  int close_calls_ = 0;
};

// LoggedDevice forwards to a FakeDevice and notes its Close in the events.
class LoggedDevice : public clienttun::Device {
 public:
  LoggedDevice(std::shared_ptr<FakeDevice> dev, Events& events) : dev_(std::move(dev)), events_(events) {}
  tavro::Status Close() override {
    events_.Add("device close");
    return dev_->Close();
  }
  std::string Name() const override { return dev_->Name(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return dev_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return dev_->Write(packet); }
  bool Pending() override { return dev_->Pending(); }

 private:
  std::shared_ptr<FakeDevice> dev_;
  Events& events_;
};

// LoggedHost forwards to a FakeHostNetwork and notes RestoreRoutes.
class LoggedHost : public clientnet::HostNetwork {
 public:
  LoggedHost(FakeHostNetwork& host, Events& events) : host_(host), events_(events) {}
  Result<clientnet::DefaultGateway> CaptureDefaultGateway() override { return host_.CaptureDefaultGateway(); }
  Result<std::string> ResolveServerIP(std::string_view s) override { return host_.ResolveServerIP(s); }
  tavro::Status ApplyVPNRoutes(clientnet::RouteState& state) override { return host_.ApplyVPNRoutes(state); }
  void RestoreRoutes(clientnet::RouteState* state) override {
    events_.Add("restore routes");
    host_.RestoreRoutes(state);
  }
  tavro::Status MoveServerRoute(clientnet::RouteState& state, const clientnet::DefaultGateway& gw) override {
    events_.Add("move server route via " + gw.gateway);
    return host_.MoveServerRoute(state, gw);
  }
  tavro::Status BlockTraffic(clientnet::RouteState& state) override {
    events_.Add("block traffic");
    return host_.BlockTraffic(state);
  }
  Result<std::vector<std::string>> RenewDNSLock(clientnet::RouteState& state) override {
    return host_.RenewDNSLock(state);
  }

 private:
  FakeHostNetwork& host_;
  Events& events_;
};

clientcfg::Bundle TestBundle() {
  clientcfg::Bundle b;
  b.Server = "vpn.example.test:8443";
  b.ServerPublicKey = "c2VydmVy";
  b.ClientPrivateKey = "Y2xpZW50";
  b.Address = "10.7.3.9/24";
  b.DNS = {"9.9.9.9"};
  return b;
}

// Rig is an engine over fakes, with everything the test needs to drive it.
class Rig {
 public:
  explicit Rig(EngineOptions extra = {}) {
    EngineOptions o = std::move(extra);
    o.host = &logged_host_;
    o.log = &logger_;
    o.open_device = [this](std::string_view name, std::string_view address) -> Result<std::unique_ptr<clienttun::Device>> {
      auto dev = opener_(name, address);
      if (!dev) return dev;
      return std::unique_ptr<clienttun::Device>(std::make_unique<LoggedDevice>(devices_.Last(), events));
    };
    if (!o.dial) {
      o.dial = [this](const clientcfg::Bundle& b, const std::string& address,
                      std::stop_token) -> Result<std::unique_ptr<Session>> {
        std::unique_lock lock(mu_);
        dialled_.push_back(b);
        dialled_addresses_.push_back(address);
        dial_cv_.wait(lock, [&] { return !hold_dial_; });
        if (dial_err_) return Fail(dial_err_);
        auto s = std::make_unique<FakeSession>(hello, events);
        session_ = s.get();
        return std::unique_ptr<Session>(std::move(s));
      };
    }
    engine_ = std::make_unique<Engine>(std::move(o));
  }

  Engine& engine() { return *engine_; }
  FakeHostNetwork& host() { return host_; }
  std::shared_ptr<FakeDevice> device() { return devices_.Last(); }
  // session returns the last dialled session; valid while its session task runs.
  FakeSession* session() {
    std::lock_guard lock(mu_);
    return session_;
  }
  void FailDial(Error err) {
    std::lock_guard lock(mu_);
    dial_err_ = std::move(err);
  }
  void HoldDial(bool hold) {
    std::lock_guard lock(mu_);
    hold_dial_ = hold;
    dial_cv_.notify_all();
  }
  void FailOpen(Error err) { devices_.FailOpen(std::move(err)); }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t DialCount() {
    std::lock_guard lock(mu_);
    return dialled_.size();
  }
  std::vector<std::string> DialledAddresses() {
    std::lock_guard lock(mu_);
    return dialled_addresses_;
  }
  std::vector<std::pair<std::string, std::string>> Opens() const { return devices_.Opens(); }
  std::pair<Status, std::string> State() const { return engine_->Status(); }

  orlo::ServerHelloInfo hello;
  Events events;

 private:
  std::mutex mu_;
  std::condition_variable dial_cv_;
  std::vector<std::string> log_;
  Logger logger_{"", [this](std::string_view line) {
                   std::lock_guard lock(mu_);
                   // Drop the time stamp: "YYYY/MM/DD HH:MM:SS ".
                   std::string_view text = line.size() > 20 ? line.substr(20) : line;
                   if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
                   log_.emplace_back(text);
                 }};
  FakeHostNetwork host_;
  LoggedHost logged_host_{host_, events};
  clienttun::FakeDeviceOpener devices_;
  clienttun::DeviceOpener opener_ = devices_.Opener();
  std::vector<clientcfg::Bundle> dialled_;
  std::vector<std::string> dialled_addresses_;
  Error dial_err_;
  bool hold_dial_ = false;
  FakeSession* session_ = nullptr;
  std::unique_ptr<Engine> engine_;  // last: destroyed first
};

Status StatusOf(Rig& rig) { return rig.State().first; }

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

int Count(const std::vector<std::string>& v, std::string_view item) {
  return static_cast<int>(std::count(v.begin(), v.end(), item));
}

TEST(EngineTest, StartsDisconnectedAndValidatesBundles) {
  Rig rig;
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(StatusText(Status::kDisconnected), "disconnected");
  EXPECT_EQ(StatusText(Status::kConnecting), "connecting");
  EXPECT_EQ(StatusText(Status::kConnected), "connected");
  EXPECT_EQ(StatusText(Status::kError), "error");

  // No bundle ever set: Connect fails with Validate's text, touching nothing.
  auto st = rig.engine().Connect({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server is required");
  EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("server is required")));
  EXPECT_TRUE(rig.host().Calls().empty());

  clientcfg::Bundle bad = TestBundle();
  bad.Address.clear();
  auto set = rig.engine().SetBundle(bad);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), "address is required");
  EXPECT_EQ(rig.engine().Bundle(), clientcfg::Bundle());
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  EXPECT_EQ(rig.engine().Bundle(), TestBundle());
}

TEST(EngineTest, ConnectsInOrderAndCarriesPackets) {
  EngineOptions o;
  o.keepalive_interval = 20ms;
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(rig.State(), std::pair(Status::kConnected, std::string()));
  EXPECT_EQ(rig.host().Calls(), (std::vector<std::string>{"CaptureDefaultGateway",
                                                          "ResolveServerIP vpn.example.test:8443", "ApplyVPNRoutes"}));
  ASSERT_EQ(rig.host().Applied().size(), 1u);
  const clientnet::RouteState s = rig.host().Applied()[0];
  EXPECT_EQ(s.ServerIP, "203.0.113.7");
  EXPECT_EQ(s.Gateway, "192.168.1.1");
  EXPECT_EQ(s.GatewayIF, "192.168.1.10");
  EXPECT_EQ(s.TunName, "Tavro");
  EXPECT_EQ(s.TunGateway, "10.7.3.1");
  EXPECT_EQ(s.DNS, std::vector<std::string>{"9.9.9.9"});
  EXPECT_EQ(rig.Opens(), (std::vector<std::pair<std::string, std::string>>{{"Tavro", "10.7.3.9/24"}}));
  EXPECT_EQ(rig.Log(), std::vector<std::string>{"connected to vpn.example.test:8443 as 10.7.3.9/24 via Tavro"});
  // The session is dialled at the address the host route is made for.
  EXPECT_EQ(rig.DialledAddresses(), std::vector<std::string>{"203.0.113.7"});

  // Already connected: nothing changes.
  auto again = rig.engine().Connect({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "already connected");
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
  EXPECT_EQ(rig.DialCount(), 1u);

  FakeSession* session = rig.session();
  auto device = rig.device();
  // Outbound: a packet from the device becomes one data record.
  const std::vector<uint8_t> out_packet = {0x45, 0, 0, 20, 1, 2, 3};
  device->Inject(out_packet);
  ASSERT_TRUE(session->WaitWritten(orlo::RecordData, 1));
  // A lone packet is pushed out at once rather than at the next flush tick.
  EXPECT_TRUE(session->WaitFlushes(1));
  // Inbound: keepalives and unknown types are ignored; data goes to the device.
  session->Receive(orlo::RecordKeepalive, {1});
  session->Receive(3, {7, 7});
  session->Receive(orlo::RecordData, {0x45, 9, 9});
  ASSERT_TRUE(device->WaitWritten(1, 5s));
  EXPECT_EQ(device->Written(), (std::vector<std::vector<uint8_t>>{{0x45, 9, 9}}));
  // Keepalives go out with the payload 0x01.
  ASSERT_TRUE(session->WaitWritten(orlo::RecordKeepalive, 2));
  for (const auto& r : session->Written()) {
    if (r.type == orlo::RecordData) {
      EXPECT_EQ(r.payload, out_packet);
    } else if (r.type == orlo::RecordKeepalive) {
      EXPECT_EQ(r.payload, std::vector<uint8_t>{1});
    }
  }
  EXPECT_EQ(rig.State(), std::pair(Status::kConnected, std::string()));
  // The counters hold the packets themselves, keepalives and ignored
  // records left out.
  auto traffic = [&] {
    TrafficCounts c = rig.engine().Traffic();
    c.seconds = 0;
    return c;
  };
  EXPECT_TRUE(Eventually([&] { return traffic() == TrafficCounts{3, 1, 7, 1, 0}; }))
      << traffic().bytes_in << " " << traffic().bytes_out;

  rig.engine().Disconnect();
  EXPECT_EQ(rig.engine().Traffic(), TrafficCounts{});
  EXPECT_EQ(rig.host().Outstanding(), 0);  // restored before Disconnect returned
  rig.engine().WaitIdle();
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_TRUE(device->closed());
  EXPECT_EQ(rig.Log().size(), 1u);  // no "session ended"
}

TEST(EngineTest, ChoosesAddressAndDNSIndependently) {
  struct Case {
    orlo::ServerHelloInfo hello;
    std::string address, gateway;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      {{"", {}}, "10.7.3.9/24", "10.7.3.1", {"9.9.9.9"}},
      {{"10.8.0.5/16", {}}, "10.8.0.5/16", "10.8.0.1", {"9.9.9.9"}},
      {{"", {"1.1.1.1", "8.8.8.8"}}, "10.7.3.9/24", "10.7.3.1", {"1.1.1.1", "8.8.8.8"}},
      {{"10.20.30.40/24", {"1.1.1.1"}}, "10.20.30.40/24", "10.20.30.1", {"1.1.1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Rig rig;
    rig.hello = c.hello;
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    EXPECT_EQ(rig.Opens().at(0).second, c.address);
    EXPECT_EQ(rig.host().Applied().at(0).TunGateway, c.gateway);
    EXPECT_EQ(rig.host().Applied().at(0).DNS, c.dns);
    EXPECT_EQ(rig.Log().at(0), "connected to vpn.example.test:8443 as " + c.address + " via Tavro");
  }
}

TEST(EngineTest, TunnelGateway) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.7.3.9/24", "10.7.3.1"},   {"10.8.0.5/16", "10.8.0.1"},  {"10.7.3.1/24", "10.7.3.1"},
      {"192.168.200.7/32", "192.168.200.1"}, {"::ffff:10.1.2.3/120", "10.1.2.1"}, {"fd00::5/64", "10.88.0.1"},
      {"10.7.3.9", "10.88.0.1"},     {"10.7.3.9/33", "10.88.0.1"}, {"10.7.3.9/", "10.88.0.1"},
      {"10.7.3.9/024", "10.88.0.1"}, {"", "10.88.0.1"},           {"host/24", "10.88.0.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tunnelGateway(in), want) << in;
}

TEST(EngineTest, ServerCloseEndsSessionAndRestoresOnce) {
  Rig rig;
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  auto device = rig.device();
  rig.session()->Receive(orlo::RecordClose);
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("server closed")));
  EXPECT_EQ(rig.Log().back(), "session ended: server closed");
  EXPECT_EQ(rig.host().Outstanding(), 0);
  EXPECT_TRUE(device->closed());
  EXPECT_EQ(rig.events.Get(), (std::vector<std::string>{"session close", "device close", "restore routes"}));

  // Disconnect afterwards clears the error and touches nothing on the host.
  rig.engine().Disconnect();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);

  // A new Connect after "error" proceeds normally.
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
}

TEST(EngineTest, PumpErrorsEndTheSession) {
  {
    Rig rig;
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    rig.device()->FailReads(Error::Msg("read tun: boom"));
    rig.engine().WaitIdle();
    EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("read tun: boom")));
    EXPECT_EQ(rig.Log().back(), "session ended: read tun: boom");
    EXPECT_EQ(rig.host().Outstanding(), 0);
  }
  {
    Rig rig;
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    rig.session()->Receive(0xFF, {'E', 'O', 'F'});
    rig.engine().WaitIdle();
    EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("EOF")));
    EXPECT_EQ(rig.Log().back(), "session ended: EOF");
  }
}

// Reconnecting on: a session that ends by itself is dialled again with the
// adapter, the routes and the DNS lock left as they are, and packets flow
// on the new session, still counted.
TEST(EngineTest, ReconnectResumesOnANewSessionWithoutTouchingTheHost) {
  EngineOptions o;
  o.reconnect = true;
  o.reconnect_delay = 10ms;
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  auto device = rig.device();
  FakeSession* first = rig.session();
  device->Inject(std::vector<uint8_t>{0x45, 1});
  ASSERT_TRUE(first->WaitWritten(orlo::RecordData, 1));
  rig.FailDial(Error::Msg("tls dial: connection refused"));
  first->Receive(orlo::RecordClose);
  ASSERT_TRUE(Eventually([&] { return rig.DialCount() >= 3; }));
  EXPECT_EQ(StatusOf(rig), Status::kReconnecting);
  // Reconnecting counts as connected: a second Connect is refused.
  EXPECT_FALSE(rig.engine().Connect({}));
  rig.FailDial(Error());
  // The line follows the status.
  ASSERT_TRUE(Eventually([&] {
    return StatusOf(rig) == Status::kConnected && rig.Log().back().rfind("reconnected to ", 0) == 0;
  }));
  const std::vector<std::string> log = rig.Log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[1], "session ended: server closed; reconnecting in 0s");
  EXPECT_EQ(log[2], "reconnect failed: tls dial: connection refused; reconnecting in 0s");
  EXPECT_EQ(log.back(), "reconnected to vpn.example.test:8443 as 10.7.3.9/24");
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 0);
  EXPECT_EQ(Count(rig.host().Calls(), "ApplyVPNRoutes"), 1);
  EXPECT_FALSE(device->closed());
  EXPECT_EQ(rig.Opens().size(), 1u);
  // Every dial goes to the address of the host route.
  for (const std::string& a : rig.DialledAddresses()) EXPECT_EQ(a, "203.0.113.7");

  FakeSession* second = rig.session();
  device->Inject(std::vector<uint8_t>{0x45, 2, 2});
  ASSERT_TRUE(second->WaitWritten(orlo::RecordData, 1));
  second->Receive(orlo::RecordData, {0x45, 3, 3, 3});
  ASSERT_TRUE(device->WaitWritten(1, 5s));
  EXPECT_TRUE(Eventually([&] {
    const TrafficCounts c = rig.engine().Traffic();
    return c.packets_out == 2 && c.bytes_out == 5 && c.packets_in == 1 && c.bytes_in == 4;
  }));

  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
}

// What a new dial would meet again ends the connection as a session end
// did before: "error", one "session ended" line, the host restored.
TEST(EngineTest, ReconnectStopsAtARefusal) {
  struct Case {
    Error dial_err;
    std::string assigned;  // the new session's address, when it dials
    std::string want;
  };
  const Case cases[] = {
      {Error::Wrapped("upgrade rejected: HTTP/1.1 403 Forbidden", Error::From(kUpgradeRejected)), "",
       "upgrade rejected: HTTP/1.1 403 Forbidden"},
      {Error::From(orlo::ErrHandshakeFailed).Wrap("handshake"), "", "handshake: orlo: handshake failed"},
      {Error(), "10.7.3.77/24", "the server assigned another address (10.7.3.77/24 instead of 10.7.3.9/24)"},
  };
  for (const Case& c : cases) {
    EngineOptions o;
    o.reconnect = true;
    o.reconnect_delay = 10ms;
    Rig rig(o);
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    rig.FailDial(c.dial_err);
    rig.hello.AssignedIP = c.assigned;
    rig.session()->Receive(orlo::RecordClose);
    ASSERT_TRUE(Eventually([&] { return StatusOf(rig) == Status::kError; })) << c.want;
    rig.engine().WaitIdle();
    EXPECT_EQ(rig.State(), std::pair(Status::kError, c.want));
    EXPECT_EQ(rig.Log().back(), "session ended: " + c.want);
    EXPECT_EQ(rig.DialCount(), 2u) << c.want;
    EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1) << c.want;
    EXPECT_EQ(rig.host().Outstanding(), 0);
  }
  EXPECT_FALSE(IsRefusal(Error::Msg("handshake: EOF")));
  EXPECT_FALSE(IsRefusal(Error::Msg("tls dial: connection refused")));
}

// Reconnecting turned off while the engine dials again ends the connection
// before the next dial, with the last failure as its end.
TEST(EngineTest, ReconnectTurnedOffStopsTheRetries) {
  EngineOptions o;
  o.reconnect = true;
  o.reconnect_delay = 10ms;
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  rig.FailDial(Error::Msg("tls dial: connection refused"));
  rig.session()->Receive(orlo::RecordClose);
  ASSERT_TRUE(Eventually([&] { return rig.DialCount() >= 3; }));
  EXPECT_EQ(StatusOf(rig), Status::kReconnecting);
  rig.engine().SetReconnect(false);
  ASSERT_TRUE(Eventually([&] { return StatusOf(rig) == Status::kError; }));
  rig.engine().WaitIdle();
  const size_t dials = rig.DialCount();
  EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("tls dial: connection refused")));
  const std::vector<std::string> log = rig.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "reconnecting turned off; not dialling again"), log.end());
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
  EXPECT_EQ(rig.host().Outstanding(), 0);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.DialCount(), dials);
  // Nothing left of it: a profile change may dismiss the error.
  rig.engine().DismissError();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
}

// Disconnect while waiting to dial again restores the host at once and
// dials no more.
TEST(EngineTest, DisconnectDuringBackoffRestoresAtOnce) {
  EngineOptions o;
  o.reconnect = true;
  o.reconnect_delay = 10s;
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  rig.session()->Receive(orlo::RecordClose);
  // 10 s with jitter. The status turns "reconnecting" just before the
  // pause is logged.
  const std::string prefix = "session ended: server closed; reconnecting in ";
  std::string line;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> log = rig.Log();
    line = log.empty() ? std::string() : log.back();
    return line.rfind(prefix, 0) == 0;
  })) << line;
  EXPECT_EQ(StatusOf(rig), Status::kReconnecting);
  const int seconds = std::stoi(line.substr(prefix.size()));
  EXPECT_TRUE(seconds >= 8 && seconds <= 12) << line;
  const auto start = std::chrono::steady_clock::now();
  rig.engine().Disconnect();
  EXPECT_EQ(rig.host().Outstanding(), 0);
  rig.engine().WaitIdle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(rig.DialCount(), 1u);
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
}

// Disconnect gives up a redial that waits on a server which takes the
// connection and never answers TLS: the dial ends cancelled, long before
// its own 15 s limit, and the host is restored once.
TEST(EngineTest, DisconnectGivesUpARedialInFlight) {
  auto silent = netutil::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().text();
  std::mutex mu;
  FakeSession* first = nullptr;
  std::optional<Error> redial_error;
  Rig* rig_ptr = nullptr;
  EngineOptions o;
  o.reconnect = true;
  o.reconnect_delay = 10ms;
  o.dial = [&](const clientcfg::Bundle& b, const std::string&,
               std::stop_token stop) -> Result<std::unique_ptr<Session>> {
    {
      std::lock_guard lock(mu);
      if (first == nullptr) {
        auto s = std::make_unique<FakeSession>(rig_ptr->hello, rig_ptr->events);
        first = s.get();
        return std::unique_ptr<Session>(std::move(s));
      }
    }
    // Keys that decode, so that the dial gets as far as the network.
    clientcfg::Bundle to_silent = b;
    to_silent.Server = (*silent)->Address();
    to_silent.ServerPublicKey = base64::Encode(base64::kStd, crypto::GenerateKeyPair()->Public);
    to_silent.ClientPrivateKey = base64::Encode(base64::kStd, crypto::GenerateKeyPair()->Private);
    auto s = DialSessionAt(to_silent, "", stop);
    std::lock_guard lock(mu);
    redial_error = s ? Error() : s.error();
    return s;
  };
  Rig rig(o);
  rig_ptr = &rig;
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  first->Receive(orlo::RecordClose);
  // The redial connects and then waits for the TLS answer. Should it never
  // come, the listener is closed after 10 s, failing the test.
  std::jthread give_up([&](std::stop_token st) {
    if (!WaitForStopFor(st, 10s)) (*silent)->Close();
  });
  auto peer = (*silent)->Accept();
  give_up.request_stop();
  give_up.join();
  ASSERT_TRUE(peer) << peer.error().text() << "; " << fmt::format("{}", fmt::join(rig.Log(), " | "));
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  std::lock_guard lock(mu);
  ASSERT_TRUE(redial_error.has_value());
  EXPECT_TRUE(redial_error->Is(netutil::kCancelled)) << redial_error->text();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
}

// The kill switch: a session that ended by itself for good leaves the host
// blocked, the adapter open, until the user disconnects or connects again.
TEST(EngineTest, KillSwitchHoldsTheHostBlockedUntilTheUserActs) {
  for (const bool reconnect : {false, true}) {
    EngineOptions o;
    o.kill_switch = true;
    o.reconnect = reconnect;
    o.reconnect_delay = 10ms;
    Rig rig(o);
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    auto device = rig.device();
    // With reconnecting on, a refused dial ends it for good.
    rig.FailDial(Error::Wrapped("upgrade rejected: HTTP/1.1 403 Forbidden", Error::From(kUpgradeRejected)));
    rig.session()->Receive(orlo::RecordClose);
    const std::string want = reconnect ? "upgrade rejected: HTTP/1.1 403 Forbidden" : "server closed";
    ASSERT_TRUE(Eventually([&] { return Count(rig.host().Calls(), "BlockTraffic") == 1; })) << reconnect;
    EXPECT_EQ(rig.State(), std::pair(Status::kError, want));
    EXPECT_EQ(rig.Log().back(), "kill switch: traffic blocked until disconnect");
    rig.engine().DismissError();
    EXPECT_EQ(rig.State(), std::pair(Status::kError, want)) << "a blocked host is not dismissed";
    EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 0);
    EXPECT_EQ(rig.host().Outstanding(), 1);
    EXPECT_FALSE(device->closed());
    if (!reconnect) {
      rig.engine().Disconnect();
      EXPECT_EQ(rig.host().Outstanding(), 0);
      rig.engine().WaitIdle();
      EXPECT_TRUE(device->closed());
      ASSERT_EQ(rig.host().Restored().size(), 1u);
      EXPECT_TRUE(rig.host().Restored()[0].addedBlock);
      continue;
    }
    // Connecting again restores the blocked host first.
    rig.FailDial(Error());
    ASSERT_TRUE(rig.engine().Connect({}));
    EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
    EXPECT_EQ(StatusOf(rig), Status::kConnected);
    EXPECT_EQ(rig.host().Outstanding(), 1);
  }
}

// FakeFirewall keeps the block as a flag, and tells what the host's
// backend had been asked when the block went in.
class FakeFirewall : public firewall::Firewall {
 public:
  tavro::Status Block(const firewall::FirewallPolicy& policy) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("Block {}:{} lan={} dns={}", policy.server_ip, policy.server_port,
                                 policy.allow_lan ? fmt::format("{}", fmt::join(policy.lan_prefixes, ",")) : "-",
                                 policy.resolvers.empty() ? "-" : fmt::format("{}", fmt::join(policy.resolvers, ","))));
    if (host_ != nullptr) host_calls_at_block_ = host_->Calls();
    if (fail_) return Fail(fail_);
    blocking_ = true;
    return {};
  }
  tavro::Status PermitAdapter(std::string_view adapter) override {
    std::lock_guard lock(mu_);
    calls_.push_back("PermitAdapter " + std::string(adapter));
    return {};
  }
  tavro::Status Lift() override {
    std::lock_guard lock(mu_);
    calls_.emplace_back("Lift");
    blocking_ = false;
    return {};
  }
  Result<bool> Blocking() override {
    std::lock_guard lock(mu_);
    return blocking_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> HostCallsAtBlock() {
    std::lock_guard lock(mu_);
    return host_calls_at_block_;
  }
  bool blocking() {
    std::lock_guard lock(mu_);
    return blocking_;
  }
  void Watch(FakeHostNetwork& host) {
    std::lock_guard lock(mu_);
    host_ = &host;
  }
  void FailBlock(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }

 private:
  std::mutex mu_;
  FakeHostNetwork* host_ = nullptr;
  std::vector<std::string> calls_;
  std::vector<std::string> host_calls_at_block_;
  bool blocking_ = false;
  Error fail_;
};

EngineOptions KillSwitchOptions(FakeFirewall& firewall) {
  EngineOptions o;
  o.kill_switch = true;
  o.firewall = &firewall;
  o.lan_prefixes = [] { return std::vector<std::string>{"192.168.1.0/24", "fe80::/64"}; };
  o.resolvers = [] { return std::vector<std::string>{"192.168.1.1", "fd00::53"}; };
  return o;
}

// With the kill switch the block is the first change, the adapter is let
// through once it exists, and the block holds through the session's end
// until a disconnect.
TEST(EngineTest, KillSwitchBlocksFromTheFirstStepUntilDisconnect) {
  FakeFirewall firewall;
  Rig rig(KillSwitchOptions(firewall));
  firewall.Watch(rig.host());
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(firewall.Calls(), (std::vector<std::string>{"Block 203.0.113.7:8443 lan=- dns=192.168.1.1,fd00::53",
                                                        "PermitAdapter Tavro"}));
  // Only the lookup of the server came before.
  EXPECT_EQ(firewall.HostCallsAtBlock(), std::vector<std::string>{"ResolveServerIP vpn.example.test:8443"});
  EXPECT_EQ(Count(rig.host().Calls(), "ResolveServerIP vpn.example.test:8443"), 1);

  rig.session()->Receive(orlo::RecordClose);
  ASSERT_TRUE(Eventually([&] { return StatusOf(rig) == Status::kBlocked; }));
  EXPECT_EQ(rig.State().second, "server closed");
  EXPECT_EQ(StatusText(Status::kBlocked), "blocked");
  EXPECT_TRUE(firewall.blocking());
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(firewall.Calls().back(), "Lift");
  EXPECT_FALSE(firewall.blocking());
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

// A block that a run which ended without lifting it left is taken as the
// engine's own at start: "blocked" until the user disconnects, which lifts
// it. Nothing is taken while there is no block or a connection is held.
TEST(EngineTest, AdoptBlockKeepsALeftoverBlockUntilDisconnect) {
  FakeFirewall firewall;
  {
    Rig rig(KillSwitchOptions(firewall));
    EXPECT_FALSE(rig.engine().AdoptBlock());
    EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  }
  ASSERT_TRUE(firewall.Block(firewall::FirewallPolicy{}));
  Rig rig(KillSwitchOptions(firewall));
  ASSERT_TRUE(rig.engine().AdoptBlock());
  EXPECT_EQ(StatusOf(rig), Status::kBlocked);
  EXPECT_FALSE(rig.engine().AdoptBlock());
  rig.engine().Disconnect();
  EXPECT_EQ(firewall.Calls().back(), "Lift");
  EXPECT_FALSE(firewall.blocking());
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));

  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_FALSE(rig.engine().AdoptBlock());
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
}

// A connect that fails with the kill switch on leaves the block and says
// so; the next connect replaces it without a gap; turning the setting off
// lifts it; the engine going away does not.
TEST(EngineTest, FailedConnectKeepsTheBlock) {
  FakeFirewall firewall;
  {
    EngineOptions o = KillSwitchOptions(firewall);
    o.allow_lan = true;
    // Name servers that cannot be read leave the lookup out of the block,
    // not the block out.
    o.resolvers = []() -> Result<std::vector<std::string>> {
      return Fail(Error::Msg("read /etc/resolv.conf: Permission denied"));
    };
    Rig rig(std::move(o));
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    rig.FailDial(Error::Msg("tls dial: connection refused"));
    auto st = rig.engine().Connect({});
    ASSERT_FALSE(st);
    EXPECT_EQ(rig.State(), std::pair(Status::kBlocked, std::string("tls dial: connection refused")));
    EXPECT_TRUE(firewall.blocking());
    EXPECT_EQ(Count(firewall.Calls(), "Lift"), 0);

    rig.FailDial(Error());
    ASSERT_TRUE(rig.engine().Connect({}));
    EXPECT_EQ(firewall.Calls(),
              (std::vector<std::string>{"Block 203.0.113.7:8443 lan=192.168.1.0/24,fe80::/64 dns=-",
                                        "Block 203.0.113.7:8443 lan=192.168.1.0/24,fe80::/64 dns=-",
                                        "PermitAdapter Tavro"}));
    rig.engine().SetKillSwitch(false);
    EXPECT_EQ(firewall.Calls().back(), "Lift");
    EXPECT_EQ(StatusOf(rig), Status::kConnected);
    rig.engine().Disconnect();
    rig.engine().WaitIdle();
  }
  {
    firewall.FailBlock(Error::Msg("nft: no rights"));
    Rig rig(KillSwitchOptions(firewall));
    firewall.Watch(rig.host());
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    auto st = rig.engine().Connect({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "kill switch: nft: no rights");
    EXPECT_EQ(StatusOf(rig), Status::kError);
    EXPECT_EQ(rig.DialCount(), 0u);
    firewall.FailBlock(Error());
    rig.FailDial(Error::Msg("tls dial: connection refused"));
    ASSERT_FALSE(rig.engine().Connect({}));
    EXPECT_EQ(StatusOf(rig), Status::kBlocked);
  }
  // The engine is gone; the block is not.
  EXPECT_TRUE(firewall.blocking());
  // A connect without the kill switch lifts what an earlier one left (as
  // an administrator: nothing else may touch the firewall).
  {
    EngineOptions o;
    o.firewall = &firewall;
    Rig rig(std::move(o));
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    ASSERT_TRUE(rig.engine().Connect({}));
    EXPECT_EQ(firewall.blocking(), !hoststate::IsAdministrator());
    rig.engine().Disconnect();
    rig.engine().WaitIdle();
  }
}

// A switch to another server holds the kill switch's block throughout:
// the old routes go back under it and the new connect's block replaces it,
// with no lift in between; a switch whose connect fails keeps it too.
TEST(EngineTest, SwitchKeepsTheBlockAcrossTheChange) {
  FakeFirewall firewall;
  Rig rig(KillSwitchOptions(firewall));
  firewall.Watch(rig.host());
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  clientcfg::Bundle other = TestBundle();
  other.Server = "other.example.test:9443";
  ASSERT_TRUE(rig.engine().SetBundle(other));
  ASSERT_TRUE(rig.engine().Switch({}));
  EXPECT_EQ(firewall.Calls(),
            (std::vector<std::string>{"Block 203.0.113.7:8443 lan=- dns=192.168.1.1,fd00::53", "PermitAdapter Tavro",
                                      "Block 203.0.113.7:9443 lan=- dns=192.168.1.1,fd00::53", "PermitAdapter Tavro"}));
  // The first connection's routes were back before the new block went in.
  EXPECT_EQ(Count(firewall.HostCallsAtBlock(), "RestoreRoutes"), 1);
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
  EXPECT_EQ(rig.engine().Bundle().Server, "other.example.test:9443");

  rig.FailDial(Error::Msg("tls dial: connection refused"));
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_FALSE(rig.engine().Switch({}));
  EXPECT_EQ(rig.State(), std::pair(Status::kBlocked, std::string("tls dial: connection refused")));
  EXPECT_EQ(Count(firewall.Calls(), "Lift"), 0);
  EXPECT_TRUE(firewall.blocking());
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(firewall.Calls().back(), "Lift");
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

// FakeWatch stands for the OS's network watch: the test fires events into
// the sink of the watch the engine started, as long as that watch lives.
class FakeWatch {
 public:
  clientnet::NetworkWatcher Watcher() {
    return [this](clientnet::NetworkEventSink sink) -> Result<std::unique_ptr<clientnet::NetworkWatch>> {
      std::lock_guard lock(mu_);
      sink_ = std::move(sink);
      return std::unique_ptr<clientnet::NetworkWatch>(std::make_unique<Handle>(*this));
    };
  }
  void Fire(clientnet::NetworkEvent e) {
    std::lock_guard lock(mu_);
    if (sink_) sink_(e);
  }

 private:
  struct Handle : clientnet::NetworkWatch {
    explicit Handle(FakeWatch& w) : w(w) {}
    ~Handle() override {
      std::lock_guard lock(w.mu_);
      w.sink_ = nullptr;
    }
    FakeWatch& w;
  };
  std::mutex mu_;
  clientnet::NetworkEventSink sink_;
};

// Watched is the options of an engine whose network watch a test fires,
// with reconnecting on or off; a redial waits 10 s unless an event cuts
// the pause short.
EngineOptions Watched(FakeWatch& watch, bool reconnect) {
  EngineOptions o;
  o.reconnect = reconnect;
  o.reconnect_delay = 10s;
  o.watch_network = watch.Watcher();
  return o;
}

// A resume or a new default gateway ends the session and dials again at
// once (the pause would be 10 s here), moving the server route with the
// gateway; a route change that keeps the gateway changes nothing.
TEST(EngineTest, NetworkChangeFollowsTheGatewayAndDialsAtOnce) {
  using clientnet::NetworkEvent;
  FakeWatch watch;
  Rig rig(Watched(watch, true));
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  const auto captures = [&] { return Count(rig.host().Calls(), "CaptureDefaultGateway"); };
  const auto reconnected = [&](size_t dials) {
    return Eventually([&] {
      return rig.DialCount() == dials && StatusOf(rig) == Status::kConnected &&
             rig.Log().back().rfind("reconnected to ", 0) == 0;
    });
  };

  watch.Fire(NetworkEvent::kRouteChanged);
  ASSERT_TRUE(Eventually([&] { return captures() == 2; }));
  EXPECT_EQ(rig.DialCount(), 1u);

  rig.host().SetGateway(clientnet::DefaultGateway{"192.168.1.254", "192.168.1.11"});
  watch.Fire(NetworkEvent::kRouteChanged);
  ASSERT_TRUE(reconnected(2));
  std::vector<std::string> log = rig.Log();
  EXPECT_EQ(log[log.size() - 2], "network changed: server route now via 192.168.1.254 (192.168.1.11); reconnecting now");
  EXPECT_EQ(Count(rig.host().Calls(), "MoveServerRoute 192.168.1.254"), 1);

  watch.Fire(NetworkEvent::kResumed);
  ASSERT_TRUE(reconnected(3));
  log = rig.Log();
  EXPECT_EQ(log[log.size() - 2], "resumed after sleep; reconnecting now");

  // In the pause after a failed dial, an event cuts the pause short.
  rig.FailDial(Error::Msg("tls dial: network is unreachable"));
  watch.Fire(NetworkEvent::kResumed);
  ASSERT_TRUE(Eventually([&] { return rig.DialCount() == 4 && rig.Log().back().rfind("reconnect failed: ", 0) == 0; }));
  rig.FailDial(Error());
  rig.host().SetGateway(clientnet::DefaultGateway{"10.0.0.1", "10.0.0.5"});
  watch.Fire(NetworkEvent::kRouteChanged);
  ASSERT_TRUE(reconnected(5));
  EXPECT_EQ(Count(rig.host().Calls(), "MoveServerRoute 10.0.0.1"), 1);

  // The host was never restored in between, and is once at the end.
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 0);
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.host().Outstanding(), 0);
  ASSERT_EQ(rig.host().Restored().size(), 1u);
  EXPECT_EQ(rig.host().Restored()[0].Gateway, "10.0.0.1");
}

// Every network change renews the DNS lock, with reconnecting off too, and
// the session carries on; a renewal that changed something is logged.
TEST(EngineTest, NetworkChangeRenewsTheDNSLockWithoutReconnecting) {
  using clientnet::NetworkEvent;
  FakeWatch watch;
  Rig rig(Watched(watch, false));
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  const auto renewals = [&] { return Count(rig.host().Calls(), "RenewDNSLock"); };
  const size_t lines = rig.Log().size();

  watch.Fire(NetworkEvent::kRouteChanged);
  ASSERT_TRUE(Eventually([&] { return renewals() == 1; }));
  rig.host().SetRenewed({"Сотовая связь"});
  rig.host().SetGateway(clientnet::DefaultGateway{"10.64.0.1", "10.64.12.7"});
  watch.Fire(NetworkEvent::kRouteChanged);
  ASSERT_TRUE(Eventually([&] { return rig.Log().size() == lines + 1; }));
  EXPECT_EQ(rig.Log().back(), "network changed: DNS lock renewed for Сотовая связь");
  EXPECT_EQ(renewals(), 2);
  // Without reconnecting the gateway is not followed and nothing is dialled.
  EXPECT_EQ(Count(rig.host().Calls(), "MoveServerRoute 10.64.0.1"), 0);
  EXPECT_EQ(rig.DialCount(), 1u);
  EXPECT_EQ(StatusOf(rig), Status::kConnected);

  auto device = rig.device();
  device->Inject(std::vector<uint8_t>{0x45, 7});
  EXPECT_TRUE(rig.session()->WaitWritten(orlo::RecordData, 1));
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

// A rewritten resolver file renews the DNS lock and nothing more: with
// reconnecting on and a gateway that moved, nothing is followed or dialled,
// and in the pause before dialling again the pause goes on.
TEST(EngineTest, ARewrittenResolverFileOnlyRenewsTheDNSLock) {
  FakeWatch watch;
  Rig rig(Watched(watch, true));
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  const auto renewals = [&] { return Count(rig.host().Calls(), "RenewDNSLock"); };
  rig.host().SetRenewed({"/etc/resolv.conf"});
  rig.host().SetGateway(clientnet::DefaultGateway{"192.168.1.254", "192.168.1.11"});
  watch.Fire(clientnet::NetworkEvent::kResolverChanged);
  ASSERT_TRUE(Eventually([&] { return renewals() == 1; }));

  rig.session()->Receive(orlo::RecordClose);
  ASSERT_TRUE(Eventually([&] { return rig.Log().back().rfind("session ended: ", 0) == 0; }));
  watch.Fire(clientnet::NetworkEvent::kResolverChanged);
  ASSERT_TRUE(Eventually([&] { return renewals() == 2; }));
  std::this_thread::sleep_for(100ms);  // a dial cut short would come at once
  EXPECT_EQ(StatusOf(rig), Status::kReconnecting);
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_NE(std::ranges::count(rig.Log(), "network changed: DNS lock renewed for /etc/resolv.conf"), 0);
  EXPECT_EQ(Count(rig.host().Calls(), "CaptureDefaultGateway"), 1);  // at connect
  EXPECT_EQ(Count(rig.host().Calls(), "MoveServerRoute 192.168.1.254"), 0);
  EXPECT_EQ(rig.DialCount(), 1u);
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

TEST(EngineTest, ReconnectDelayDoublesUpToTheCapWithJitter) {
  struct Case {
    int attempt;
    double unit;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {0, 0.5, 1000ms}, {1, 0.5, 2000ms},  {2, 0.5, 4000ms},  {4, 0.0, 12800ms},
      {4, 1.0, 19200ms}, {5, 0.5, 30000ms}, {5, 1.0, 30000ms}, {1000, 0.0, 24000ms},
  };
  for (const Case& c : cases) EXPECT_EQ(ReconnectDelay(1000ms, c.attempt, c.unit), c.want) << c.attempt;
}

// A keepalive that cannot be written ends the session; a connection that
// failed for want of acknowledgements is reported as such.
TEST(EngineTest, FailedKeepaliveEndsTheSession) {
  EngineOptions o;
  o.keepalive_interval = 10ms;
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  rig.session()->FailWrites(Error::Wrapped("write tcp: Connection timed out", Error::From(netutil::kPeerUnanswered)));
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.State(), std::pair(Status::kError, std::string("no answer from the server for 45s")));
  EXPECT_EQ(rig.Log().back(), "session ended: no answer from the server for 45s");
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

// StateDir is a folder of the test's own for the journal and the lock.
class StateDir {
 public:
  StateDir() : path_(std::filesystem::temp_directory_path() / ("tvengine-" + std::to_string(hoststate::CurrentPid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path journal() const { return path_ / hoststate::kJournalFileName; }

 private:
  std::filesystem::path path_;
};

TEST(EngineTest, JournalLivesExactlyAsLongAsTheConnection) {
  StateDir dir;
  EngineOptions o;
  o.state_dir = dir.path();
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  auto text = hoststate::ReadStateFile(dir.journal());
  ASSERT_TRUE(text && *text);
  auto entry = hoststate::DecodeJournal(**text);
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->pid, hoststate::CurrentPid());
  EXPECT_EQ(entry->state.ServerIP, "203.0.113.7");
  EXPECT_TRUE(entry->state.addedServerRt && entry->state.addedSplitDef);
  EXPECT_TRUE(entry->state.dnsLocked);

  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_FALSE(std::filesystem::exists(dir.journal()));

  // A failed connect leaves no journal either.
  rig.FailDial(Error::Msg("tls dial: refused"));
  ASSERT_FALSE(rig.engine().Connect({}));
  EXPECT_FALSE(std::filesystem::exists(dir.journal()));
}

TEST(EngineTest, SecondTunnelIsRefusedBeforeTouchingAnything) {
  StateDir dir;
  EngineOptions o;
  o.state_dir = dir.path();
  Rig first(o);
  Rig second(o);
  ASSERT_TRUE(first.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(second.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(first.engine().Connect({}));

  auto st = second.engine().Connect({});
  ASSERT_FALSE(st);
  const std::string want = "another tavro-client connection is active (pid " + std::to_string(hoststate::CurrentPid()) + ")";
  EXPECT_EQ(st.error().text(), want);
  EXPECT_EQ(second.State(), std::pair(Status::kError, want));
  EXPECT_TRUE(second.host().Calls().empty());
  EXPECT_EQ(second.DialCount(), 0u);
  EXPECT_EQ(StatusOf(first), Status::kConnected);
  EXPECT_TRUE(std::filesystem::exists(dir.journal()));  // the first one's, untouched

  first.engine().Disconnect();
  first.engine().WaitIdle();
  ASSERT_TRUE(second.engine().Connect({}));
  EXPECT_EQ(StatusOf(second), Status::kConnected);
}

TEST(EngineTest, LeftoverJournalIsReplayedBeforeConnecting) {
  StateDir dir;
  clientnet::RouteState left;
  left.ServerIP = "198.51.100.4";
  left.Gateway = "192.168.1.1";
  left.TunName = "Tavro";
  left.addedServerRt = true;
  ASSERT_TRUE(hoststate::WriteFileDurably(dir.journal(), hoststate::EncodeJournal(31337, left)));
  EngineOptions o;
  o.state_dir = dir.path();
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(rig.host().Calls(), (std::vector<std::string>{"RestoreRoutes", "CaptureDefaultGateway",
                                                          "ResolveServerIP vpn.example.test:8443", "ApplyVPNRoutes"}));
  ASSERT_EQ(rig.host().Restored().size(), 1u);
  EXPECT_EQ(rig.host().Restored()[0].ServerIP, "198.51.100.4");
  EXPECT_TRUE(rig.host().Restored()[0].replayed);
  EXPECT_EQ(rig.Log().front(), "undone after an earlier connection (pid 31337): removed the host route to 198.51.100.4");
}

// A restore that cannot undo a step keeps the journal, with that step
// alone, says so, and refuses to connect until a later try has undone it.
TEST(EngineTest, JournalOfAStepNotUndoneIsKeptForTheNextTry) {
  StateDir dir;
  EngineOptions o;
  o.state_dir = dir.path();
  Rig rig(o);
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  rig.host().FailUndo("put the resolver file back: write /etc/resolv.conf: Read-only file system");
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  const std::string kept =
      "the restore journal is kept: could not put the resolver file back: write /etc/resolv.conf: Read-only file "
      "system; the next `tavro-client down` or connect tries again";
  EXPECT_EQ(rig.Log().back(), kept);
  auto text = hoststate::ReadStateFile(dir.journal());
  ASSERT_TRUE(text && *text);
  auto left = hoststate::DecodeJournal(**text);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_TRUE(left->state.dnsLocked);
  EXPECT_FALSE(left->state.addedServerRt || left->state.addedSplitDef);

  auto refused = rig.engine().Connect({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kept);
  rig.host().FailUndo("");
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
}

TEST(EngineTest, CallerCancellationDisconnectsWithoutReport) {
  Rig rig;
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  std::stop_source caller;
  ASSERT_TRUE(rig.engine().Connect(caller.get_token()));
  caller.request_stop();
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(rig.Log().size(), 1u);
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
  EXPECT_EQ(rig.host().Outstanding(), 0);
  // Disconnect now finds nothing left to restore.
  rig.engine().Disconnect();
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
}

TEST(EngineTest, DisconnectInEveryStateRestoresOnce) {
  Rig rig;
  rig.engine().Disconnect();  // disconnected
  EXPECT_TRUE(rig.host().Calls().empty());
  ASSERT_FALSE(rig.engine().Connect({}));  // error
  rig.engine().Disconnect();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_TRUE(rig.host().Calls().empty());

  // Many rounds of Disconnect racing the session task's own clean-up (a
  // server close arriving at the same moment): exactly one restores.
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  for (int round = 1; round <= 20; ++round) {
    ASSERT_TRUE(rig.engine().Connect({}));
    rig.session()->Receive(orlo::RecordClose);
    rig.engine().Disconnect();
    rig.engine().WaitIdle();
    EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), round);
    EXPECT_EQ(rig.host().Outstanding(), 0);
    EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  }
}

TEST(EngineTest, DisconnectWhileConnectingTakesTheTunnelDownAfterwards) {
  Rig rig;
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  rig.HoldDial(true);
  tavro::Status result;
  std::thread connect([&] { result = rig.engine().Connect({}); });
  ASSERT_TRUE(Eventually([&] { return rig.DialCount() == 1; }));
  EXPECT_EQ(StatusOf(rig), Status::kConnecting);
  EXPECT_EQ(rig.engine().Connect({}).error().text(), "already connected");
  rig.engine().Disconnect();
  EXPECT_EQ(StatusOf(rig), Status::kDisconnected);
  rig.HoldDial(false);
  connect.join();
  EXPECT_TRUE(result);
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.State(), std::pair(Status::kDisconnected, std::string()));
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 1);
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

TEST(EngineTest, FailedStepsAreUndoneInReverseOrder) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> arrange;
    std::string error;
    std::vector<std::string> events;  // undo steps in order
  };
  const Case cases[] = {
      {"gateway", [](Rig& r) { r.host().SetGateway(Fail(Error::Msg("default gateway not found"))); },
       "default gateway not found", {}},
      {"resolve", [](Rig& r) { r.host().SetResolve(Fail(Error::Msg("no A record for vpn.example.test"))); },
       "no A record for vpn.example.test", {}},
      {"dial", [](Rig& r) { r.FailDial(Error::Msg("tls dial: connection refused")); },
       "tls dial: connection refused", {}},
      {"device", [](Rig& r) { r.FailOpen(Error::Msg("create TUN (run as root): TUNSETIFF: Device or resource busy")); },
       "create TUN (run as root): TUNSETIFF: Device or resource busy", {"session close"}},
      {"server route", [](Rig& r) { r.host().FailApply(Error::Msg("route add server: exit status 2 (RTNETLINK)"), 0); },
       "route add server: exit status 2 (RTNETLINK)", {"restore routes", "device close", "session close"}},
      {"split routes", [](Rig& r) { r.host().FailApply(Error::Msg("route [-4 route add 0.0.0.0/1]: x"), 1); },
       "route [-4 route add 0.0.0.0/1]: x", {"restore routes", "device close", "session close"}},
      {"dns", [](Rig& r) { r.host().FailApply(Error::Msg("set TUN DNS: write /etc/resolv.conf: denied"), 2); },
       "set TUN DNS: write /etc/resolv.conf: denied", {"restore routes", "device close", "session close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
    c.arrange(rig);
    std::stop_source caller;
    auto st = rig.engine().Connect(caller.get_token());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(rig.State(), std::pair(Status::kError, c.error));
    EXPECT_EQ(rig.events.Get(), c.events);
    EXPECT_EQ(rig.host().Outstanding(), 0);
    if (rig.device()) {
      EXPECT_TRUE(rig.device()->closed());
    }
    if (!c.events.empty() && c.events[0] == "restore routes") {
      // The state handed back is the one ApplyVPNRoutes filled.
      ASSERT_EQ(rig.host().Restored().size(), 1u);
      EXPECT_EQ(rig.host().Restored()[0].addedServerRt, rig.host().Applied()[0].addedServerRt);
      EXPECT_EQ(rig.host().Restored()[0].TunName, "Tavro");
    }
    EXPECT_TRUE(rig.Log().empty());
    // Nothing is left running and a later Disconnect touches nothing.
    rig.engine().Disconnect();
    EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), c.events.empty() || c.events[0] != "restore routes" ? 0 : 1);
  }
}

// A session that ended by itself is still closing when the user connects
// again; its clean-up must leave the new connection alone.
TEST(EngineTest, OldCleanUpLeavesNewConnectionAlone) {
  Rig rig;
  ASSERT_TRUE(rig.engine().SetBundle(TestBundle()));
  ASSERT_TRUE(rig.engine().Connect({}));
  FakeSession* old_session = rig.session();
  old_session->HoldClose(true);
  old_session->Receive(orlo::RecordClose);
  ASSERT_TRUE(Eventually([&] { return StatusOf(rig) == Status::kError; }));
  ASSERT_TRUE(rig.engine().Connect({}));
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
  old_session->HoldClose(false);
  ASSERT_TRUE(Eventually([&] { return Count(rig.host().Calls(), "RestoreRoutes") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(StatusOf(rig), Status::kConnected);
  EXPECT_EQ(rig.host().Outstanding(), 1);  // the new connection's routes stay
  rig.engine().Disconnect();
  rig.engine().WaitIdle();
  EXPECT_EQ(rig.host().Outstanding(), 0);
  EXPECT_EQ(Count(rig.host().Calls(), "RestoreRoutes"), 2);
}

// The engine over a real session: the reference server on loopback in echo
// mode sends every packet back, and keepalives are answered by nothing.
TEST(EngineTest, EchoesThroughRealSession) {
  netutil::CertRequest req;
  req.common_name = "localhost";
  req.hosts = {"localhost", "127.0.0.1"};
  testing::TestServerOptions so;
  so.certificate = *netutil::GenerateCertificate(req);
  so.dns = {"10.77.0.53"};
  auto srv = testing::TestServer::Start(so);
  ASSERT_TRUE(srv) << srv.error().text();

  clientcfg::Bundle b;
  b.Server = (*srv)->Address();
  b.ServerPublicKey = (*srv)->ServerPublicKey();
  b.ClientPrivateKey = (*srv)->ClientPrivateKey();
  b.Address = "10.99.0.2/24";
  b.TLSInsecure = true;

  EngineOptions o;
  o.dial = [](const clientcfg::Bundle& b, const std::string& address, std::stop_token stop) {
    return DialSessionAt(b, address, stop);
  };
  Rig rig(o);
  rig.host().SetResolve(std::string("127.0.0.1"));
  ASSERT_TRUE(rig.engine().SetBundle(b));
  auto st = rig.engine().Connect({});
  ASSERT_TRUE(st) << st.error().text();
  // The server's assignment wins over the bundle's address and DNS.
  EXPECT_EQ(rig.Opens().at(0).second.rfind("10.77.0.", 0), 0u) << rig.Opens().at(0).second;
  EXPECT_EQ(rig.host().Applied().at(0).DNS, std::vector<std::string>{"10.77.0.53"});
  auto device = rig.device();
  for (uint8_t i = 0; i < 50; ++i) device->Inject(std::vector<uint8_t>(100 + i, i));
  ASSERT_TRUE(device->WaitWritten(50, 10s));
  const auto written = device->Written();
  for (uint8_t i = 0; i < 50; ++i) EXPECT_EQ(written[i], std::vector<uint8_t>(100 + i, i));
  // 50 packets of 100..149 bytes each way: 6225 bytes.
  EXPECT_TRUE(Eventually([&] {
    const TrafficCounts c = rig.engine().Traffic();
    return c.packets_out == 50 && c.bytes_out == 6225 && c.packets_in == 50 && c.bytes_in == 6225;
  }));

  // The server going away ends the session by itself.
  (*srv)->Stop();
  rig.engine().WaitIdle();
  EXPECT_EQ(StatusOf(rig), Status::kError);
  EXPECT_EQ(rig.Log().back().rfind("session ended: ", 0), 0u) << rig.Log().back();
  EXPECT_EQ(rig.host().Outstanding(), 0);
}

}  // namespace
}  // namespace tavro::client
