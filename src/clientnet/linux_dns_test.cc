// The Linux backend's command lines and DNS lock, with a scripted runner
// and a resolver file in a temporary directory (no root needed). The real
// effect on a host is tested in namespaces by host_network_linux_test.cc.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "clientnet/linux.h"
#include "clientnet/testing/scripted_runner.h"

namespace tavro::clientnet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads the whole file as raw bytes, so the "\r\n" in kOriginal compares exactly. A missing file
// reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and writes the bytes as given, without adding a newline.
void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets its own directory, named from the process id and the test name. It holds a
// resolver file that starts as kOriginal, plus a route state with server, gateway, interface,
// tunnel and DNS list that the expected command lists below are built from.
class LinuxBackendTest : public ::testing::Test {
 protected:
  LinuxBackendTest() {
    dir_ = fs::temp_directory_path() / ("tvhn-dns-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    resolv_ = dir_ / "resolv.conf";
    WriteFile(resolv_, kOriginal);
    state_.ServerIP = "198.51.100.10";
    state_.Gateway = "192.168.77.1";
    state_.GatewayIF = "tvhn-v0";
    state_.TunName = "tvhn-tun";
    state_.TunGateway = "10.7.3.1";
    state_.DNS = {"10.7.3.1", "1.1.1.1"};
  }
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  ~LinuxBackendTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A whole Linux backend on the scripted runner and the temporary resolver file, with a fixed
  // answer for whether resolvectl exists; the last member is left empty.
  std::unique_ptr<HostNetwork> Host(bool resolvectl = false) {
    return NewLinuxHostNetwork({&runner_, resolv_.string(), [resolvectl] { return resolvectl; }, {}});
  }
  // The same settings for calling the DNS lock functions directly. write_fn stays empty, so the
  // real write(2) is used.
  LinuxDNS DNS(bool resolvectl = false) { return {runner_, resolv_.string(), [resolvectl] { return resolvectl; }}; }

  // Returns the commands run since the last call and forgets them, so each check sees only the
  // step just taken.
  std::vector<std::string> Ran() {
    auto out = runner_.CommandTexts();
    runner_.Clear();
    return out;
  }

  // The CRLF and the missing final newline mean only a byte-for-byte restore compares equal.
  static constexpr char kOriginal[] = "# from DHCP\r\nnameserver 192.168.77.1\nsearch lan\noptions edns0";
  fs::path dir_;
  fs::path resolv_;
  ScriptedRunner runner_;
  RouteState state_;
};

// Expected order of ApplyVPNRoutes for the fixture state. It checks for an existing host route to
// the server, then adds one via the old gateway. Next come the two /1 halves on the tunnel, which
// beat the /0 default by being longer prefixes. After those: the default route in table 29793 with
// its two rules, the IPv6 unreachable halves and the nft table.
const std::vector<std::string> kAdded = {
    "ip -4 route show exact 198.51.100.10/32",
    "ip -4 route add 198.51.100.10/32 via 192.168.77.1 dev tvhn-v0",
    "ip -4 route add 0.0.0.0/1 dev tvhn-tun",
    "ip -4 route add 128.0.0.0/1 dev tvhn-tun",
    "ip -4 route replace default dev tvhn-tun table 29793",
    "ip -4 rule add pref 29790 fwmark 0x7461 to 198.51.100.10/32 lookup main",
    "ip -4 rule add pref 29791 to 198.51.100.10/32 lookup 29793",
    "ip -6 route add unreachable ::/1",
    "ip -6 route add unreachable 8000::/1",
    "nft add table ip6 tavro_ipv6 ; add chain ip6 tavro_ipv6 output { type filter hook output priority filter ; "
    "policy drop ; } ; add rule ip6 tavro_ipv6 output oifname \"lo\" accept ; add rule ip6 tavro_ipv6 output "
    "oifname \"tvhn-tun\" accept ; add rule ip6 tavro_ipv6 output icmpv6 type { nd-router-solicit, "
    "nd-neighbor-solicit, nd-neighbor-advert } accept ; add rule ip6 tavro_ipv6 output udp dport 547 accept",
};
// Undo order: IPv6 first, then rules, table and halves, with the server's host route last. Cases
// below drop that last entry with end() - 1 where the host route is not ours.
const std::vector<std::string> kDeleted = {
    "ip -6 route del unreachable ::/1",
    "ip -6 route del unreachable 8000::/1",
    "nft delete table ip6 tavro_ipv6",
    "ip -4 rule del pref 29791",
    "ip -4 rule del pref 29790",
    "ip -4 route flush table 29793",
    "ip -4 route del 0.0.0.0/1 dev tvhn-tun",
    "ip -4 route del 128.0.0.0/1 dev tvhn-tun",
    "ip -4 route del 198.51.100.10/32",
};

// A default line without "via" is skipped, and the first line with one wins over later ones. Empty
// output and non-default routes both fail.
TEST(ParseIPRouteDefaultTest, GatewayAndDevice) {
  auto gw = parseIPRouteDefault("default dev wg0 scope link\ndefault via 10.0.0.1 dev eth0 proto dhcp src 10.0.0.5 "
                                "metric 100\ndefault via 10.0.0.2 dev eth1\n");
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->gateway, "10.0.0.1");
  EXPECT_EQ(gw->iface, "eth0");
  for (const char* none : {"", "default dev wg0 scope link\n", "10.0.0.0/8 via 10.0.0.1 dev eth0\n"}) {
    EXPECT_EQ(parseIPRouteDefault(none).error().text(), "default gateway not found") << none;
  }
}

TEST_F(LinuxBackendTest, ConnectWritesServersAndRestorePutsTheBytesBack) {
  runner_.On("ip -4 route show default", {"default via 192.168.77.1 dev tvhn-v0 \n", {}});
  auto gw = Host()->CaptureDefaultGateway();
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->gateway, "192.168.77.1");
  EXPECT_EQ(gw->iface, "tvhn-v0");
  Ran();

  state_.DNS = {" 10.7.3.1 ", "bogus\nnameserver 6.6.6.6", "2001:db8::53"};
  auto host = Host();
  ASSERT_TRUE(host->ApplyVPNRoutes(state_).has_value());
  EXPECT_THAT(Ran(), ElementsAreArray(kAdded));
  // Only entries that are addresses reach the file, one per line.
  EXPECT_EQ(ReadFile(resolv_),
            "# written by tavro-client while the tunnel is up\nnameserver 10.7.3.1\nnameserver 2001:db8::53\n");
  EXPECT_TRUE(state_.dnsLocked);

  host->RestoreRoutes(&state_);
  EXPECT_THAT(Ran(), ElementsAreArray(kDeleted));
  EXPECT_EQ(ReadFile(resolv_), kOriginal);
  EXPECT_FALSE(state_.dnsLocked);

  // Restoring again repeats the deletions but leaves the file alone.
  WriteFile(resolv_, "changed by someone else\n");
  // The deletions repeat, but dnsLocked is already false, so the file another program wrote stays.
  host->RestoreRoutes(&state_);
  EXPECT_THAT(Ran(), ElementsAreArray(kDeleted));
  EXPECT_EQ(ReadFile(resolv_), "changed by someone else\n");
}

// A network manager that writes the resolver file for a new network while
// the tunnel is up: the renewal takes its bytes as the ones to put back and
// writes the tunnel's servers again; the lock's own file is left as it is,
// and so is DNS under systemd-resolved.
TEST_F(LinuxBackendTest, RenewalTakesTheNewNetworksFileAsTheOneToPutBack) {
  auto host = Host();
  ASSERT_TRUE(host->ApplyVPNRoutes(state_).has_value());
  const std::string ours = ReadFile(resolv_);
  // With the lock's own file still in place, renewal changes nothing and names no file.
  auto renewed = host->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_THAT(*renewed, IsEmpty());

  const std::string from_new_network = "# Generated by NetworkManager\nnameserver 10.64.0.1\n";
  WriteFile(resolv_, from_new_network);
  int journalled = 0;
  int restores = 0;
  // The hook checks what is journalled before each write. Renewal must record the new network's
  // bytes as the ones to put back, and the lock's bytes as the write in progress.
  state_.journal = [&](const RouteState& s, HostStep step) -> Status {
    EXPECT_EQ(s.resolvConfSaved, from_new_network);
    if (step == HostStep::kDNSRestore) {
      // The write back is journalled with its bytes before it begins.
      EXPECT_EQ(s.resolvConfWriting, from_new_network);
      restores++;
      return {};
    }
    EXPECT_EQ(step, HostStep::kDNSLock);
    EXPECT_EQ(s.resolvConfWriting, ours);
    journalled++;
    return {};
  };
  renewed = host->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_THAT(*renewed, ElementsAre(resolv_.string()));
  // Only one kDNSLock entry; the second renewal below finds the lock's file again and does
  // nothing.
  EXPECT_EQ(journalled, 1);
  EXPECT_EQ(ReadFile(resolv_), ours);
  renewed = host->RenewDNSLock(state_);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_THAT(*renewed, IsEmpty());

  host->RestoreRoutes(&state_);
  // The restore writes back the renewed bytes, not kOriginal.
  EXPECT_EQ(ReadFile(resolv_), from_new_network);
  EXPECT_EQ(restores, 1);

  fs::remove(resolv_);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolv_);
  // The hook captures locals of this test, so it is cleared before the systemd-resolved part,
  // which needs no journal.
  state_.journal = nullptr;
  ASSERT_TRUE(applyDNSLock(DNS(true), &state_).has_value());
  auto resolved = renewDNSLock(DNS(true), state_);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_THAT(*resolved, IsEmpty());
}

// A resolver file that did not exist before the lock is removed on restore rather than left behind
// empty.
TEST_F(LinuxBackendTest, MissingFileIsCreatedAndRemovedAgain) {
  fs::remove(resolv_);
  ASSERT_TRUE(applyDNSLock(DNS(), &state_).has_value());
  EXPECT_TRUE(fs::exists(resolv_));
  restoreDNSLock(DNS(), &state_);
  EXPECT_FALSE(fs::exists(resolv_));
}

TEST_F(LinuxBackendTest, LinkToAMissingFileStaysALink) {
  // A link whose file comes and goes (a resolver service not running): the
  // file written through it is removed again, the link itself is kept.
  fs::remove(resolv_);
  fs::create_symlink("run/stub-resolv.conf", resolv_);
  fs::create_directory(dir_ / "run");
  ASSERT_TRUE(applyDNSLock(DNS(), &state_).has_value());
  EXPECT_TRUE(fs::exists(dir_ / "run" / "stub-resolv.conf"));
  restoreDNSLock(DNS(), &state_);
  EXPECT_TRUE(fs::is_symlink(resolv_));
  EXPECT_FALSE(fs::exists(dir_ / "run" / "stub-resolv.conf"));

  // Where even the link's folder is missing, the lock fails and the link stays.
  fs::remove(dir_ / "run");
  // With the link's folder gone the file cannot be written through the link, so the lock fails
  // without being recorded and without replacing the link.
  EXPECT_FALSE(applyDNSLock(DNS(), &state_).has_value());
  EXPECT_FALSE(state_.dnsLocked);
  EXPECT_TRUE(fs::is_symlink(resolv_));
}

TEST_F(LinuxBackendTest, FileBehindALinkIsEditedThroughIt) {
  fs::rename(resolv_, dir_ / "resolv.real");
  fs::create_symlink("resolv.real", resolv_);
  // resolvectl being present does not matter when the link is not resolved's.
  ASSERT_TRUE(applyDNSLock(DNS(true), &state_).has_value());
  // No resolvectl commands run because the link does not point into run/systemd/resolve/.
  EXPECT_THAT(Ran(), IsEmpty());
  EXPECT_NE(ReadFile(dir_ / "resolv.real"), kOriginal);
  restoreDNSLock(DNS(true), &state_);
  EXPECT_TRUE(fs::is_symlink(resolv_));
  EXPECT_EQ(ReadFile(dir_ / "resolv.real"), kOriginal);
}

// The bad primary is refused before anything is read. An empty list is a success that locks
// nothing. A directory in the file's place fails at the read, leaving it a directory.
TEST_F(LinuxBackendTest, NothingChangesOnBadPrimaryUnreadableFileOrEmptyList) {
  state_.DNS = {"dns.example"};
  auto bad = applyDNSLock(DNS(), &state_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid DNS address \"dns.example\"");

  state_.DNS = {};
  EXPECT_TRUE(applyDNSLock(DNS(), &state_).has_value());
  EXPECT_FALSE(state_.dnsLocked);
  EXPECT_EQ(ReadFile(resolv_), kOriginal);

  state_.DNS = {"10.7.3.1"};
  fs::remove(resolv_);
  fs::create_directory(resolv_);
  auto unreadable = applyDNSLock(DNS(), &state_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().text(), "read " + resolv_.string() + ": Is a directory");
  EXPECT_FALSE(state_.dnsLocked);
  EXPECT_TRUE(fs::is_directory(resolv_));
}

TEST_F(LinuxBackendTest, SystemdResolvedGetsTheServersOnTheTunnelLink) {
  fs::remove(resolv_);
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolv_);
  ASSERT_TRUE(usesSystemdResolved(DNS(true)));
  ASSERT_FALSE(usesSystemdResolved(DNS(false)));
  // "x" is not an address, so it is left out of the resolvectl command.
  state_.DNS = {"10.7.3.1", "x", "1.1.1.1"};
  ASSERT_TRUE(applyDNSLock(DNS(true), &state_).has_value());
  EXPECT_THAT(Ran(), ElementsAre("resolvectl dns tvhn-tun 10.7.3.1 1.1.1.1", "resolvectl domain tvhn-tun ~."));
  restoreDNSLock(DNS(true), &state_);
  restoreDNSLock(DNS(true), &state_);
  // Two restores produce a single revert, because a restore acts only once.
  EXPECT_THAT(Ran(), ElementsAre("resolvectl revert tvhn-tun"));
  EXPECT_TRUE(fs::is_symlink(resolv_));

  runner_.On("resolvectl dns", {"Failed to set DNS configuration: Link tvhn-tun not known.\n", ExitStatus(1)});
  auto err = applyDNSLock(DNS(true), &state_);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(),
            "set TUN DNS: exit status 1 (Failed to set DNS configuration: Link tvhn-tun not known.)");
  // When `resolvectl dns` fails, the link is reverted before the error is returned, and the lock
  // stays unrecorded.
  EXPECT_THAT(Ran(), ElementsAre("resolvectl dns tvhn-tun 10.7.3.1 1.1.1.1", "resolvectl revert tvhn-tun"));
  EXPECT_FALSE(state_.dnsLocked);
}

TEST_F(LinuxBackendTest, PartialFailuresRestoreExactlyWhatWasAdded) {
  struct Case {
    std::string fail_command;
    std::string output;
    std::string want_error;  // empty: ApplyVPNRoutes succeeds
    std::vector<std::string> want_restore;
  };
  // For "route add" a "File exists" answer is taken as the host's own route. Connecting goes on,
  // but that route is not deleted later. When a /1 half fails, only the server route added just
  // before it is undone.
  const Case cases[] = {
      {"ip -4 route add 198.51.100.10/32", "Error: Nexthop has invalid gateway.\n",
       "route add server: exit status 2 (Error: Nexthop has invalid gateway.)", {}},
      // A host route to the server that is the host's own stays: found
      // before connect, or added by someone else just before ours.
      {"ip -4 route show exact 198.51.100.10/32", "198.51.100.10 via 192.168.77.254 dev tvhn-v0\n", "",
       std::vector<std::string>(kDeleted.begin(), kDeleted.end() - 1)},
      {"ip -4 route add 198.51.100.10/32", "RTNETLINK answers: File exists\n", "",
       std::vector<std::string>(kDeleted.begin(), kDeleted.end() - 1)},
      {"ip -4 route add 0.0.0.0/1", "Cannot find device \"tvhn-tun\"\n",
       "route [-4 route add 0.0.0.0/1 dev tvhn-tun]: exit status 2 (Cannot find device \"tvhn-tun\")",
       {"ip -4 route del 198.51.100.10/32"}},
      {"ip -4 route add 128.0.0.0/1", "RTNETLINK answers: No buffer space available\n",
       "route [-4 route add 128.0.0.0/1 dev tvhn-tun]: exit status 2 (RTNETLINK answers: No buffer space available)",
       {"ip -4 route del 198.51.100.10/32"}},
      // IPv6 switched off: nothing to block, nothing IPv6 to undo.
      {"ip -6 route add unreachable ::/1", "RTNETLINK answers: Permission denied\n", "",
       std::vector<std::string>(kDeleted.begin() + 3, kDeleted.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_command + " / " + c.output);
    ScriptedRunner runner;
    // A listing is scripted as a successful run with output; every other command fails with exit
    // status 2.
    const bool listing = c.fail_command.starts_with("ip -4 route show");
    runner.On(c.fail_command, {c.output, listing ? Error() : ExitStatus(2)});
    // Both hooks answer false: no resolvectl and, as the IPv6 case relies on, IPv6 switched off.
    auto host = NewLinuxHostNetwork({&runner, resolv_.string(), [] { return false; }, [] { return false; }});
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
    EXPECT_THAT(runner.CommandTexts(), ElementsAreArray(c.want_restore));
    // Whether the apply failed or succeeded, the resolver file is back to kOriginal after the
    // restore.
    EXPECT_EQ(ReadFile(resolv_), kOriginal);
  }
}

// Either route of the IPv6 block refused: on a host with IPv6 switched off
// connecting goes on after one log line, otherwise it fails; either way the
// first route does not stay, and the rest is restored as usual.
TEST_F(LinuxBackendTest, IPv6BlockRefusedAtEitherRouteEndsTheSameWay) {
  // Each refused half is tried with IPv6 on and off: four runs on fresh runners and backends.
  for (const std::string half : {"::/1", "8000::/1"}) {
    for (const bool ipv6_on : {false, true}) {
      SCOPED_TRACE(half + (ipv6_on ? ", IPv6 on" : ", IPv6 off"));
      ScriptedRunner runner;
      runner.On("ip -6 route add unreachable " + half, {"RTNETLINK answers: Operation not supported\n", ExitStatus(2)});
      auto host = NewLinuxHostNetwork({&runner, resolv_.string(), [] { return false; }, [=] { return ipv6_on; }});
      std::string log;
      DefaultLogger().SetSink([&](std::string_view line) { log += line; });
      RouteState state = state_;
      auto applied = host->ApplyVPNRoutes(state);
      // The sink writes into a local string, so it is cleared before any assertion can leave the
      // test early.
      DefaultLogger().SetSink(nullptr);

      const std::string refused =
          "route [-6 route add unreachable " + half + "]: exit status 2 (RTNETLINK answers: Operation not supported)";
      if (ipv6_on) {
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error().text(), refused);
        EXPECT_EQ(log, "");
      } else {
        EXPECT_TRUE(applied.has_value()) << applied.error().text();
        EXPECT_THAT(log, HasSubstr("tavro-client: IPv6 not blocked (IPv6 is off on this host): " + refused + "\n"));
        EXPECT_EQ(std::ranges::count(log, '\n'), 1);
      }
      host->RestoreRoutes(&state);
      std::vector<std::string> ipv6;
      // The runner is not cleared between apply and restore, so this collects every IPv6 command
      // of both steps.
      std::ranges::copy_if(runner.CommandTexts(), std::back_inserter(ipv6),
                           [](const std::string& c) { return c.starts_with("ip -6 "); });
      // When ::/1 is refused nothing was added, so there is nothing to delete. When 8000::/1 is
      // refused, the ::/1 added before it is deleted at once, and restore deletes no IPv6 routes
      // again.
      if (half == "::/1") {
        EXPECT_THAT(ipv6, ElementsAre("ip -6 route add unreachable ::/1"));
      } else {
        EXPECT_THAT(ipv6, ElementsAre("ip -6 route add unreachable ::/1", "ip -6 route add unreachable 8000::/1",
                                      "ip -6 route del unreachable ::/1"));
      }
      // Whichever half failed, the restore still ends by deleting the server's host route.
      EXPECT_EQ(runner.CommandTexts().back(), "ip -4 route del 198.51.100.10/32");
      EXPECT_EQ(ReadFile(resolv_), kOriginal);
    }
  }
}

}  // namespace
}  // namespace tavro::clientnet
