// The restore journal: its text, its replay after a process died at each
// step (Windows backend through the scripted runner, Linux backend over a
// resolver file of the test's own), the tunnel lock and `down`'s decision.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientnet/linux.h"
#include "clientnet/testing/scripted_runner.h"
#include "hoststate/journal.h"

namespace tavro::hoststate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The file is read in binary so bytes such as \xff and \0 come back unchanged. A file that cannot
// be opened reads as an empty text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replace returns `text` with its one `from` replaced by `to`.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence is replaced. A `from` that is not found fails the test and leaves
  // `text` as it was, so a crafted case cannot quietly become the good journal.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each test gets its own state folder and a baseline RouteState. The cases change these, then
// apply or encode them.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep concurrent runs and different tests from sharing a journal
    // or a lock. remove_all clears what an earlier, aborted run left behind.
    dir_ = fs::temp_directory_path() / ("tvjn-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The folder gets mode 0755. The lease refuses a folder that group or others may write (see
    // StateFolderWritableByOthersIsRefused), so Acquire needs this mode to succeed.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    state_.ServerIP = "203.0.113.7";
    state_.Gateway = "192.168.1.1";
    // GatewayIF holds a local address, which is how the journal's reader expects Windows to record
    // the default route's interface.
    state_.GatewayIF = "192.168.1.50";
    state_.TunName = "Tavro";
    state_.TunGateway = "10.7.3.1";
    state_.DNS = {"10.7.3.1", "1.1.1.1"};
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Journal() const { return dir_ / kJournalFileName; }

  // ApplyRecordingEachStep runs ApplyVPNRoutes with a lease's journal and
  // keeps the journal's text as it stood at each step, which is what a
  // process killed right then would leave behind.
  std::vector<std::string> ApplyRecordingEachStep(clientnet::HostNetwork& host) {
    // The lease is taken first, because every Record call below writes through it.
    auto lease = TunnelLease::Acquire(host, dir_);
    EXPECT_TRUE(lease.has_value()) << lease.error().text();
    std::vector<std::string> journals;
    // The file is read back after each Record, so each snapshot is the journal with that step
    // marked as pending. That is exactly what a process killed at that moment leaves behind.
    state_.journal = [&](const clientnet::RouteState& s, clientnet::HostStep step) {
      auto st = (*lease)->Record(s, step);
      journals.push_back(ReadFile(Journal()));
      return st;
    };
    // ApplyVPNRoutes calls state_.journal once per step it begins, so the vector gets one entry
    // per step.
    auto st = host.ApplyVPNRoutes(state_);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return journals;
  }

  fs::path dir_;
  clientnet::RouteState state_;
};

TEST_F(JournalTest, TextRoundTripsEveryField) {
  state_.addedServerRt = true;
  state_.dnsLocked = true;
  // These backups cover two shapes: one with static servers including a zoned IPv6 address, and
  // one that is DHCP-only on both families.
  state_.dnsBackups = {{"Ethernet 2", {"8.8.8.8", "1.1.1.1"}, false, {"2001:db8::53", "fe80::53%12"}, false},
                       {"Wi-Fi", {}, true, {}, true}};
  // The explicit length keeps the embedded NUL and the bytes after it. The text is not valid
  // UTF-8, which checks that the base64 field carries arbitrary bytes.
  state_.resolvConfSaved = std::string("nameserver 1.1.1.1\n\xff\x00 binary", 29);
  state_.dnsResolvedLink = "Tavro";
  state_.resolvConfWriting = std::string("# written\n\xfe", 12);
  state_.serverRtExisted = true;
  // kSplitRoutes is passed as the pending step. Decoding counts a pending step as made, so
  // addedSplitDef reads back true even though state_ never set it.
  auto back = DecodeJournal(EncodeJournal(4242, state_, clientnet::HostStep::kSplitRoutes));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->pid, 4242);
  const clientnet::RouteState& s = back->state;
  EXPECT_EQ(s.ServerIP, "203.0.113.7");
  EXPECT_EQ(s.Gateway, "192.168.1.1");
  EXPECT_EQ(s.GatewayIF, "192.168.1.50");
  EXPECT_EQ(s.TunName, "Tavro");
  EXPECT_EQ(s.TunGateway, "10.7.3.1");
  EXPECT_EQ(s.DNS, state_.DNS);
  EXPECT_TRUE(s.addedServerRt);
  EXPECT_TRUE(s.addedSplitDef);  // the pending step counts as made
  EXPECT_FALSE(s.addedV6Block);
  EXPECT_TRUE(s.dnsLocked);
  ASSERT_EQ(s.dnsBackups.size(), 2u);
  EXPECT_EQ(s.dnsBackups[0].Name, "Ethernet 2");
  EXPECT_EQ(s.dnsBackups[0].Servers, (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(s.dnsBackups[0].Servers6, (std::vector<std::string>{"2001:db8::53", "fe80::53%12"}));
  EXPECT_FALSE(s.dnsBackups[0].DHCP6);
  EXPECT_TRUE(s.dnsBackups[1].DHCP);
  EXPECT_TRUE(s.dnsBackups[1].DHCP6);
  // A journal written before the IPv6 side was kept puts IPv6 back to
  // automatic, as those versions did.
  auto older = DecodeJournal(R"({"version": 1, "pid": 7, "dns_locked": true,
                                 "dns_backups": [{"name": "Wi-Fi", "servers": ["8.8.8.8"], "dhcp": false}]})");
  ASSERT_TRUE(older.has_value()) << older.error().text();
  ASSERT_EQ(older->state.dnsBackups.size(), 1u);
  EXPECT_TRUE(older->state.dnsBackups[0].DHCP6);
  EXPECT_EQ(s.resolvConfSaved, state_.resolvConfSaved);
  EXPECT_EQ(s.dnsResolvedLink, "Tavro");
  EXPECT_EQ(s.resolvConfWriting, state_.resolvConfWriting);
  EXPECT_TRUE(s.serverRtExisted);
  EXPECT_TRUE(s.replayed);
  // A server route that was there before is not counted as added while
  // its step is pending.
  clientnet::RouteState existed;
  // Here the host already had the server route. With kServerRoute pending, addedServerRt stays
  // false, so a replay will not delete a route that was not ours.
  existed.serverRtExisted = true;
  EXPECT_FALSE(DecodeJournal(EncodeJournal(1, existed, clientnet::HostStep::kServerRoute))->state.addedServerRt);
  EXPECT_FALSE(s.addedBlock);
  // A pending kTrafficBlock step likewise reads back as addedBlock.
  EXPECT_TRUE(DecodeJournal(EncodeJournal(1, state_, clientnet::HostStep::kTrafficBlock))->state.addedBlock);

  // Each of these texts must be refused outright. They are: no JSON, an array, a foreign version,
  // a non-integer pid, a backup that is not an object, invalid base64, a number where bytes
  // belong, and a text where a flag belongs.
  for (const char* bad : {"", "[]", "{\"version\":2}", "{\"version\":1,\"pid\":\"x\"}",
                          "{\"version\":1,\"dns_backups\":[1]}", "{\"version\":1,\"resolv_conf_saved\":\"!!\"}",
                          "{\"version\":1,\"resolv_conf_writing\":1}",
                          "{\"version\":1,\"server_route_existed\":\"y\"}"}) {
    EXPECT_FALSE(DecodeJournal(bad).has_value()) << bad;
  }
}

// Windows: a process killed at any step leaves a journal whose replay runs
// exactly the undo commands of the steps begun, and a second replay finds
// nothing.
TEST_F(JournalTest, NetshReplayAfterDeathAtEachStep) {
  clientnet::ScriptedRunner runner;
  // The scripted runner answers netsh queries with fixed output. The second adapter's name and
  // output are not in English, so both the parsing and the undo commands must carry such text
  // through unchanged.
  runner.On("netsh interface ipv4 show interfaces",
            {"Idx     Met         MTU          State                Name\r\n"
             " 12          25        1500  connected     Ethernet 2\r\n"
             " 27           5        1280  connected     Tavro\r\n",
             {}});
  runner.On("netsh interface ipv4 show dnsservers name=Ethernet 2",
            {"    Statically Configured DNS Servers:    8.8.8.8\r\n"
             "                                          1.1.1.1\r\n",
             {}});
  runner.On("netsh interface ipv4 show dnsservers name=Беспроводная сеть",
            {"    DNS-серверы, настроенные через DHCP:  192.168.0.1\r\n", {}});
  runner.On("netsh interface ipv6 show dnsservers name=Ethernet 2",
            {"    Statically Configured DNS Servers:    2001:db8::53\r\n"
             "                                          fe80::53%12\r\n",
             {}});
  runner.On("netsh interface ipv6 show dnsservers name=Беспроводная сеть",
            {"    DNS-серверы, настроенные через DHCP:  fec0:0:0:ffff::1%1\r\n", {}});
  // The interface list the backend sees. Tavro is the tunnel adapter, and the other two get their
  // DNS settings backed up.
  std::vector<clientnet::NetInterface> ifaces = {{"Ethernet 2", false, {"192.168.1.50"}},
                                      {"Беспроводная сеть", false, {"192.168.0.9"}},
                                      {"Tavro", false, {"10.7.3.9"}}};
  auto host = clientnet::NewNetshHostNetwork(runner, [&] { return Result<std::vector<clientnet::NetInterface>>(ifaces); });
  const std::vector<std::string> journals = ApplyRecordingEachStep(*host);
  // One snapshot is taken per step: server route, split routes, DNS lock, IPv6 block.
  ASSERT_EQ(journals.size(), 4u);  // server route, split routes, DNS lock, IPv6

  // Static servers are put back as one set followed by an add with index=2, for IPv4 and for IPv6.
  // The DHCP adapter is set back to dhcp on both families.
  const std::vector<std::string> dns_back = {
      "netsh interface ip set dns name=Ethernet 2 static 8.8.8.8 validate=no",
      "netsh interface ip add dns name=Ethernet 2 1.1.1.1 index=2 validate=no",
      "netsh interface ipv6 set dnsservers name=Ethernet 2 source=static address=2001:db8::53 validate=no",
      "netsh interface ipv6 add dnsservers name=Ethernet 2 address=fe80::53%12 index=2 validate=no",
      "netsh interface ip set dns name=Беспроводная сеть dhcp validate=no",
      "netsh interface ipv6 set dnsservers name=Беспроводная сеть source=dhcp",
  };
  const std::vector<std::string> split_back = {"route delete 0.0.0.0 mask 128.0.0.0 10.7.3.1",
                                               "route delete 128.0.0.0 mask 128.0.0.0 10.7.3.1"};
  const std::vector<std::string> server_back = {"route delete 203.0.113.7"};
  struct Case {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> lines;
  };
  // Case i is the journal left after step i. Replay runs the undo of every step begun, including
  // the pending one, newest first, with one line per undone step in the same order.
  const Case cases[] = {
      {{server_back}, {"removed the host route to 203.0.113.7"}},
      {{split_back, server_back},
       {"removed the routes 0.0.0.0/1 and 128.0.0.0/1 into Tavro", "removed the host route to 203.0.113.7"}},
      {{dns_back, split_back, server_back},
       {"put the DNS settings back", "removed the routes 0.0.0.0/1 and 128.0.0.0/1 into Tavro",
        "removed the host route to 203.0.113.7"}},
      {{{"netsh interface ipv6 delete route ::/1 interface=Tavro",
         "netsh interface ipv6 delete route 8000::/1 interface=Tavro"},
        dns_back,
        split_back,
        server_back},
       {"removed the IPv6 block", "put the DNS settings back",
        "removed the routes 0.0.0.0/1 and 128.0.0.0/1 into Tavro", "removed the host route to 203.0.113.7"}},
  };
  for (size_t i = 0; i < journals.size(); ++i) {
    SCOPED_TRACE(i);
    // The snapshot is written as the file a killed process would have left.
    std::ofstream(Journal(), std::ios::binary) << journals[i];
    // A fresh runner records only the replay's commands, not those of the earlier apply.
    clientnet::ScriptedRunner replay_runner;
    auto replay_host = clientnet::NewNetshHostNetwork(replay_runner, [&] { return Result<std::vector<clientnet::NetInterface>>(ifaces); });
    auto replay = ReplayJournal(*replay_host, dir_);
    ASSERT_TRUE(replay.has_value()) << replay.error().text();
    ASSERT_TRUE(replay->has_value());
    // The pid read back is this test's own, because the lease recorded the process that applied
    // the routes.
    EXPECT_EQ((*replay)->pid, getpid());
    std::vector<std::string> want;
    for (const auto& part : cases[i].commands) want.insert(want.end(), part.begin(), part.end());
    EXPECT_THAT(replay_runner.CommandTexts(), ElementsAreArray(want));
    EXPECT_THAT((*replay)->undone, ElementsAreArray(cases[i].lines));
    // A replay that succeeds removes the journal.
    EXPECT_FALSE(fs::exists(Journal()));
    replay_runner.Clear();
    // A second replay finds no journal. It returns an empty optional and runs no command at all.
    auto again = ReplayJournal(*replay_host, dir_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_THAT(replay_runner.CommandTexts(), IsEmpty());
  }
}

// Linux: the resolver file is put back only while it still holds the line
// the lock wrote; a file that carries that line is never taken as the
// original.
TEST_F(JournalTest, LinuxReplayPutsBackOnlyAResolverFileThatIsStillOurs) {
  const fs::path resolv = dir_ / "resolv.conf";
  constexpr char kOriginal[] = "nameserver 192.168.77.1\nsearch lan\n";
  clientnet::ScriptedRunner runner;
  clientnet::LinuxHostOptions options;
  options.runner = &runner;
  options.resolv_conf = resolv.string();
  // With resolvectl reported missing, the Linux backend locks DNS by rewriting the resolver file
  // at options.resolv_conf.
  options.has_resolvectl = [] { return false; };
  auto host = clientnet::NewLinuxHostNetwork(options);

  // The same crash is run twice: once with the resolver file still as the lock wrote it, and once
  // after something else rewrote it.
  for (bool user_rewrote : {false, true}) {
    SCOPED_TRACE(user_rewrote);
    std::ofstream(resolv, std::ios::binary) << kOriginal;
    // The state is reset so that flags set by the previous pass do not carry over into this one.
    state_ = clientnet::RouteState{};
    state_.ServerIP = "203.0.113.7";
    state_.Gateway = "192.168.77.1";
    state_.TunName = "Tavro";
    state_.DNS = {"10.7.3.1"};
    const std::vector<std::string> journals = ApplyRecordingEachStep(*host);
    ASSERT_EQ(journals.size(), 5u);
    // The lock's marker line is what the replay later relies on to tell that the file is still
    // ours.
    EXPECT_TRUE(clientnet::HoldsMarkerLine(ReadFile(resolv)));
    // Overwriting the file drops the marker line, so the replay must leave this file as it is.
    if (user_rewrote) std::ofstream(resolv, std::ios::binary) << "nameserver 9.9.9.9\n";
    // The fourth snapshot is the one replayed; its undo lines begin with the DNS step.
    std::ofstream(Journal(), std::ios::binary) << journals[3];
    runner.Clear();
    auto replay = ReplayJournal(*host, dir_);
    ASSERT_TRUE(replay.has_value() && replay->has_value());
    EXPECT_EQ(ReadFile(resolv), user_rewrote ? "nameserver 9.9.9.9\n" : kOriginal);
    EXPECT_EQ((*replay)->undone.front(), user_rewrote ? "left the resolver file alone: it was rewritten since"
                                                      : "put the DNS settings back");
    // The route and rule undo commands are the same in both passes. Only the resolver file
    // decision differs between them.
    EXPECT_THAT(runner.CommandTexts(), ElementsAre("ip -4 rule del pref 29791", "ip -4 rule del pref 29790",
                                                   "ip -4 route flush table 29793",
                                                   "ip -4 route del 0.0.0.0/1 dev Tavro",
                                                   "ip -4 route del 128.0.0.0/1 dev Tavro",
                                                   "ip -4 route del 203.0.113.7/32"));
  }

  // A crash whose journal was lost leaves our file behind: the next lock
  // does not keep it as the original, so the restore does not write the
  // tunnel's servers back.
  std::ofstream(resolv, std::ios::binary) << "# written by tavro-client while the tunnel is up\n"
                                             "nameserver 10.9.9.1\noptions edns0\n";
  state_ = clientnet::RouteState{};
  state_.TunName = "Tavro";
  state_.DNS = {"10.7.3.1"};
  clientnet::LinuxDNS dns{runner, resolv.string(), [] { return false; }};
  ASSERT_TRUE(clientnet::applyDNSLock(dns, &state_).has_value());
  EXPECT_EQ(state_.resolvConfSaved, "options edns0\n");
  clientnet::restoreDNSLock(dns, &state_);
  EXPECT_EQ(ReadFile(resolv), "options edns0\n");
}

// A crash inside each write of the resolver file (at connect, at a
// renewal, at the restore), with none, a part or all of the bytes written:
// the bytes to put back are back after the next `down` and after the next
// connect. The connection runs in a child process that dies in its write
// hook.
TEST_F(JournalTest, CrashInAResolverWriteLosesNoBytes) {
  const fs::path resolv = dir_ / "resolv.conf";
  constexpr char kOriginal[] = "nameserver 192.168.77.1\nsearch lan\n";
  constexpr char kNewNetwork[] = "# Generated by NetworkManager\nnameserver 10.64.0.1\n";
  // kCrashed is distinct from the child's other exits (1, 2, 3), so the parent can tell that the
  // crash really happened inside the write hook.
  constexpr int kCrashed = 77;
  enum At { kConnect = 1, kRenewal = 2, kRestore = 3 };
  clientnet::ScriptedRunner runner;
  auto host_with = [&](clientnet::ResolverWrite write_fn) {
    clientnet::LinuxHostOptions options;
    options.runner = &runner;
    options.resolv_conf = resolv.string();
    options.has_resolvectl = [] { return false; };
    options.resolv_conf_write = std::move(write_fn);
    return clientnet::NewLinuxHostNetwork(std::move(options));
  };
  // There are 3 write points × 3 cut lengths × 2 ways to recover, which makes 18 runs. Each run
  // starts from the original resolver file.
  for (At at : {kConnect, kRenewal, kRestore}) {
    // The cut is how many bytes reach the file before the crash: 0 for none, 5 for a part, and
    // npos for all, since min(size, npos) is size.
    for (size_t cut : {size_t{0}, size_t{5}, std::string::npos}) {
      for (bool by_down : {true, false}) {
        SCOPED_TRACE(testing::Message() << "write " << at << ", cut " << cut << (by_down ? ", down" : ", connect"));
        std::ofstream(resolv, std::ios::binary) << kOriginal;
        // The connection runs in a child so that _exit can end it mid-write without destructors,
        // exactly as a crash would. The parent then recovers from what is left on disk.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          // The connect write is the first; a renewal's or the restore's
          // the second.
          const int crash_at = at == kConnect ? 1 : 2;
          int writes = 0;
          auto host = host_with([&](int fd, const void* data, size_t size) -> ssize_t {
            // Each write through the hook is counted. The write numbered crash_at is cut short and
            // the process ends.
            if (++writes != crash_at) return write(fd, data, size);
            (void)!write(fd, data, std::min(size, cut));
            _exit(kCrashed);
          });
          auto lease = TunnelLease::Acquire(*host, dir_);
          if (!lease) _exit(1);
          clientnet::RouteState state = state_;
          state.journal = [&](const clientnet::RouteState& s, clientnet::HostStep step) { return (*lease)->Record(s, step); };
          if (!host->ApplyVPNRoutes(state)) _exit(2);
          if (at == kRenewal) {
            // The resolver file is replaced before the renewal, as if the network changed. The
            // renewal must then save this new file as the one to put back.
            std::ofstream(resolv, std::ios::binary) << kNewNetwork;
            (void)host->RenewDNSLock(state);
          }
          // The child reaches _exit(3) only if no write crashed, and the parent treats that as a
          // failure.
          host->RestoreRoutes(&state);
          _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // This confirms the child died in the hook and not at some earlier step.
        ASSERT_EQ(WEXITSTATUS(status), kCrashed);
        // When the restore's write completes fully, the file already holds the original, so the
        // "the crash changed something" check is skipped only for that case.
        if (at != kRestore || cut != std::string::npos) {
          EXPECT_NE(ReadFile(resolv), at == kRenewal ? kNewNetwork : kOriginal);  // else the case tests nothing
        }

        // This host has no hook, so the recovery's own writes go straight to the file.
        auto host = host_with(nullptr);
        // `down` replays the journal explicitly. A new connect must replay the leftover journal
        // itself while taking the lease.
        if (by_down) {
          auto replay = ReplayJournal(*host, dir_);
          ASSERT_TRUE(replay.has_value()) << replay.error().text();
          ASSERT_TRUE(replay->has_value());
          EXPECT_EQ((*replay)->kept, "");
          EXPECT_THAT((*replay)->undone, testing::Contains("put the DNS settings back"));
        } else {
          auto lease = TunnelLease::Acquire(*host, dir_);
          ASSERT_TRUE(lease.has_value()) << lease.error().text();
        }
        EXPECT_EQ(ReadFile(resolv), at == kRenewal ? kNewNetwork : kOriginal);
        // Either way of recovering ends with the journal removed.
        EXPECT_FALSE(fs::exists(Journal()));
      }
    }
  }
}

// A write back that fails keeps the journal, with the DNS step alone in
// it, and says so; connecting is refused meanwhile, and a later try puts
// the bytes back.
TEST_F(JournalTest, FailedWriteBackKeepsTheJournal) {
  const fs::path resolv = dir_ / "resolv.conf";
  constexpr char kOriginal[] = "nameserver 192.168.77.1\n";
  std::ofstream(resolv, std::ios::binary) << kOriginal;
  bool fail = false;
  clientnet::ScriptedRunner runner;
  clientnet::LinuxHostOptions options;
  options.runner = &runner;
  options.resolv_conf = resolv.string();
  options.has_resolvectl = [] { return false; };
  // The hook fails with EROFS while `fail` is set, so the restore's attempt to put the resolver
  // file back fails.
  options.resolv_conf_write = [&](int fd, const void* data, size_t size) -> ssize_t {
    if (!fail) return write(fd, data, size);
    errno = EROFS;
    return -1;
  };
  auto host = clientnet::NewLinuxHostNetwork(options);
  // This is the exact line that Keep, the next replay and a refused connect must all report.
  const std::string kept = "the restore journal is kept: could not put the resolver file back: write " +
                           resolv.string() +
                           ": Read-only file system; the next `tavro-client down` or connect tries again";
  {
    auto lease = TunnelLease::Acquire(*host, dir_);
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    state_.journal = [&](const clientnet::RouteState& s, clientnet::HostStep step) { return (*lease)->Record(s, step); };
    ASSERT_TRUE(host->ApplyVPNRoutes(state_).has_value());
    // `fail` is set only after connect, so only the restore's write fails. The routes are undone
    // and dnsLocked stays true.
    fail = true;
    host->RestoreRoutes(&state_);
    EXPECT_TRUE(state_.dnsLocked);
    EXPECT_EQ((*lease)->Keep(state_), kept);
  }
  auto left = DecodeJournal(ReadFile(Journal()));
  ASSERT_TRUE(left.has_value()) << left.error().text();
  EXPECT_TRUE(left->state.dnsLocked);
  // The kept journal holds the DNS step alone. The routes already undone are not recorded again.
  EXPECT_FALSE(left->state.addedServerRt || left->state.addedSplitDef || left->state.addedV6Block);

  // The replay while the write still fails reports the kept line, undoes nothing and runs no
  // command.
  runner.Clear();
  auto again = ReplayJournal(*host, dir_);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->kept, kept);
  EXPECT_THAT((*again)->undone, IsEmpty());
  EXPECT_THAT(runner.CommandTexts(), IsEmpty());  // the routes are not deleted twice
  // A connect is refused with the same line for as long as the journal is kept.
  auto refused = TunnelLease::Acquire(*host, dir_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kept);
  ASSERT_TRUE(fs::exists(Journal()));

  // Once writes succeed again, the next replay puts the bytes back and removes the journal.
  fail = false;
  auto last = ReplayJournal(*host, dir_);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->kept, "");
  EXPECT_THAT((*last)->undone, ElementsAre("put the DNS settings back"));
  EXPECT_EQ(ReadFile(resolv), kOriginal);
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_F(JournalTest, OneTunnelAtATime) {
  clientnet::ScriptedRunner runner;
  // No interfaces are needed here, because nothing is applied.
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  auto first = TunnelLease::Acquire(*host, dir_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // Acquire creates the journal file even before any step is recorded.
  EXPECT_TRUE(fs::exists(Journal()));

  // The lock is per open file: a second holder in this process is refused
  // like one in another process.
  auto second = TunnelLease::Acquire(*host, dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "another tavro-client connection is active (pid " + std::to_string(getpid()) + ")");
  // `down` refuses while a holder is alive, runs nothing and gives the reason in why_not.
  const DownResult down = ReplayForDown(*host, dir_);
  EXPECT_THAT(down.undone, IsEmpty());
  EXPECT_THAT(down.why_not, HasSubstr("another tavro-client connection is active"));
  EXPECT_THAT(runner.CommandTexts(), IsEmpty());  // nothing replayed under a live tunnel

  // Releasing a lease that recorded nothing removes its journal.
  first->reset();
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_TRUE(TunnelLease::Acquire(*host, dir_).has_value());
  EXPECT_FALSE(fs::exists(Journal()));
  // With no journal, `down` has nothing to undo and no reason to give.
  const DownResult nothing = ReplayForDown(*host, dir_);
  EXPECT_THAT(nothing.undone, IsEmpty());
  EXPECT_EQ(nothing.why_not, "");
}

// DeadPid is the pid of a process that has ended and been reaped.
pid_t DeadPid() {
  // The child is reaped before its pid is returned, so what remains is the pid of an ended
  // process, not of a zombie.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// Racing connects: the refused ones name the process that holds the lock,
// never the one whose journal the winner is replaying (dead, here), nor 0.
TEST_F(JournalTest, RefusalNamesTheLiveHolderUnderARace) {
  clientnet::ScriptedRunner runner;
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  constexpr int kRounds = 8;
  constexpr int kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::ofstream(Journal(), std::ios::binary) << EncodeJournal(DeadPid(), clientnet::RouteState{});
    // `go` starts all racers at once, `report` carries each racer's answer line, and `release`
    // holds the winner's lease until every racer has answered.
    int go[2], report[2], release[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Each child closes its write ends, so the parent closing its own gives every child EOF on
        // go (the start) and on release.
        close(go[1]);
        close(release[1]);
        char c;
        (void)!read(go[0], &c, 1);  // all start together
        auto lease = TunnelLease::Acquire(*host, dir_);
        std::string line;
        if (lease) {
          line = "won " + std::to_string(getpid()) + "\n";
        } else {
          const std::string text = lease.error().text();
          // The pid is cut out from between "(pid " and ")". A text without it is reported whole,
          // so a failed assertion shows the unexpected message.
          const size_t at = text.find("(pid ");
          line = "lost " + (at == std::string::npos ? text : text.substr(at + 5, text.find(')', at) - at - 5)) + "\n";
        }
        (void)!write(report[1], line.data(), line.size());
        (void)!read(release[0], &c, 1);  // the winner holds on until all have answered
        _exit(0);
      }
      racers.push_back(child);
    }
    close(go[0]);
    close(release[0]);
    // The parent closes its report write end, so that read returns 0 if the children exit before
    // all lines arrive, instead of blocking forever.
    close(report[1]);
    close(go[1]);
    std::string answers;
    char buf[256];
    // Reading continues until kRacers newline-terminated lines have arrived, since one read may
    // return part of a line or several lines at once.
    for (int lines = 0; lines < kRacers;) {
      const ssize_t n = read(report[0], buf, sizeof buf);
      if (n <= 0) break;
      answers.append(buf, static_cast<size_t>(n));
      lines = static_cast<int>(std::count(answers.begin(), answers.end(), '\n'));
    }
    close(release[1]);
    close(report[0]);
    for (pid_t racer : racers) waitpid(racer, nullptr, 0);

    std::istringstream in(answers);
    std::string word, pid, winner;
    std::vector<std::string> named;
    while (in >> word >> pid) (word == "won" ? winner : named.emplace_back()) = pid;
    ASSERT_NE(winner, "") << answers;
    EXPECT_THAT(named, testing::Each(winner)) << answers;
    // Exactly one racer won; the other kRacers - 1 lost and named it.
    EXPECT_EQ(named.size(), static_cast<size_t>(kRacers - 1)) << answers;
  }
}

// A holder that has died but whose lock the system has not let go of yet
// (here another process still has the lock's file open for a moment):
// `down` waits for the lock instead of giving up.
TEST_F(JournalTest, DownWaitsForTheLockOfAHolderThatIsGone) {
  // ReplayForDown replays only as root, so without that this test has nothing to check.
  if (!IsAdministrator()) GTEST_SKIP() << "down replays only as root";
  clientnet::ScriptedRunner runner;
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  clientnet::RouteState left = state_;
  left.addedServerRt = true;
  // The planted journal records a server route, so a replay that goes ahead yields exactly one
  // undo line.
  std::ofstream(Journal(), std::ios::binary) << EncodeJournal(DeadPid(), left);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The holder takes the tunnel lock directly, without a lease.
    auto lock = TryLockTunnel(dir_);
    if (!lock) _exit(1);
    // The child inherits the open lock file and keeps the lock alive for
    // 300 ms after its parent, the holder, has died.
    if (fork() == 0) {
      usleep(300'000);
      _exit(0);
    }
    (void)!write(ready[1], "x", 1);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  waitpid(holder, nullptr, 0);
  // The lock still names the holder, although the holder is no longer alive.
  ASSERT_EQ(LockHolderPid(dir_), holder);
  EXPECT_FALSE(ProcessAlive(holder));

  // `down` must wait until the grandchild lets the lock go, then replay, instead of refusing
  // because of a holder that is gone.
  const DownResult down = ReplayForDown(*host, dir_);
  EXPECT_EQ(down.why_not, "");
  EXPECT_THAT(down.undone, ElementsAre("removed the host route to 203.0.113.7"));
  EXPECT_FALSE(fs::exists(Journal()));
}

TEST_F(JournalTest, UnreadableJournalIsKeptAsideAndReported) {
  clientnet::ScriptedRunner runner;
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  // This text is not JSON, so the journal cannot be decoded.
  std::ofstream(Journal(), std::ios::binary) << "{not json";
  auto lease = TunnelLease::Acquire(*host, dir_);
  ASSERT_FALSE(lease.has_value());
  EXPECT_THAT(lease.error().text(), HasSubstr("restore journal"));
  // The unreadable journal is moved aside byte for byte, so the next Acquire no longer finds it
  // and succeeds.
  EXPECT_EQ(ReadFile(dir_ / "journal.json.broken"), "{not json");
  EXPECT_TRUE(TunnelLease::Acquire(*host, dir_).has_value());
}

TEST_F(JournalTest, StateFolderWritableByOthersIsRefused) {
  clientnet::ScriptedRunner runner;
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  // Others' write bit is added to the folder's 0755 mode, which is enough for Acquire to refuse
  // the folder.
  fs::permissions(dir_, fs::perms::others_write, fs::perm_options::add);
  auto lease = TunnelLease::Acquire(*host, dir_);
  ASSERT_FALSE(lease.has_value());
  EXPECT_THAT(lease.error().text(), HasSubstr("may be written by others than root"));
}

// A journal is acted on only when only root could have written it and it
// records nothing but what connect does. Each crafted case is refused by
// `down` with one line naming what is wrong, and nothing on the host is
// touched: no command runs and the resolver file stays as it is.
TEST_F(JournalTest, CraftedJournalsAreRefusedWithNothingChanged) {
  // The cases chown files to uid 65534 and run the replay as root, so they need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root (down replays only as root; files are handed to nobody)";
  const fs::path resolv = dir_ / "resolv.conf";
  // The resolver file holds the lock's marker, so a replay that went ahead would rewrite it. Every
  // refused case must leave these exact bytes.
  constexpr char kLocked[] = "# written by tavro-client while the tunnel is up\nnameserver 10.7.3.1\n";
  state_.addedServerRt = true;
  state_.addedSplitDef = true;
  state_.dnsLocked = true;
  state_.resolvConfSaved = "nameserver 192.168.77.1\n";
  // The good journal records the server route, the split routes and the DNS lock. The first case
  // shows that it is undone in full.
  const std::string good = EncodeJournal(4242, state_);
  // The Windows-backend cases see only these interfaces, so "Wi-Fi" names an interface this host
  // has not.
  const std::vector<clientnet::NetInterface> ifaces = {{"lo", true, {"127.0.0.1"}}, {"Ethernet 2", false, {"192.168.1.50"}}};

  struct Case {
    const char* name;
    std::string journal;  // the journal's text
    // Plants the case in `state` (a folder beside dir_'s journal); the
    // journal is written to state/journal.json before.
    std::function<void(const fs::path& state)> plant;
    std::string refusal;  // what down's line must say
    bool netsh = false;   // through the Windows backend (its DNS backups)
  };
  const auto none = [](const fs::path&) {};
  const auto chmod_to = [](mode_t mode) { return [mode](const fs::path& p) { ASSERT_EQ(chmod(p.c_str(), mode), 0); }; };
  // This is the good journal's empty backup list as EncodeJournal writes it. The backup cases
  // replace it with a crafted list.
  const std::string backups_of = R"("dns_backups": [])";
  const Case cases[] = {
      {"the good journal", good, none, "", false},
      {"unknown field", Replace(good, R"("pid")", R"("nft_table": "inet filter", "pid")"), none,
       "field nft_table: not a field of a journal"},
      {"unknown field in a DNS backup",
       Replace(good, backups_of, R"("dns_backups": [{"name": "Ethernet 2", "servers": [], "dhcp": true, "x": 1}])"),
       none, "field dns_backups[0].x: not a field of a journal", true},
      {"foreign interface for the routes into the tunnel",
       Replace(good, R"("tun_name": "Tavro")", R"("tun_name": "lo")"), none,
       R"(field tun_name: "lo" is not the tunnel adapter "Tavro")"},
      {"foreign link for systemd-resolved",
       Replace(good, R"("dns_resolved_link": "")", R"("dns_resolved_link": "lo")"), none, "field dns_resolved_link"},
      {"DNS settings of an interface the host has not",
       Replace(good, backups_of, R"("dns_backups": [{"name": "Wi-Fi", "servers": ["6.6.6.6"], "dhcp": false}])"), none,
       R"(field dns_backups[0].name: no interface "Wi-Fi" on this host)", true},
      {"DNS settings to a text that is no address",
       Replace(good, backups_of,
               R"("dns_backups": [{"name": "Ethernet 2", "servers": ["6.6.6.6 validate=yes"], "dhcp": false}])"),
       none, "field dns_backups[0].servers", true},
      {"IPv6 DNS settings to a text that is no canonical address",
       Replace(good, backups_of,
               R"("dns_backups": [{"name": "Ethernet 2", "servers": [], "dhcp": true, "servers6": ["2001:DB8::53"]}])"),
       none, R"(field dns_backups[0].servers6: "2001:DB8::53" is not an IPv6 address)", true},
      {"IPv6 DNS settings with an argument in the zone",
       Replace(good, backups_of,
               R"("dns_backups": [{"name": "Ethernet 2", "servers6": ["fe80::1%1 validate=yes"], "dhcp6": false}])"),
       none, "field dns_backups[0].servers6", true},
      {"IPv4 among the IPv6 DNS settings",
       Replace(good, backups_of, R"("dns_backups": [{"name": "Ethernet 2", "servers6": ["8.8.8.8"], "dhcp6": false}])"),
       none, "field dns_backups[0].servers6", true},
      {"a route to a prefix", Replace(good, R"("server_ip": "203.0.113.7")", R"("server_ip": "0.0.0.0/0")"), none,
       R"(field server_ip: "0.0.0.0/0" is not an IPv4 address)"},
      {"a host route to no server", Replace(good, R"("server_ip": "203.0.113.7")", R"("server_ip": "0.0.0.0")"), none,
       "field server_ip"},
      {"a server route through no gateway", Replace(good, R"("gateway": "192.168.1.1")", R"("gateway": "")"), none,
       "field gateway: missing beside a server route"},
      {"a journal of another version", Replace(good, R"("version": 1)", R"("version": 2)"), none, "field version"},
      {"a folder others may write", good, chmod_to(0777), "may be written by others than root"},
      {"a folder group may write", good, chmod_to(0775), "may be written by others than root"},
      {"a folder whose parent others may write",
       good,
       [&](const fs::path& state) { ASSERT_EQ(chmod(state.parent_path().c_str(), 0777), 0); },
       "may be written by others than root"},
      {"a symlinked folder", good,
       [&](const fs::path& state) {
         // The state folder is moved away and a symbolic link to it is put in its place, so the
         // path still leads to a valid journal.
         fs::rename(state, dir_ / "real");
         fs::create_directory_symlink(dir_ / "real", state);
       },
       "is a symbolic link"},
      {"a symlinked journal", good,
       [&](const fs::path& state) {
         // The journal itself becomes a symbolic link to an identical file elsewhere.
         fs::rename(state / kJournalFileName, dir_ / "elsewhere.json");
         fs::create_symlink(dir_ / "elsewhere.json", state / kJournalFileName);
       },
       "is a symbolic link"},
      {"a journal owned by another user", good,
       [](const fs::path& state) { ASSERT_EQ(chown((state / kJournalFileName).c_str(), 65534, 65534), 0); },
       "is owned by uid 65534, not by root"},
      {"a journal others may write", good,
       [](const fs::path& state) { ASSERT_EQ(chmod((state / kJournalFileName).c_str(), 0666), 0); },
       "may be written by others than root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh parent and state folder, both at 0755, before its plant
    // changes one thing.
    const fs::path parent = dir_ / "p";
    const fs::path state = parent / "state";
    std::error_code ec;
    fs::remove_all(parent, ec);
    fs::remove_all(dir_ / "real", ec);
    fs::create_directories(state);
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(chmod(state.c_str(), 0755), 0);
    // The journal is written before plant runs, so plants that move it or change its mode and
    // owner act on a real file.
    ASSERT_TRUE(WriteFileDurably(state / kJournalFileName, c.journal));
    c.plant(state);
    std::ofstream(resolv, std::ios::binary) << kLocked;

    clientnet::ScriptedRunner runner;
    clientnet::LinuxHostOptions options;
    options.runner = &runner;
    options.resolv_conf = resolv.string();
    options.has_resolvectl = [] { return false; };
    // Cases about DNS backups run through the Windows backend, which the backups belong to. The
    // others run through the Linux backend over the test's own resolver file.
    std::unique_ptr<clientnet::HostNetwork> host = c.netsh ? clientnet::NewNetshHostNetwork(runner, [&] {
      return Result<std::vector<clientnet::NetInterface>>(ifaces);
    })
                                                : clientnet::NewLinuxHostNetwork(options);
    const DownResult down = ReplayForDown(*host, state);
    // The good journal is undone newest step first, and the resolver file gets back the bytes the
    // journal saved.
    if (c.refusal.empty()) {
      EXPECT_EQ(down.why_not, "");
      EXPECT_THAT(down.undone, ElementsAre("put the DNS settings back",
                                           "removed the routes 0.0.0.0/1 and 128.0.0.0/1 into Tavro",
                                           "removed the host route to 203.0.113.7"));
      EXPECT_EQ(ReadFile(resolv), "nameserver 192.168.77.1\n");
      continue;
    }
    EXPECT_THAT(down.why_not, HasSubstr(c.refusal));
    // A refusal is a single line with a fixed prefix. No command runs and the resolver file is
    // untouched.
    EXPECT_THAT(down.why_not, ::testing::StartsWith("down: not undoing anything: restore journal"));
    EXPECT_EQ(down.why_not.find('\n'), std::string::npos);
    EXPECT_THAT(down.undone, IsEmpty());
    EXPECT_THAT(runner.CommandTexts(), IsEmpty());
    EXPECT_EQ(ReadFile(resolv), kLocked);
    // The lock's file is never made in a folder that is refused.
    if (c.journal == good && down.why_not.find(kJournalFileName) == std::string::npos) {
      EXPECT_FALSE(fs::exists(state / "tunnel.lock"));
    }
  }
}

// `up` runs the same checks before it takes the lock or replays anything.
TEST_F(JournalTest, UpRefusesAFolderOthersCouldHaveWritten) {
  clientnet::ScriptedRunner runner;
  auto host = clientnet::NewNetshHostNetwork(runner, [] { return Result<std::vector<clientnet::NetInterface>>(); });
  fs::create_directory(dir_ / "real");
  // The state folder is reached through a symbolic link to a real folder.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto lease = TunnelLease::Acquire(*host, dir_ / "link");
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().text(), "restore journal: " + (dir_ / "link").string() + " is a symbolic link");
  // The lock file is not made even in the folder the link points to, since the checks run before
  // the lock is taken.
  EXPECT_FALSE(fs::exists(dir_ / "real" / "tunnel.lock"));
}

// down names only the steps whose undo changed something: a route that
// went with the adapter when the process died is not "removed".
TEST_F(JournalTest, DownNamesOnlyWhatItChanged) {
  const fs::path resolv = dir_ / "resolv.conf";
  clientnet::ScriptedRunner runner;
  // The adapter has gone with the dead process, so deleting the split routes fails. One IPv6
  // deletion also finds nothing to remove.
  runner.On("ip -4 route del 0.0.0.0/1 dev Tavro", {"Error: Cannot find device \"Tavro\"\n", clientnet::ExitStatus(2)});
  runner.On("ip -4 route del 128.0.0.0/1 dev Tavro", {"Error: Cannot find device \"Tavro\"\n", clientnet::ExitStatus(2)});
  runner.On("ip -6 route del unreachable ::/1", {"RTNETLINK answers: No such process\n", clientnet::ExitStatus(2)});
  clientnet::LinuxHostOptions options;
  options.runner = &runner;
  options.resolv_conf = resolv.string();
  options.has_resolvectl = [] { return false; };
  auto host = clientnet::NewLinuxHostNetwork(options);
  state_.addedServerRt = true;
  state_.addedSplitDef = true;
  state_.addedV6Block = true;
  // The journal is written directly, without a lease, as a dead process would have left it.
  ASSERT_TRUE(WriteFileDurably(Journal(), EncodeJournal(4242, state_)));
  auto replay = ReplayJournal(*host, dir_);
  ASSERT_TRUE(replay.has_value() && replay->has_value()) << (replay ? "" : replay.error().text());
  // The split routes are not named, since both of their deletions failed. The IPv6 block is still
  // named because only part of its undo failed.
  EXPECT_THAT((*replay)->undone, ElementsAre("removed the IPv6 block", "removed the host route to 203.0.113.7"));
  // The failures did not stop the replay from trying every remaining undo.
  EXPECT_EQ(runner.CommandTexts().size(), 6u);  // every undo was still tried
}

}  // namespace
}  // namespace tavro::hoststate
