// The Windows backend against a scripted runner that plays the output of
// the real tools, English and Russian (as UTF-8 bytes), and records every
// argument list.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "clientnet/host_network.h"
#include "clientnet/netsh.h"
#include "clientnet/testing/recorded_tool_output.h"
#include "clientnet/testing/scripted_runner.h"

namespace tavro::clientnet {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace recorded;

// With two gateways Windows takes the lower metric; so does the reader,
// whatever order the table lists them in.
TEST(ParseRoutePrintTest, LowestMetricWins) {
  // The metrics are 50, 25 and 35, so the reader keeps the 25 row even though it is neither first
  // nor last. The Persistent Routes row has four words and no metric, so it is only a fallback and
  // loses to any row that has one.
  const char* table =
      "Active Routes:\r\n"
      "          0.0.0.0          0.0.0.0      10.0.0.1      10.0.0.5     50\r\n"
      "          0.0.0.0          0.0.0.0   192.168.1.1  192.168.1.50     25\r\n"
      "          0.0.0.0          0.0.0.0   172.16.0.1    172.16.0.9     35\r\n"
      "Persistent Routes:\r\n"
      "          0.0.0.0          0.0.0.0      10.9.9.9  Default\r\n";
  auto r = parseRoutePrint(table);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->gateway, "192.168.1.1");
  EXPECT_EQ(r->iface, "192.168.1.50");
  // A route listed without a metric counts only when nothing else does.
  auto persistent = parseRoutePrint("          0.0.0.0          0.0.0.0      10.9.9.9  Default\r\n");
  ASSERT_TRUE(persistent.has_value());
  EXPECT_EQ(persistent->gateway, "10.9.9.9");
}

TEST(ParseRoutePrintTest, FindsTheFirstDefaultRouteWithAGatewayAddress) {
  // The recorded English and Russian tables each yield their own gateway and interface address,
  // because only the route rows' fields are read and the localized headers do not matter.
  auto en = parseRoutePrint(kRoutePrintEnglish);
  ASSERT_TRUE(en.has_value()) << en.error().text();
  EXPECT_EQ(en->gateway, "192.168.1.1");
  EXPECT_EQ(en->iface, "192.168.1.50");
  auto ru = parseRoutePrint(kRoutePrintRussian);
  ASSERT_TRUE(ru.has_value()) << ru.error().text();
  EXPECT_EQ(ru->gateway, "192.168.0.1");
  EXPECT_EQ(ru->iface, "192.168.0.105");
  for (const char* none : {"", "  0.0.0.0  0.0.0.0  On-link  10.0.0.5  5\r\n", "0.0.0.0 0.0.0.0 192.168.1.1\r\n",
                           "0.0.0.0 128.0.0.0 10.7.3.1 10.7.3.9 5\r\n"}) {
    auto r = parseRoutePrint(none);
    ASSERT_FALSE(r.has_value()) << none;
    EXPECT_EQ(r.error().text(), "default gateway not found");
  }
}

TEST(ParseInterfaceIndexTest, FirstNumberedLineNamingTheAdapter) {
  // The recorded tables place the adapter at index 27 in English and 31 in Russian; the name is
  // taken from after the fourth word, whatever words the state column uses.
  EXPECT_EQ(parseInterfaceIndex(kInterfacesEnglish, "Tavro").value(), 27);
  EXPECT_EQ(parseInterfaceIndex(kInterfacesRussian, "Tavro").value(), 31);
  // A header that happens to hold the name is passed over, and so is a
  // stale adapter whose name only contains ours.
  const char* table =
      "Tavro adapters\n  9  5  1280  connected  Tavro 2\n  8  5  1280  connected  My Tavro\n"
      " 27  5  1280  connected  Tavro\r\n";
  // The header has a non-numeric first word and too few words; "Tavro 2" and "My Tavro" are whole
  // names that differ from "Tavro", so the first numbered match is row 27.
  EXPECT_EQ(parseInterfaceIndex(table, "Tavro").value(), 27);
  // The name is the rest of the line with its blanks, so "Tavro 2" matches row 9.
  EXPECT_EQ(parseInterfaceIndex(table, "Tavro 2").value(), 9);
  EXPECT_EQ(parseInterfaceIndex(kInterfacesEnglish, "Ethernet 2").value(), 12);
  // The comparison is byte-exact, so lowercase "tavro" finds nothing, and the error quotes the
  // name as it was asked.
  auto missing = parseInterfaceIndex(kInterfacesEnglish, "tavro");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "interface index for \"tavro\" not found");
}

TEST(ParseNetshDNSServersTest, ServersAndDHCPMarker) {
  struct Case {
    std::string output;
    std::vector<std::string> servers;
    bool dhcp;
  };
  const Case cases[] = {
      {kDNSStaticEnglish, {"8.8.8.8", "1.1.1.1"}, false},
      {kDNSDHCPEnglish, {"192.168.1.1"}, true},
      {kDNSStaticRussian, {"77.88.8.8", "77.88.8.1"}, false},
      {kDNSDHCPRussian, {"192.168.0.1"}, true},
      {"Statically Configured DNS Servers:    None\r\n", {}, false},
      {"DNS-серверы со статической настройкой:  Нет\r\n", {}, false},
      {"servers via dhcp: 10.0.0.1, 10.0.0.2; 10.0.0.1,, ::ffff:8.8.4.4 2001:db8::53 300.1.1.1\n",
       {"10.0.0.1", "10.0.0.2", "8.8.4.4"},
       true},
  };
  for (const Case& c : cases) {
    const NetshDNSServers got = parseNetshDNSServers(c.output);
    EXPECT_EQ(got.servers, c.servers) << c.output;
    EXPECT_EQ(got.dhcp, c.dhcp) << c.output;
  }
}

TEST(ParseNetshDNSServersTest, IPv6ServersAndDHCPMarker) {
  struct Case {
    std::string output;
    std::vector<std::string> servers;
    bool dhcp;
  };
  const Case cases[] = {
      {kDNS6StaticEnglish, {"2001:4860:4860::8888", "2001:4860:4860::8844"}, false},
      {kDNS6DHCPEnglish, {"fec0:0:0:ffff::1%1", "fec0:0:0:ffff::2%1", "fec0:0:0:ffff::3%1"}, true},
      {kDNS6StaticRussian, {"2a02:6b8::feed:ff", "2a02:6b8:0:1::feed:ff"}, false},
      {kDNS6NoneRussian, {}, false},
      {"Statically Configured DNS Servers:    None\r\n", {}, false},
      // IPv4 and mapped addresses belong to the other command; a zone stays.
      {"static: 2001:DB8:0:0::53, 10.0.0.1 ::ffff:8.8.4.4 2001:db8::53; fe80::1%12 fe80::1%12 fe80::1\n",
       {"2001:db8::53", "fe80::1%12", "fe80::1"},
       false},
  };
  for (const Case& c : cases) {
    const NetshDNSServers got = parseNetshDNSServers6(c.output);
    EXPECT_EQ(got.servers, c.servers) << c.output;
    EXPECT_EQ(got.dhcp, c.dhcp) << c.output;
  }
  // The IPv4 reader takes none of the IPv6 servers.
  EXPECT_THAT(parseNetshDNSServers(kDNS6StaticEnglish).servers, IsEmpty());
}

TEST(IsSkippableDNSIfaceTest, BlankOwnAndLoopbackNames) {
  // " TAVRO " matches the tunnel name once trimmed and lowered; "my LOOPBACK" and both Russian
  // loopback names match by substring in any letter case.
  for (const char* skip : {"", "   ", "Tavro", "tavro", " TAVRO ", "Loopback Pseudo-Interface 1", "my LOOPBACK",
                           "Адаптер замыкания на себя", "АДАПТЕР ЗАМЫКАНИЯ НА СЕБЯ"}) {
    EXPECT_TRUE(isSkippableDNSIface(skip, "Tavro")) << skip;
  }
  // Kept: "Tavro 2" is not exactly the tunnel name, and the others contain neither marker word.
  for (const char* keep : {"Ethernet 2", "Tavro 2", "Беспроводная сеть", "Подключение по локальной сети"}) {
    EXPECT_FALSE(isSkippableDNSIface(keep, "Tavro")) << keep;
  }
  // The tunnel name itself may be given in capitals, and the case folding must reach Cyrillic
  // letters for the two to match.
  EXPECT_TRUE(isSkippableDNSIface("туннель", "ТУННЕЛЬ"));
}

// The host as the scripted tools see it: a loopback, a wired adapter with
// static servers and a blank in its name, a Wi-Fi adapter on DHCP, the
// tunnel adapter, an adapter without IPv4, one whose query fails and a
// Russian one.
class NetshBackendTest : public ::testing::Test {
 protected:
  NetshBackendTest() {
    // The DNS lock works on three of these. The loopback, the tunnel, "vEthernet (WSL)" (which has
    // no IPv4 address) and the Russian loopback name are passed over, and "Беспроводная сеть" is
    // read but its query fails. The three left, Ethernet 2, Wi-Fi and Подключение по локальной
    // сети, become the backups in this order.
    interfaces_ = {
        {"Loopback Pseudo-Interface 1", true, {"127.0.0.1", "::1"}},
        {"Ethernet 2", false, {"fe80::1", "192.168.1.50"}},
        {"Wi-Fi", false, {"192.168.1.77"}},
        {"Tavro", false, {"10.7.3.9"}},
        {"vEthernet (WSL)", false, {"fe80::2"}},
        {"Беспроводная сеть", false, {"192.168.0.9"}},
        {"Подключение по локальной сети", false, {"10.0.0.9"}},
        {"Адаптер замыкания на себя", false, {"10.255.0.1"}},
    };
    // Keys match the leading text of a command, as the shorter keys in later tests show; a default
    // error in the second place stands for success.
    runner_.On("route print 0.0.0.0", {kRoutePrintEnglish, {}});
    runner_.On("netsh interface ipv4 show interfaces", {kInterfacesEnglish, {}});
    runner_.On("netsh interface ipv4 show dnsservers name=Ethernet 2", {kDNSStaticEnglish, {}});
    runner_.On("netsh interface ipv4 show dnsservers name=Wi-Fi", {kDNSDHCPEnglish, {}});
    // This query fails, and the expected commands show that the lock then asks nothing more of
    // this adapter: no IPv6 query, no emptying and no backup.
    runner_.On("netsh interface ipv4 show dnsservers name=Беспроводная сеть",
               {"The filename, directory name, or volume label syntax is incorrect.\r\n", ExitStatus(1)});
    runner_.On("netsh interface ipv4 show dnsservers name=Подключение по локальной сети", {kDNSStaticRussian, {}});
    runner_.On("netsh interface ipv6 show dnsservers name=Ethernet 2", {kDNS6StaticEnglish, {}});
    runner_.On("netsh interface ipv6 show dnsservers name=Wi-Fi", {kDNS6DHCPEnglish, {}});
    runner_.On("netsh interface ipv6 show dnsservers name=Подключение по локальной сети", {kDNS6StaticRussian, {}});
    // The lister is a lambda over the fixture, so a test may change interfaces_ or lister_err_
    // after the host is built and the next call sees the change.
    host_ = NewNetshHostNetwork(runner_, [this] { return lister_result(); });
    // The server's host route goes through Gateway on GatewayIF, and the half routes lead to
    // TunGateway; the first DNS entry becomes Tavro's static primary and the second is added at
    // index 2.
    state_.ServerIP = "203.0.113.7";
    state_.Gateway = "192.168.1.1";
    state_.GatewayIF = "192.168.1.50";
    state_.TunName = "Tavro";
    state_.TunGateway = "10.7.3.1";
    state_.DNS = {"10.7.3.1", "1.1.1.1"};
  }

  Result<std::vector<NetInterface>> lister_result() {
    if (lister_err_) return Fail(lister_err_);
    return interfaces_;
  }

  // Drains the runner, so each expectation sees only the commands run since the previous call;
  // some tests call it just to discard setup commands.
  std::vector<std::string> Ran() {
    auto out = runner_.CommandTexts();
    runner_.Clear();
    return out;
  }

  ScriptedRunner runner_;
  std::vector<NetInterface> interfaces_;
  Error lister_err_;
  std::unique_ptr<HostNetwork> host_;
  RouteState state_;
};

const std::vector<std::string> kRoutesAdded = {
    "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 metric 1",
    "netsh interface ipv4 show interfaces",
    "route add 0.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27",
    "route add 128.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27",
};
// The same split for IPv6: ::/1 and 8000::/1 together send the whole address space into the tunnel
// adapter.
const std::vector<std::string> kIPv6Added = {
    "netsh interface ipv6 add route ::/1 interface=Tavro store=active",
    "netsh interface ipv6 add route 8000::/1 interface=Tavro store=active",
};
const std::vector<std::string> kIPv6Deleted = {
    "netsh interface ipv6 delete route ::/1 interface=Tavro",
    "netsh interface ipv6 delete route 8000::/1 interface=Tavro",
};

// Joined returns the lists one after the other.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Removal runs in reverse: the halves first, the server host route last.
const std::vector<std::string> kRoutesDeleted = {
    "route delete 0.0.0.0 mask 128.0.0.0 10.7.3.1",
    "route delete 128.0.0.0 mask 128.0.0.0 10.7.3.1",
    "route delete 203.0.113.7",
};
// Every deletion except the server route, for cases where that host route existed before connect.
const std::vector<std::string> kSplitDeleted(kRoutesDeleted.begin(), kRoutesDeleted.end() - 1);

TEST_F(NetshBackendTest, CaptureDefaultGatewayEnglishRussianAndFailure) {
  auto gw = host_->CaptureDefaultGateway();
  ASSERT_TRUE(gw.has_value()) << gw.error().text();
  EXPECT_EQ(gw->gateway, "192.168.1.1");
  // One command, with its words passed as separate arguments.
  EXPECT_THAT(runner_.Commands(), ElementsAre(ElementsAre("route", "print", "0.0.0.0")));

  ScriptedRunner ru;
  ru.On("route print", {kRoutePrintRussian, {}});
  EXPECT_EQ(NewNetshHostNetwork(ru)->CaptureDefaultGateway()->gateway, "192.168.0.1");

  ScriptedRunner broken;
  broken.On("route print", {"Access is denied.\r\n", ExitStatus(5)});
  auto err = NewNetshHostNetwork(broken)->CaptureDefaultGateway();
  ASSERT_FALSE(err.has_value());
  // The error names the command, gives the exit status as the cause and puts the raw output in
  // parentheses, line end included.
  EXPECT_EQ(err.error().text(), "route print: exit status 5 (Access is denied.\r\n)");
}

TEST_F(NetshBackendTest, ConnectAndRestoreRunExactlyTheseCommands) {
  ASSERT_TRUE(host_->ApplyVPNRoutes(state_).has_value());
  std::vector<std::string> want = kRoutesAdded;
  // After the routes, every listed interface that is not skipped is read, IPv4 then IPv6, in
  // lister order. Only after all the reads are they emptied; then Tavro gets its servers and
  // metric 1, and the IPv6 block goes in. "Беспроводная сеть", whose read failed, is never
  // emptied.
  want.insert(want.end(), {
                              "netsh interface ipv4 show dnsservers name=Ethernet 2",
                              "netsh interface ipv6 show dnsservers name=Ethernet 2",
                              "netsh interface ipv4 show dnsservers name=Wi-Fi",
                              "netsh interface ipv6 show dnsservers name=Wi-Fi",
                              "netsh interface ipv4 show dnsservers name=Беспроводная сеть",
                              "netsh interface ipv4 show dnsservers name=Подключение по локальной сети",
                              "netsh interface ipv6 show dnsservers name=Подключение по локальной сети",
                              "netsh interface ip set dns name=Ethernet 2 static none validate=no",
                              "netsh interface ipv6 set dnsservers name=Ethernet 2 source=static address=none",
                              "netsh interface ip set dns name=Wi-Fi static none validate=no",
                              "netsh interface ipv6 set dnsservers name=Wi-Fi source=static address=none",
                              "netsh interface ip set dns name=Подключение по локальной сети static none validate=no",
                              "netsh interface ipv6 set dnsservers name=Подключение по локальной сети source=static "
                              "address=none",
                              "netsh interface ip set dns name=Tavro static 10.7.3.1 validate=no",
                              "netsh interface ip add dns name=Tavro 1.1.1.1 index=2 validate=no",
                              "netsh interface ipv4 set interface interface=Tavro metric=1",
                          });
  want.insert(want.end(), kIPv6Added.begin(), kIPv6Added.end());
  EXPECT_THAT(Ran(), ElementsAreArray(want));
  EXPECT_TRUE(state_.addedServerRt);
  EXPECT_TRUE(state_.addedSplitDef);
  EXPECT_TRUE(state_.dnsLocked);
  // Backups follow lister order: [0] Ethernet 2, [1] Wi-Fi, [2] Подключение по локальной сети,
  // whose static Russian servers are kept.
  ASSERT_EQ(state_.dnsBackups.size(), 3u);
  EXPECT_EQ(state_.dnsBackups[2].Servers, (std::vector<std::string>{"77.88.8.8", "77.88.8.1"}));
  EXPECT_EQ(state_.dnsBackups[0].Servers6, (std::vector<std::string>{"2001:4860:4860::8888", "2001:4860:4860::8844"}));
  EXPECT_FALSE(state_.dnsBackups[0].DHCP6);
  // A DHCP side is kept as the flag alone: the servers the reader saw on Wi-Fi are not saved, and
  // the restore below switches it back to DHCP.
  EXPECT_TRUE(state_.dnsBackups[1].DHCP6);
  EXPECT_THAT(state_.dnsBackups[1].Servers6, IsEmpty());

  host_->RestoreRoutes(&state_);
  // Restore order: the IPv6 block comes out first. Then each backup goes back in order, IPv4
  // before IPv6, with the first server set and the others added from index 2. The IPv4 routes go
  // last.
  want = kIPv6Deleted;
  want.insert(want.end(), {
      "netsh interface ip set dns name=Ethernet 2 static 8.8.8.8 validate=no",
      "netsh interface ip add dns name=Ethernet 2 1.1.1.1 index=2 validate=no",
      "netsh interface ipv6 set dnsservers name=Ethernet 2 source=static address=2001:4860:4860::8888 validate=no",
      "netsh interface ipv6 add dnsservers name=Ethernet 2 address=2001:4860:4860::8844 index=2 validate=no",
      "netsh interface ip set dns name=Wi-Fi dhcp validate=no",
      "netsh interface ipv6 set dnsservers name=Wi-Fi source=dhcp",
      "netsh interface ip set dns name=Подключение по локальной сети static 77.88.8.8 validate=no",
      "netsh interface ip add dns name=Подключение по локальной сети 77.88.8.1 index=2 validate=no",
      "netsh interface ipv6 set dnsservers name=Подключение по локальной сети source=static "
      "address=2a02:6b8::feed:ff validate=no",
      "netsh interface ipv6 add dnsservers name=Подключение по локальной сети address=2a02:6b8:0:1::feed:ff "
      "index=2 validate=no",
  });
  want.insert(want.end(), kRoutesDeleted.begin(), kRoutesDeleted.end());
  EXPECT_THAT(Ran(), ElementsAreArray(want));
  // The lock is released only once, but the route flags stay set, which is why a second restore
  // deletes the routes again.
  EXPECT_FALSE(state_.dnsLocked);
  EXPECT_TRUE(state_.addedServerRt && state_.addedSplitDef);

  // A second restore repeats the route deletions only.
  host_->RestoreRoutes(&state_);
  EXPECT_THAT(Ran(), ElementsAreArray(Joined({kIPv6Deleted, kRoutesDeleted})));
  // A null state runs nothing.
  host_->RestoreRoutes(nullptr);
  EXPECT_THAT(Ran(), IsEmpty());
}

// After a network change the server route is made anew through the new
// gateway; the kill switch changes nothing, because the half routes lead
// into the adapter that stays open; the restore is as before.
TEST_F(NetshBackendTest, MovedServerRouteAndKillSwitchRestoreAsBefore) {
  ASSERT_TRUE(host_->ApplyVPNRoutes(state_).has_value());
  Ran();
  // The move deletes the old host route before adding it through the new gateway, and records the
  // new gateway and interface in the state.
  ASSERT_TRUE(host_->MoveServerRoute(state_, DefaultGateway{"10.20.0.1", "10.20.0.33"}).has_value());
  EXPECT_THAT(Ran(), ElementsAre("route delete 203.0.113.7", "route add 203.0.113.7 mask 255.255.255.255 10.20.0.1 metric 1"));
  EXPECT_EQ(state_.Gateway, "10.20.0.1");
  EXPECT_EQ(state_.GatewayIF, "10.20.0.33");
  // On this backend the kill switch runs no command and sets no block flag.
  ASSERT_TRUE(host_->BlockTraffic(state_).has_value());
  EXPECT_THAT(Ran(), IsEmpty());
  EXPECT_FALSE(state_.addedBlock);

  runner_.On("route add 203.0.113.7 mask 255.255.255.255 10.30.0.1",
             {"The route addition failed: The parameter is incorrect.\r\n", ExitStatus(1)});
  auto failed = host_->MoveServerRoute(state_, DefaultGateway{"10.30.0.1", "10.30.0.2"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "route add server: exit status 1 (The route addition failed: The parameter is incorrect.\r\n)");
  Ran();
  host_->RestoreRoutes(&state_);
  const std::vector<std::string> ran = Ran();
  ASSERT_FALSE(ran.empty());
  // Even after the failed move, restore ends with the same three deletions, with the server route
  // last.
  EXPECT_THAT(std::vector<std::string>(ran.end() - 3, ran.end()), ElementsAreArray(kRoutesDeleted));
}

// An adapter that comes up while the tunnel is up (a USB modem) has its DNS
// saved and emptied like the others; the journal hears of it first, a
// second renewal changes nothing, and the restore puts it back too. An
// adapter whose settings could not be read is asked again each time.
TEST_F(NetshBackendTest, RenewedLockTakesInANewAdapterOnce) {
  std::vector<std::vector<std::string>> journalled;
  // Records the backed-up names at each kDNSLock announcement; other steps pass through untouched.
  state_.journal = [&](const RouteState& s, HostStep step) -> Status {
    if (step == HostStep::kDNSLock) {
      std::vector<std::string> names;
      for (const dnsIfaceBackup& b : s.dnsBackups) names.push_back(b.Name);
      journalled.push_back(names);
    }
    return {};
  };
  // Before any lock exists, renewal returns nothing.
  auto renewed = host_->RenewDNSLock(state_);  // not locked yet
  ASSERT_TRUE(renewed.has_value());
  EXPECT_THAT(*renewed, IsEmpty());
  ASSERT_TRUE(host_->ApplyVPNRoutes(state_).has_value());
  Ran();
  renewed = host_->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_THAT(*renewed, IsEmpty());
  // The adapter whose query failed at connect has no backup, so each renewal queries it again.
  const std::string unreadable = "netsh interface ipv4 show dnsservers name=Беспроводная сеть";
  EXPECT_THAT(Ran(), ElementsAre(unreadable));

  // The lister lambda reads interfaces_, so this adapter shows up at the next renewal.
  interfaces_.push_back({"Сотовая связь", false, {"10.64.12.7"}});
  runner_.On("netsh interface ipv4 show dnsservers name=Сотовая связь", {kDNSDHCPEnglish, {}});
  renewed = host_->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_THAT(*renewed, ElementsAre("Сотовая связь"));
  EXPECT_THAT(Ran(), ElementsAre(unreadable, "netsh interface ipv4 show dnsservers name=Сотовая связь",
                                 "netsh interface ipv6 show dnsservers name=Сотовая связь",
                                 "netsh interface ip set dns name=Сотовая связь static none validate=no",
                                 "netsh interface ipv6 set dnsservers name=Сотовая связь source=static address=none"));
  // Only two announcements so far, from the connect and from the renewal that found the new
  // adapter; renewals that found nothing added none.
  ASSERT_EQ(journalled.size(), 2u);
  // The new adapter's backup is appended after the three taken at connect.
  EXPECT_THAT(journalled[1], ElementsAre("Ethernet 2", "Wi-Fi", "Подключение по локальной сети", "Сотовая связь"));
  // Already backed up, the new adapter is not taken a second time.
  renewed = host_->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_THAT(*renewed, IsEmpty());
  Ran();

  host_->RestoreRoutes(&state_);
  const std::vector<std::string> ran = Ran();
  // Its IPv4 side was read as DHCP, so restore sets it back to DHCP.
  EXPECT_NE(std::find(ran.begin(), ran.end(), "netsh interface ip set dns name=Сотовая связь dhcp validate=no"),
            ran.end());
}

TEST_F(NetshBackendTest, NameArgumentWithBlanksStaysOneArgument) {
  ASSERT_TRUE(host_->ApplyVPNRoutes(state_).has_value());
  // CommandTexts joins words with blanks, so only the argument lists show that "name=Ethernet 2"
  // reaches netsh as one argument.
  const auto commands = runner_.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      std::vector<std::string>{"netsh", "interface", "ipv4", "show", "dnsservers", "name=Ethernet 2"}),
            commands.end());
}

TEST_F(NetshBackendTest, RussianInterfaceTable) {
  ScriptedRunner ru;
  ru.On("netsh interface ipv4 show interfaces", {kInterfacesRussian, {}});
  // An empty DNS list skips the lock, so only the routes run.
  state_.DNS.clear();
  ASSERT_TRUE(NewNetshHostNetwork(ru, [] { return Result<std::vector<NetInterface>>(); })->ApplyVPNRoutes(state_));
  // The fourth command is the second half route (after the server route, the interface table and
  // the first half), and index 31 comes from the Russian table.
  EXPECT_EQ(ru.CommandTexts().at(3), "route add 128.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 31");
}

TEST_F(NetshBackendTest, DNSEntriesAreTrimmedAndASkippedEntryKeepsNumbering) {
  state_.DNS = {"  10.7.3.1 ", "not-an-address", " 9.9.9.9", "2001:db8::53"};
  interfaces_.clear();
  ASSERT_TRUE(host_->ApplyVPNRoutes(state_).has_value());
  const auto ran = Ran();
  EXPECT_THAT(std::vector<std::string>(ran.begin() + kRoutesAdded.size(), ran.end()),
              ElementsAre("netsh interface ip set dns name=Tavro static 10.7.3.1 validate=no",
                          "netsh interface ip add dns name=Tavro 9.9.9.9 index=3 validate=no",
                          "netsh interface ip add dns name=Tavro 2001:db8::53 index=4 validate=no",
                          "netsh interface ipv4 set interface interface=Tavro metric=1", kIPv6Added[0],
                          kIPv6Added[1]));
}

TEST_F(NetshBackendTest, BadPrimaryOrNoListChangesNoDNS) {
  state_.DNS = {" not-an-ip "};
  auto err = host_->ApplyVPNRoutes(state_);
  ASSERT_FALSE(err.has_value());
  // The error quotes the trimmed entry, and nothing after the IPv4 routes runs, not even the IPv6
  // block.
  EXPECT_EQ(err.error().text(), "invalid DNS address \"not-an-ip\"");
  EXPECT_THAT(Ran(), ElementsAreArray(kRoutesAdded));
  EXPECT_FALSE(state_.dnsLocked);
  host_->RestoreRoutes(&state_);
  // Restore deletes only the IPv4 routes, since no IPv6 route and no DNS lock were recorded.
  EXPECT_THAT(Ran(), ElementsAreArray(kRoutesDeleted));

  RouteState empty = state_;
  empty.DNS.clear();
  // A copy with the route flags cleared starts afresh from the same settings.
  empty.addedServerRt = empty.addedSplitDef = false;
  ASSERT_TRUE(host_->ApplyVPNRoutes(empty).has_value());
  // With no DNS list the lock is skipped, but connecting goes on to the IPv6 block.
  EXPECT_THAT(Ran(), ElementsAreArray(Joined({kRoutesAdded, kIPv6Added})));
  host_->RestoreRoutes(&empty);
  EXPECT_THAT(Ran(), ElementsAreArray(Joined({kIPv6Deleted, kRoutesDeleted})));
}

TEST_F(NetshBackendTest, InterfaceListFailureChangesNoDNS) {
  lister_err_ = Error::Msg("GetAdaptersAddresses: The system cannot find the file specified.");
  auto err = host_->ApplyVPNRoutes(state_);
  ASSERT_FALSE(err.has_value());
  // The lister's error comes back unchanged, after the IPv4 routes and before any DNS command or
  // IPv6 route.
  EXPECT_EQ(err.error().text(), lister_err_.text());
  EXPECT_THAT(Ran(), ElementsAreArray(kRoutesAdded));
  EXPECT_FALSE(state_.dnsLocked);
}

TEST_F(NetshBackendTest, RefusedPrimaryPutsEverythingBackBeforeReturning) {
  runner_.On("netsh interface ip set dns name=Tavro static",
             {"\r\nThe configured DNS server is incorrect or does not exist.\r\n\r\n", ExitStatus(1)});
  // Emptying the Wi-Fi adapter fails, so its IPv6 setting is not touched.
  runner_.On("netsh interface ip set dns name=Wi-Fi static none", {"Element not found.\r\n", ExitStatus(1)});
  auto err = host_->ApplyVPNRoutes(state_);
  ASSERT_FALSE(err.has_value());
  // The message trims the blank lines around the output, and its cause is the exit status alone.
  EXPECT_EQ(err.error().text(),
            "set TUN DNS: exit status 1 (The configured DNS server is incorrect or does not exist.)");
  EXPECT_EQ(err.error().Cause().text(), "exit status 1");
  const auto ran = Ran();
  // Skips the routes and the seven reads: two each for Ethernet 2, Wi-Fi and Подключение по
  // локальной сети, and one for Беспроводная сеть.
  const std::vector<std::string> tail(ran.begin() + kRoutesAdded.size() + 7, ran.end());
  // Once the primary is refused, all three backups are put back in full, Wi-Fi included, though
  // only its failed IPv4 emptying ran. No secondary server, metric or IPv6 route follows.
  EXPECT_THAT(tail, ElementsAre("netsh interface ip set dns name=Ethernet 2 static none validate=no",
                                "netsh interface ipv6 set dnsservers name=Ethernet 2 source=static address=none",
                                "netsh interface ip set dns name=Wi-Fi static none validate=no",
                                "netsh interface ip set dns name=Подключение по локальной сети static none validate=no",
                                "netsh interface ipv6 set dnsservers name=Подключение по локальной сети "
                                "source=static address=none",
                                "netsh interface ip set dns name=Tavro static 10.7.3.1 validate=no",
                                "netsh interface ip set dns name=Ethernet 2 static 8.8.8.8 validate=no",
                                "netsh interface ip add dns name=Ethernet 2 1.1.1.1 index=2 validate=no",
                                "netsh interface ipv6 set dnsservers name=Ethernet 2 source=static "
                                "address=2001:4860:4860::8888 validate=no",
                                "netsh interface ipv6 add dnsservers name=Ethernet 2 address=2001:4860:4860::8844 "
                                "index=2 validate=no",
                                "netsh interface ip set dns name=Wi-Fi dhcp validate=no",
                                "netsh interface ipv6 set dnsservers name=Wi-Fi source=dhcp",
                                "netsh interface ip set dns name=Подключение по локальной сети static 77.88.8.8 "
                                "validate=no",
                                "netsh interface ip add dns name=Подключение по локальной сети 77.88.8.1 index=2 "
                                "validate=no",
                                "netsh interface ipv6 set dnsservers name=Подключение по локальной сети "
                                "source=static address=2a02:6b8::feed:ff validate=no",
                                "netsh interface ipv6 add dnsservers name=Подключение по локальной сети "
                                "address=2a02:6b8:0:1::feed:ff index=2 validate=no"));
  EXPECT_FALSE(state_.dnsLocked);
  // The caller's restore then removes the routes and touches no DNS.
  host_->RestoreRoutes(&state_);
  // With the lock already undone, restore runs only the route deletions.
  EXPECT_THAT(Ran(), ElementsAreArray(kRoutesDeleted));
}

TEST_F(NetshBackendTest, InterfaceWithNeitherServersNorDHCPGoesBackToDHCP) {
  ScriptedRunner runner;
  runner.On("netsh interface ipv4 show interfaces", {kInterfacesEnglish, {}});
  runner.On("netsh interface ipv4 show dnsservers name=Ethernet 2",
            {"Configuration for interface \"Ethernet 2\"\r\n    Statically Configured DNS Servers:    None\r\n", {}});
  auto host = NewNetshHostNetwork(runner, [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{{"Ethernet 2", false, {"192.168.1.50"}}});
  });
  ASSERT_TRUE(host->ApplyVPNRoutes(state_).has_value());
  runner.Clear();
  host->RestoreRoutes(&state_);
  const auto ran = runner.CommandTexts();
  // Seven commands: two IPv6 route deletions, both DNS families back to DHCP at [2] and [3], then
  // three route deletions.
  ASSERT_EQ(ran.size(), 7u);
  EXPECT_EQ(ran[2], "netsh interface ip set dns name=Ethernet 2 dhcp validate=no");
  EXPECT_EQ(ran[3], "netsh interface ipv6 set dnsservers name=Ethernet 2 source=dhcp");
}

// The IPv6 side of one interface goes back as it was read at connect,
// whatever its IPv4 side; what cannot be read goes back to automatic.
TEST_F(NetshBackendTest, IPv6DNSGoesBackAsItWas) {
  struct Case {
    const char* name;
    RunOutput ipv6_show;
    std::vector<std::string> restored;  // the IPv6 commands of the restore
  };
  const std::string set6 = "netsh interface ipv6 set dnsservers name=Ethernet 2 ";
  // A read that lists servers restores them in canonical lowercase with any zone. DHCP, a refused
  // query and blank output all restore DHCP. A read that says there are none ("Нет") restores
  // static none.
  const Case cases[] = {
      {"static, English",
       {kDNS6StaticEnglish, {}},
       {set6 + "source=static address=2001:4860:4860::8888 validate=no",
        "netsh interface ipv6 add dnsservers name=Ethernet 2 address=2001:4860:4860::8844 index=2 validate=no"}},
      {"static, Russian, one server with a zone",
       {"    DNS-серверы со статической настройкой:  FE80::1%12\r\n", {}},
       {set6 + "source=static address=fe80::1%12 validate=no"}},
      {"from DHCP", {kDNS6DHCPEnglish, {}}, {set6 + "source=dhcp"}},
      {"static and empty", {kDNS6NoneRussian, {}}, {set6 + "source=static address=none"}},
      {"query refused", {"The interface is unknown.\r\n", ExitStatus(1)}, {set6 + "source=dhcp"}},
      {"query printed nothing", {"\r\n", {}}, {set6 + "source=dhcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.On("netsh interface ipv4 show interfaces", {kInterfacesEnglish, {}});
    runner.On("netsh interface ipv4 show dnsservers name=Ethernet 2", {kDNSStaticEnglish, {}});
    runner.On("netsh interface ipv6 show dnsservers name=Ethernet 2", c.ipv6_show);
    auto host = NewNetshHostNetwork(runner, [] {
      return Result<std::vector<NetInterface>>(std::vector<NetInterface>{{"Ethernet 2", false, {"192.168.1.50"}}});
    });
    RouteState state = state_;
    ASSERT_TRUE(host->ApplyVPNRoutes(state).has_value());
    runner.Clear();
    host->RestoreRoutes(&state);
    std::vector<std::string> restored6;
    for (const std::string& cmd : runner.CommandTexts()) {
      // Keeps only the IPv6 DNS commands; the route deletions hold no "dnsservers".
      if (cmd.starts_with("netsh interface ipv6 ") && cmd.find("dnsservers") != std::string::npos) {
        restored6.push_back(cmd);
      }
    }
    EXPECT_THAT(restored6, ElementsAreArray(c.restored));
  }
}

// What a failure at each step of ApplyVPNRoutes leaves recorded, and so
// what RestoreRoutes removes.
// `route print 203.0.113.7` and the refused add on German and French
// Windows. Not recorded on such machines: written after the layout of the
// English and Russian recordings with the words those versions use (as
// UTF-8, as the runner hands it on). The lookup reads only the route line.
const char kServerRoutePrintGerman[] =
    "===========================================================================\r\n"
    "Schnittstellenliste\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection I219-V\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4-Routentabelle\r\n"
    "===========================================================================\r\n"
    "Aktive Routen:\r\n"
    "     Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik\r\n"
    "      203.0.113.7  255.255.255.255      192.168.1.1     192.168.1.50     26\r\n"
    "===========================================================================\r\n"
    "Ständige Routen:\r\n"
    "  Keine\r\n";
const char kServerRoutePrintFrench[] =
    "===========================================================================\r\n"
    "Liste d'Interfaces\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection I219-V\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Table de routage\r\n"
    "===========================================================================\r\n"
    "Itinéraires actifs :\r\n"
    "Destination réseau    Masque réseau  Adr. passerelle   Adr. interface Métrique\r\n"
    "      203.0.113.7  255.255.255.255      192.168.1.1     192.168.1.50     26\r\n"
    "===========================================================================\r\n"
    "Itinéraires persistants :\r\n"
    "  Aucun\r\n";
const char kNoServerRoutePrintGerman[] =
    "IPv4-Routentabelle\r\n"
    "Aktive Routen:\r\n"
    "     Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik\r\n"
    "      203.0.113.70 255.255.255.255      192.168.1.1     192.168.1.50     26\r\n"
    "Ständige Routen:\r\n"
    "  Keine\r\n";

TEST_F(NetshBackendTest, PartialFailuresRestoreExactlyWhatWasAdded) {
  struct Case {
    std::string name;
    std::string fail_command;
    RunOutput reply;
    std::string want_error;  // empty: ApplyVPNRoutes succeeds
    std::vector<std::string> want_restore;
    std::string server_route_print = "";  // what `route print 203.0.113.7` prints
  };
  // The German refusal, used twice: once with a table that lists the route and once with a table
  // that does not.
  const RunOutput german_exists{"Fehler beim Hinzufügen der Route: Das Objekt ist bereits vorhanden.\r\n",
                                ExitStatus(1)};
  const std::string r4 = "route add 0.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27";
  const std::string r5 = "route add 128.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27";
  // A refused add that is not listed fails and leaves nothing to remove. An "exists" refusal
  // counts as success but keeps the host's route at restore; it is recognized from the English
  // words in any case or the Russian ones, or confirmed by a listing for other languages. Failures
  // after the server route leave only that route to delete. A refused IPv6 route on this host is
  // passed over.
  const Case cases[] = {
      {"server route refused", "route add 203.0.113.7",
       {"The route addition failed: The parameter is incorrect.\r\n", ExitStatus(1)},
       "route add server: exit status 1 (The route addition failed: The parameter is incorrect.\r\n)",
       {}},
      // A host route to the server that was there before connect is the
      // host's own: it stays at restore.
      {"server route exists (English)", "route add 203.0.113.7",
       {"The route addition failed: The object already EXISTS.\r\n", ExitStatus(1)},
       "",
       Joined({kIPv6Deleted, kSplitDeleted})},
      {"server route exists (Russian)", "route add 203.0.113.7",
       {"Ошибка добавления маршрута: Объект уже существует.\r\n", ExitStatus(1)},
       "",
       Joined({kIPv6Deleted, kSplitDeleted})},
      // Other languages: the refusal's words are unknown, the route table
      // tells.
      {"server route exists (German)", "route add 203.0.113.7", german_exists, "",
       Joined({kIPv6Deleted, kSplitDeleted}), kServerRoutePrintGerman},
      {"server route exists (French)", "route add 203.0.113.7",
       {"L'ajout de l'itinéraire a échoué : L'objet existe déjà.\r\n", ExitStatus(1)},
       "",
       Joined({kIPv6Deleted, kSplitDeleted}),
       kServerRoutePrintFrench},
      {"server route refused, not listed (German)", "route add 203.0.113.7", german_exists,
       "route add server: exit status 1 (Fehler beim Hinzufügen der Route: Das Objekt ist bereits vorhanden.\r\n)",
       {}, kNoServerRoutePrintGerman},
      {"interface table fails", "netsh interface ipv4 show interfaces", {"", ExitStatus(1)}, "exit status 1",
       {"route delete 203.0.113.7"}},
      {"adapter missing from table", "netsh interface ipv4 show interfaces",
       {"Idx  Met  MTU  State  Name\r\n  1  75  4294967295  connected  Loopback Pseudo-Interface 1\r\n", {}},
       "interface index for \"Tavro\" not found",
       {"route delete 203.0.113.7"}},
      {"first half route refused", r4, {"The route addition failed: Element not found.\r\n", ExitStatus(1)},
       "route [add 0.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27]: exit status 1 (The route addition failed: "
       "Element not found.\r\n)",
       {"route delete 203.0.113.7"}},
      {"second half route refused", r5, {"Ошибка: элемент не найден.\r\n", ExitStatus(1)},
       "route [add 128.0.0.0 mask 128.0.0.0 10.7.3.1 metric 5 if 27]: exit status 1 (Ошибка: элемент не найден.\r\n)",
       {"route delete 203.0.113.7"}},
      // A host with IPv6 switched off refuses the first IPv6 route: nothing
      // leaks there, so connecting goes on and nothing IPv6 is undone.
      {"IPv6 off", "netsh interface ipv6 add route ::/1",
       {"The requested operation requires elevation or IPv6 is not installed.\r\n", ExitStatus(1)},
       "",
       kRoutesDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner runner;
    runner.On(c.fail_command, c.reply);
    runner.On("netsh interface ipv4 show interfaces", {kInterfacesEnglish, {}});
    // Empty for cases without a table, so no host route is listed there.
    runner.On("route print 203.0.113.7", {c.server_route_print, {}});
    auto host = NewNetshHostNetwork(runner, [] { return Result<std::vector<NetInterface>>(); });
    RouteState state = state_;
    auto applied = host->ApplyVPNRoutes(state);
    if (c.want_error.empty()) {
      EXPECT_TRUE(applied.has_value()) << applied.error().text();
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().text(), c.want_error);
    }
    runner.Clear();
    host->RestoreRoutes(&state);
    // Restore commands only, since the runner was cleared after connect.
    EXPECT_THAT(runner.CommandTexts(), ElementsAreArray(c.want_restore));
  }
}

// Either route of the IPv6 block refused: on a host with IPv6 switched off
// (no interface but loopback has an IPv6 address) connecting goes on after
// one log line, otherwise it fails; either way the first route does not stay.
TEST_F(NetshBackendTest, IPv6BlockRefusedAtEitherRouteEndsTheSameWay) {
  // In ipv6_off only the loopback has an IPv6 address; in ipv6_on, Ethernet 2 also has a
  // link-local one.
  const std::vector<NetInterface> ipv6_off = {{"Loopback Pseudo-Interface 1", true, {"::1", "127.0.0.1"}},
                                              {"Ethernet 2", false, {"192.168.1.50"}}};
  const std::vector<NetInterface> ipv6_on = {{"Loopback Pseudo-Interface 1", true, {"::1", "127.0.0.1"}},
                                             {"Ethernet 2", false, {"fe80::5d1c:2b7a:9e3f:41a0", "192.168.1.50"}}};
  for (const std::string half : {"::/1", "8000::/1"}) {
    for (const bool on : {false, true}) {
      SCOPED_TRACE(half + (on ? ", IPv6 on" : ", IPv6 off"));
      ScriptedRunner runner;
      runner.On("netsh interface ipv4 show interfaces", {kInterfacesEnglish, {}});
      runner.On("netsh interface ipv6 add route " + half, {"Element not found.\r\n", ExitStatus(1)});
      const std::vector<NetInterface> interfaces = on ? ipv6_on : ipv6_off;
      auto host = NewNetshHostNetwork(runner, [&] { return Result<std::vector<NetInterface>>(interfaces); });
      std::string log;
      // The sink refers to the local log, so it is reset before log goes out of scope.
      DefaultLogger().SetSink([&](std::string_view line) { log += line; });
      RouteState state = state_;
      auto applied = host->ApplyVPNRoutes(state);
      DefaultLogger().SetSink(nullptr);

      // The error text: the command, the exit status, then the output without its line end.
      const std::string refused =
          "netsh interface ipv6 add route " + half + " interface=Tavro store=active: exit status 1 (Element not found.)";
      if (on) {
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error().text(), refused);
        EXPECT_EQ(log, "");
      } else {
        EXPECT_TRUE(applied.has_value()) << applied.error().text();
        // Exactly one log line when IPv6 is off, and none when it is on.
        EXPECT_THAT(log, HasSubstr("tavro-client: IPv6 not blocked (IPv6 is off on this host): " + refused + "\n"));
        EXPECT_EQ(std::ranges::count(log, '\n'), 1);
      }
      host->RestoreRoutes(&state);
      std::vector<std::string> routes6;
      std::ranges::copy_if(runner.CommandTexts(), std::back_inserter(routes6),
                           [](const std::string& c) { return c.starts_with("netsh interface ipv6") && c.find(" route ") != std::string::npos; });
      // The commands of connect and restore together: if ::/1 is refused, only its add appears; if
      // 8000::/1 is refused, the ::/1 route that went in is deleted, once.
      if (half == "::/1") {
        EXPECT_THAT(routes6, ElementsAre(kIPv6Added[0]));
      } else {
        EXPECT_THAT(routes6, ElementsAre(kIPv6Added[0], kIPv6Added[1], kIPv6Deleted[0]));
      }
      // The server host route is still removed last.
      EXPECT_EQ(runner.CommandTexts().back(), "route delete 203.0.113.7");
    }
  }
}

}  // namespace
}  // namespace tavro::clientnet
