// The Linux backend for real, inside network namespaces that the test makes:
// "tvhn-h-<pid>" is the host, with a veth link to "tvhn-p-<pid>" standing
// for the physical network and its default route through the peer; a TUN
// device stands for the tunnel. Connect and restore must leave the routing
// table and the resolver file exactly as they were, also when a step fails.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <iterator>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clientnet/host_network.h"
#include "clientnet/testing/netns.h"
#include "clientnet/network_watch.h"

namespace tavro::clientnet {
namespace {

namespace fs = std::filesystem;
using testing::FaultRunner;
using testing::Netns;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr char kResolv[] = "nameserver 192.168.77.1\nsearch lan\n";

class LinuxHostNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto host = Netns::Create("h");
    auto peer = Netns::Create("p");
    ASSERT_TRUE(host.has_value()) << host.error().text();
    ASSERT_TRUE(peer.has_value()) << peer.error().text();
    host_ = std::move(*host);
    peer_ = std::move(*peer);
    for (const auto& [ns, args] : std::vector<std::pair<Netns*, std::vector<std::string>>>{
             {host_.get(),
              {"link", "add", "tvhn-v0", "type", "veth", "peer", "name", "tvhn-v1", "netns", peer_->name()}},
             {host_.get(), {"addr", "add", "192.168.77.2/24", "dev", "tvhn-v0"}},
             {host_.get(), {"link", "set", "tvhn-v0", "up"}},
             {peer_.get(), {"addr", "add", "192.168.77.1/24", "dev", "tvhn-v1"}},
             {peer_.get(), {"link", "set", "tvhn-v1", "up"}},
             {host_.get(), {"route", "add", "default", "via", "192.168.77.1"}},
         }) {
      ASSERT_TRUE(ns->Ip(args).has_value());
    }
    // The link-local address (and its route in the local table) comes once
    // duplicate address detection is over, about a second after the link
    // came up: wait for it, so that it is in every snapshot.
    for (int i = 0; i < 100; ++i) {
      const std::string addr = host_->IpOutput({"-6", "addr", "show", "dev", "tvhn-v0", "scope", "link"}).value_or("");
      if (addr.find("fe80::") != std::string::npos && addr.find("tentative") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dir_ = fs::temp_directory_path() / ("tvhn-hostnet-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    resolv_ = dir_ / "resolv.conf";
    std::ofstream(resolv_, std::ios::binary) << kResolv;
    without_tun_ = Snapshot();
  }

  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The tunnel device, made by `ip` here so that this library's tests do not
  // depend on the device library.
  void AddTun() {
    ASSERT_TRUE(host_->Ip({"tuntap", "add", "dev", "tvhn-tun", "mode", "tun"}).has_value());
    ASSERT_TRUE(host_->Ip({"addr", "add", "10.7.3.9/24", "dev", "tvhn-tun"}).has_value());
    ASSERT_TRUE(host_->Ip({"link", "set", "tvhn-tun", "up"}).has_value());
  }
  void DeleteTun() { ASSERT_TRUE(host_->Ip({"tuntap", "del", "dev", "tvhn-tun", "mode", "tun"}).has_value()); }

  std::string Snapshot() {
    auto routes = host_->IpOutput({"-4", "route", "show", "table", "all"});
    EXPECT_TRUE(routes.has_value());
    auto v6 = host_->IpOutput({"-6", "route", "show", "table", "all"});
    auto rules = host_->IpOutput({"-4", "rule"});
    std::string nft;
    EXPECT_TRUE(host_->RunIn([&] {
                       nft = DefaultRunner().RunWithOutput("nft", std::vector<std::string>{"list", "ruleset"}).output;
                     }).has_value());
    return routes.value_or("") + "--- IPv6 ---\n" + v6.value_or("") + "--- rules ---\n" + rules.value_or("") +
           "--- nft ---\n" + nft + "--- resolv.conf ---\n" + ReadFile(resolv_);
  }

  std::string RouteTo(const char* dest) { return host_->IpOutput({"-4", "route", "get", dest}).value_or(""); }
  // MarkedRouteTo is the route our own session's marked socket takes.
  std::string MarkedRouteTo(const char* dest) {
    return host_->IpOutput({"-4", "route", "get", dest, "mark", "0x7461"}).value_or("");
  }

  RouteState NewState(const DefaultGateway& gw) {
    RouteState s;
    s.ServerIP = "198.51.100.10";
    s.Gateway = gw.gateway;
    s.GatewayIF = gw.iface;
    s.TunName = "tvhn-tun";
    s.TunGateway = "10.7.3.1";
    s.DNS = {"10.7.3.1", "1.1.1.1"};
    return s;
  }

  std::unique_ptr<Netns> host_;
  std::unique_ptr<Netns> peer_;
  fs::path dir_;
  fs::path resolv_;
  std::string without_tun_;
};

TEST_F(LinuxHostNetnsTest, ConnectThenRestoreLeavesTheHostAsItWas) {
  AddTun();
  const std::string before = Snapshot();
  ASSERT_TRUE(host_->RunIn([&] {
                     auto net = NewLinuxHostNetwork({nullptr, resolv_.string(), [] { return false; }, {}});
                     auto gw = net->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value()) << gw.error().text();
                     EXPECT_EQ(gw->gateway, "192.168.77.1");
                     EXPECT_EQ(gw->iface, "tvhn-v0");
                     RouteState state = NewState(*gw);
                     auto applied = net->ApplyVPNRoutes(state);
                     ASSERT_TRUE(applied.has_value()) << applied.error().text();

                     EXPECT_NE(RouteTo("8.8.8.8").find("dev tvhn-tun"), std::string::npos) << RouteTo("8.8.8.8");
                     EXPECT_NE(RouteTo("200.1.2.3").find("dev tvhn-tun"), std::string::npos);
                     EXPECT_NE(MarkedRouteTo("198.51.100.10").find("via 192.168.77.1 dev tvhn-v0"), std::string::npos);
                     // Everything else to the server's address goes into the tunnel.
                     EXPECT_NE(RouteTo("198.51.100.10").find("dev tvhn-tun"), std::string::npos);
                     EXPECT_NE(ReadFile(resolv_).find("nameserver 10.7.3.1\nnameserver 1.1.1.1\n"),
                               std::string::npos);

                     net->RestoreRoutes(&state);
                     EXPECT_EQ(Snapshot(), before);
                     net->RestoreRoutes(&state);
                     EXPECT_EQ(Snapshot(), before);
                   })
                  .has_value());
  DeleteTun();
  EXPECT_EQ(Snapshot(), without_tun_);
}

// A host route to the server that the host had before connect (through
// another gateway, here) is used as it is and is still there afterwards.
TEST_F(LinuxHostNetnsTest, ServerRouteThatWasThereBeforeStays) {
  AddTun();
  ASSERT_TRUE(host_->Ip({"route", "add", "198.51.100.10/32", "via", "192.168.77.254", "dev", "tvhn-v0"}).has_value());
  const std::string before = Snapshot();
  ASSERT_TRUE(host_->RunIn([&] {
                     auto net = NewLinuxHostNetwork({nullptr, resolv_.string(), [] { return false; }});
                     auto gw = net->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value()) << gw.error().text();
                     RouteState state = NewState(*gw);
                     auto applied = net->ApplyVPNRoutes(state);
                     ASSERT_TRUE(applied.has_value()) << applied.error().text();
                     EXPECT_TRUE(state.serverRtExisted);
                     EXPECT_NE(MarkedRouteTo("198.51.100.10").find("via 192.168.77.254 dev tvhn-v0"), std::string::npos)
                         << RouteTo("198.51.100.10");
                     net->RestoreRoutes(&state);
                     EXPECT_EQ(Snapshot(), before);
                   })
                  .has_value());
}

// The kill switch: the half routes become blackholes in place, they stay
// when the tunnel device goes, and the restore removes them with the rest.
TEST_F(LinuxHostNetnsTest, BlockedTrafficOutlivesTheDeviceUntilRestored) {
  AddTun();
  ASSERT_TRUE(host_->RunIn([&] {
                     auto net = NewLinuxHostNetwork({nullptr, resolv_.string(), [] { return false; }, {}});
                     auto gw = net->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value()) << gw.error().text();
                     RouteState state = NewState(*gw);
                     ASSERT_TRUE(net->ApplyVPNRoutes(state).has_value());
                     auto blocked = net->BlockTraffic(state);
                     ASSERT_TRUE(blocked.has_value()) << blocked.error().text();
                     EXPECT_TRUE(state.addedBlock);
                   })
                  .has_value());
  DeleteTun();
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    EXPECT_EQ(host_->IpOutput({"-4", "route", "show", half}).value_or(""), std::string("blackhole ") + half + " \n");
  }
  EXPECT_EQ(RouteTo("8.8.8.8"), "");  // no route out: "ip route get" fails
  EXPECT_NE(MarkedRouteTo("198.51.100.10").find("via 192.168.77.1 dev tvhn-v0"), std::string::npos);
  ASSERT_TRUE(host_->RunIn([&] {
                     auto net = NewLinuxHostNetwork({nullptr, resolv_.string(), [] { return false; }, {}});
                     RouteState state = NewState({"192.168.77.1", "tvhn-v0"});
                     state.addedServerRt = state.addedSplitDef = state.addedBlock = true;
                     state.addedServerRules = state.addedV6Block = true;
                     state.dnsLocked = true;
                     state.resolvConfSaved = std::string(kResolv);
                     net->RestoreRoutes(&state);
                   })
                  .has_value());
  EXPECT_EQ(Snapshot(), without_tun_);
}

// A new default gateway: the server route follows it in place, the
// restore removes the moved route, and the watch of the namespace reports
// changes of the default route but not the tunnel's own routes.
TEST_F(LinuxHostNetnsTest, ServerRouteFollowsANewGatewayThatTheWatchReports) {
  ASSERT_TRUE(peer_->Ip({"addr", "add", "192.168.77.3/24", "dev", "tvhn-v1"}).has_value());  // a second gateway
  AddTun();
  const std::string before = Snapshot();
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  std::unique_ptr<NetworkWatch> watch;
  const auto changed = [&](int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes >= want; });
  };
  auto net = NewLinuxHostNetwork({nullptr, resolv_.string(), [] { return false; }, {}});
  RouteState state;
  ASSERT_TRUE(host_->RunIn([&] {
                     auto started = WatchNetwork([&](NetworkEvent e) {
                       std::lock_guard lock(mu);
                       if (e == NetworkEvent::kRouteChanged) ++changes;
                       cv.notify_all();
                     });
                     ASSERT_TRUE(started.has_value()) << started.error().text();
                     watch = std::move(*started);
                     auto gw = net->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value());
                     state = NewState(*gw);
                     ASSERT_TRUE(net->ApplyVPNRoutes(state).has_value());
                   })
                  .has_value());
  ASSERT_TRUE(host_->Ip({"route", "replace", "default", "via", "192.168.77.3"}).has_value());
  ASSERT_TRUE(changed(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(changes, 1);  // the tunnel's /1 and /32 routes did not count
  }
  ASSERT_TRUE(host_->RunIn([&] {
                     auto gw = net->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value());
                     EXPECT_EQ(gw->gateway, "192.168.77.3");
                     auto moved = net->MoveServerRoute(state, *gw);
                     ASSERT_TRUE(moved.has_value()) << moved.error().text();
                     EXPECT_NE(MarkedRouteTo("198.51.100.10").find("via 192.168.77.3 dev tvhn-v0"), std::string::npos);
                     EXPECT_NE(RouteTo("8.8.8.8").find("dev tvhn-tun"), std::string::npos);
                     net->RestoreRoutes(&state);
                   })
                  .has_value());
  watch.reset();
  ASSERT_TRUE(host_->Ip({"route", "replace", "default", "via", "192.168.77.1"}).has_value());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(LinuxHostNetnsTest, AFailureAtEachStepLeavesTheHostAsItWas) {
  struct Case {
    const char* fail;      // command prefix made to fail; nullptr: none
    bool bad_dns;          // the lock fails instead (resolver file unreadable)
    bool tun_route_stays;  // 0.0.0.0/1 stays, bound to the tunnel, until it goes
  };
  const Case cases[] = {
      {"ip -4 route add 198.51.100.10/32", false, false},
      {"ip -4 route add 0.0.0.0/1", false, false},
      {"ip -4 route add 128.0.0.0/1", false, true},
      {nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail ? c.fail : "DNS lock");
    AddTun();
    const std::string before = Snapshot();
    ASSERT_TRUE(host_->RunIn([&] {
                       FaultRunner runner(DefaultRunner());
                       if (c.fail) runner.FailOn(c.fail);
                       const fs::path resolv = c.bad_dns ? dir_ : resolv_;
                       auto net = NewLinuxHostNetwork({&runner, resolv.string(), [] { return false; }, {}});
                       RouteState state = NewState(*net->CaptureDefaultGateway());
                       EXPECT_FALSE(net->ApplyVPNRoutes(state).has_value());
                       net->RestoreRoutes(&state);
                       if (!c.tun_route_stays) {
                         EXPECT_EQ(Snapshot(), before);
                       }
                     })
                    .has_value());
    DeleteTun();
    EXPECT_EQ(Snapshot(), without_tun_);
  }
}

}  // namespace
}  // namespace tavro::clientnet
