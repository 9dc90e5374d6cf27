// The Linux TUN device for real, inside a network namespace the test makes:
// a ping from inside the namespace is read from the device and answered
// through it; Close wakes a waiting Read; failures leave no device behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clientnet/host_network.h"
#include "clientnet/testing/netns.h"
#include "clienttun/device.h"

namespace tavro::clienttun {
namespace {

using clientnet::testing::FaultRunner;
using clientnet::testing::Netns;
using Packet = std::vector<uint8_t>;

// Internet checksum: sums big-endian 16-bit words, folds the carries back into the low 16 bits and
// returns the complement. The caller must zero the checksum field first, because the field is
// summed too. Example: the words 0x4500 and 0x001C sum to 0x451C, which complements to 0xBAE3.
uint16_t Checksum(std::span<const uint8_t> data) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  // An odd final byte counts as the high byte of a word whose low byte is zero, so a trailing 0xAB
  // adds 0xAB00.
  if (data.size() % 2) sum += static_cast<uint32_t>(data.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The 20-byte minimum is what lets callers read the protocol at byte 9 and Dst read bytes 16 to 19
// without going out of range; the version is the top nibble of byte 0.
bool IsIPv4(std::span<const uint8_t> p) { return p.size() >= 20 && (p[0] >> 4) == 4; }
// Formats the IPv4 destination address from bytes 16 to 19; callers check IsIPv4 first or hold at
// least 20 bytes.
std::string Dst(std::span<const uint8_t> p) { return fmt::format("{}.{}.{}.{}", p[16], p[17], p[18], p[19]); }

// EchoReply turns an ICMP echo request into its reply.
Packet EchoReply(Packet p) {
  // Header length is the low nibble times 4: 0x45 gives 20 bytes, so the ICMP message starts at
  // p[20]. Assumes p holds a whole IPv4 ICMP echo request.
  const size_t ihl = (p[0] & 0x0F) * 4u;
  // Swapping the source (bytes 12 to 15) and destination (16 to 19) addresses sends the reply back
  // to the pinger.
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  // The header checksum is zeroed before it is recomputed over the header alone.
  p[10] = p[11] = 0;
  const uint16_t ip_sum = Checksum(std::span(p).first(ihl));
  p[10] = static_cast<uint8_t>(ip_sum >> 8), p[11] = static_cast<uint8_t>(ip_sum);
  // Identifier, sequence and data stay as they were, so ping matches the reply to its request.
  p[ihl] = 0;  // echo reply
  // The ICMP checksum covers the header and all of the data, so it is zeroed and then recomputed
  // over everything from ihl onwards.
  p[ihl + 2] = p[ihl + 3] = 0;
  const uint16_t icmp_sum = Checksum(std::span(p).subspan(ihl));
  p[ihl + 2] = static_cast<uint8_t>(icmp_sum >> 8), p[ihl + 3] = static_cast<uint8_t>(icmp_sum);
  return p;
}

// Watchdog closes the device if a test has not finished in time, so a
// missing packet fails the test instead of hanging it.
class Watchdog {
 public:
  // thread_ is declared after mu_, cv_ and done_, so they are built before the thread body touches
  // them.
  explicit Watchdog(Device& dev) : thread_([this, &dev] {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns false only when 20 seconds pass with done_ still false;
    // Close then makes a blocked Read fail with kDeviceClosed.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) (void)dev.Close();
  }) {}
  // done_ is set under the lock so the waiting predicate cannot miss it; the join means the thread
  // never outlives the device reference it holds.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Each test gets a fresh network namespace, so device names and routes never clash with the host;
// tests skip when namespaces or /dev/net/tun are unavailable.
class LinuxDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = clientnet::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto ns = Netns::Create("d");
    ASSERT_TRUE(ns.has_value()) << ns.error().text();
    ns_ = std::move(*ns);
    // No IPv6 chatter (router solicitations) on the device: only the test's packets.
    ASSERT_TRUE(ns_->RunIn([] {
                     (void)clientnet::DefaultRunner().Run(
                         "sysctl", std::vector<std::string>{"-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                                                            "net.ipv6.conf.default.disable_ipv6=1"});
                   })
                    .has_value());
  }

  // OpenDevice creates the device in the calling thread's namespace, so it runs inside RunIn. The
  // result starts as a "not run" failure, so a RunIn that never calls back still yields an error.
  Result<std::unique_ptr<Device>> Open(std::string_view name, std::string_view address, OpenOptions options = {}) {
    Result<std::unique_ptr<Device>> dev = FailMsg("not run");
    EXPECT_TRUE(ns_->RunIn([&] { dev = OpenDevice(name, address, options); }).has_value());
    return dev;
  }

  // `ip link show` fails for a link that does not exist; used to check that Close and failed opens
  // left nothing behind.
  bool LinkExists(const std::string& name) { return ns_->Ip({"link", "show", "dev", name}).has_value(); }

  // SendUDP sends one datagram from inside the namespace.
  void SendUDP(const char* dest, size_t payload_len) {
    ASSERT_TRUE(ns_->RunIn([&] {
                     const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                     ASSERT_GE(fd, 0);
                     sockaddr_in to{};
                     to.sin_family = AF_INET;
                     to.sin_port = htons(5000);
                     inet_pton(AF_INET, dest, &to.sin_addr);
                     const std::string payload(payload_len, 'x');
                     const auto* addr = reinterpret_cast<sockaddr*>(&to);
                     EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, addr, sizeof to),
                               static_cast<ssize_t>(payload.size()));
                     close(fd);
                   })
                    .has_value());
  }

  std::unique_ptr<Netns> ns_;
};

TEST_F(LinuxDeviceTest, OpenGivesAddressMTUAndLinkUpAndCloseRemovesIt) {
  // Removal is checked right after Close; then an empty name must fall back to kDefaultName
  // through DefaultDeviceOpener, with a /32 address.
  auto dev = Open("tvhn-tun", "10.9.0.2/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  EXPECT_EQ((*dev)->Name(), "tvhn-tun");
  const std::string addr = ns_->IpOutput({"-4", "addr", "show", "dev", "tvhn-tun"}).value_or("");
  EXPECT_NE(addr.find("inet 10.9.0.2/24"), std::string::npos) << addr;
  const std::string link = ns_->IpOutput({"link", "show", "dev", "tvhn-tun"}).value_or("");
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_TRUE((*dev)->Close().has_value());
  EXPECT_FALSE(LinkExists("tvhn-tun"));

  Result<std::unique_ptr<Device>> unnamed = FailMsg("not run");
  ASSERT_TRUE(ns_->RunIn([&] { unnamed = DefaultDeviceOpener()("", "10.9.0.2/32"); }).has_value());
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().text();
  EXPECT_EQ((*unnamed)->Name(), "Tavro");
  EXPECT_NE(ns_->IpOutput({"-4", "addr", "show", "dev", "Tavro"}).value_or("").find("inet 10.9.0.2/32"),
            std::string::npos);
}

// ping blocks until it gets a reply, so it runs on its own thread while this thread plays the
// remote host. JoinOnExit joins that thread when an ASSERT returns early, since destroying a
// joinable std::thread terminates the program.
TEST_F(LinuxDeviceTest, PingIsReadFromTheDeviceAndAnsweredThroughIt) {
  auto dev = Open("tvhn-tun", "10.9.0.2/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  Device& tun = **dev;
  Watchdog watchdog(tun);
  clientnet::RunOutput ping;
  std::thread pinger;
  struct JoinOnExit {
    std::thread& t;
    ~JoinOnExit() {
      if (t.joinable()) t.join();
    }
  } join_pinger{pinger};
  pinger = std::thread([&] {
    (void)ns_->RunIn([&] {
      ping = clientnet::DefaultRunner().RunWithOutput("ping", std::vector<std::string>{"-n", "-c", "1", "-W", "10",
                                                                                       "10.9.0.7"});
    });
  });
  // Anything else the stack sends on a new link is passed over.
  Packet buf;
  // Gives up after 20 reads; each read is bounded by the watchdog, and a missing ICMP packet fails
  // the assertions below.
  for (int i = 0; i < 20; ++i) {
    buf.assign(2048, 0);
    auto n = tun.Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    buf.resize(*n);
    if (IsIPv4(buf) && buf[9] == 1) break;
  }
  ASSERT_TRUE(IsIPv4(buf));
  EXPECT_EQ(buf[9], 1);  // ICMP
  EXPECT_EQ(Dst(buf), "10.9.0.7");
  EXPECT_EQ(buf[(buf[0] & 0x0F) * 4u], 8);  // echo request
  const Packet reply = EchoReply(buf);
  // Write reports the full length even for a dropped packet, so the ping output is the real check
  // that the reply arrived.
  EXPECT_EQ(tun.Write(reply).value_or(0), reply.size());
  pinger.join();
  EXPECT_TRUE(ping.ok()) << ping.err.text() << "\n" << ping.output;
  EXPECT_NE(ping.output.find("1 received"), std::string::npos) << ping.output;
}

// The first datagram is 128 bytes (20 IP + 8 UDP + 100 payload), and a 20-byte buffer keeps only
// its IP header, which is still enough for Dst. The second read gets the whole 38-byte packet.
TEST_F(LinuxDeviceTest, ShortBufferCutsThePacketAndPendingSeesIt) {
  auto dev = Open("tvhn-tun", "10.9.0.2/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  Device& tun = **dev;
  Watchdog watchdog(tun);
  // Before any traffic nothing is queued; SetUp disabled IPv6 so that router solicitations do not
  // show up here.
  EXPECT_FALSE(tun.Pending());
  SendUDP("10.9.0.7", 100);
  SendUDP("10.9.0.8", 10);
  // The kernel queues the datagram synchronously, but allow it a moment.
  for (int i = 0; i < 200 && !tun.Pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Pending must see a queued packet without taking it: the read that follows still returns the
  // first datagram.
  EXPECT_TRUE(tun.Pending());
  Packet small(20);
  auto n = tun.Read(small);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(Dst(small), "10.9.0.7");
  Packet big(2048);
  n = tun.Read(big);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 20u + 8u + 10u);
  EXPECT_EQ(Dst(big), "10.9.0.8");
  // Both datagrams have been taken, and neither the device's batch nor the descriptor holds more.
  EXPECT_FALSE(tun.Pending());
}

TEST_F(LinuxDeviceTest, CloseWakesAWaitingReadAndLaterCallsFail) {
  auto dev = Open("tvhn-tun", "10.9.0.2/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  Device& tun = **dev;
  std::atomic<bool> reading{false};
  Error read_err;
  std::thread reader([&] {
    Packet buf(2048);
    // The flag and the sleep only make it likely that Read is already blocked in poll; a Close
    // that comes earlier still makes Read fail, because the gate is shut.
    reading = true;
    auto n = tun.Read(buf);
    if (!n) read_err = n.error();
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block; correctness does not depend on it
  EXPECT_TRUE(tun.Close().has_value());
  reader.join();
  EXPECT_TRUE(read_err.Is(kDeviceClosed)) << read_err.text();
  Packet buf(64);
  EXPECT_TRUE(tun.Read(buf).error().Is(kDeviceClosed));
  EXPECT_TRUE(tun.Write(buf).error().Is(kDeviceClosed));
  EXPECT_FALSE(tun.Pending());
  // The second Close finds the gate already shut and returns success without closing anything.
  EXPECT_TRUE(tun.Close().has_value());
  EXPECT_FALSE(LinkExists("tvhn-tun"));
}

TEST_F(LinuxDeviceTest, ReadWriteAndCloseFromThreeThreads) {
  auto dev = Open("tvhn-tun", "10.9.0.2/24");
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  Device& tun = **dev;
  // A datagram to a neighbour that does not exist: the kernel drops what
  // the writer hands it, and the reader sees only what the test sent.
  Packet probe(28, 0);
  // Byte 3 is the total length, 28 bytes (headers with no payload); byte 8 is TTL 64 and byte 9 is
  // protocol 17, UDP.
  probe[0] = 0x45, probe[3] = 28, probe[8] = 64, probe[9] = 17;
  const uint8_t src[] = {10, 9, 0, 99}, dst[] = {10, 9, 0, 2};
  std::copy(src, src + 4, probe.begin() + 12);
  std::copy(dst, dst + 4, probe.begin() + 16);
  std::atomic<int> reads{0}, writes{0};
  std::atomic<bool> writer_done{false};
  std::thread reader([&] {
    Packet buf(2048);
    for (int i = 0; i < 1000; ++i) {
      if (!tun.Read(buf)) return;
      ++reads;
    }
  });
  std::thread writer([&] {
    // The writer stops at its first failed Write, which after Close is kDeviceClosed, or after
    // 100000 writes.
    for (int i = 0; i < 100000 && tun.Write(probe).has_value(); ++i) ++writes;
    writer_done = true;
  });
  for (int i = 0; i < 5; ++i) SendUDP("10.9.0.7", 10);
  while (writes < 100 && !writer_done) std::this_thread::yield();
  EXPECT_TRUE(tun.Close().has_value());
  reader.join();
  writer.join();
  // Only the five datagrams sent through SendUDP can reach the reader, and its loop ends at the
  // first failed Read after Close.
  EXPECT_LE(reads.load(), 5);
}

// The device and the Linux host backend together: once the routes are in,
// traffic to any address goes into the device, except traffic to the server,
// which keeps the old gateway; afterwards the host is as it was.
TEST_F(LinuxDeviceTest, RoutesSendTrafficIntoTheDeviceUntilRestored) {
  auto peer = Netns::Create("dp");
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  ASSERT_TRUE(ns_->Ip({"link", "add", "tvhn-v0", "type", "veth", "peer", "name", "tvhn-v1", "netns", (*peer)->name()}));
  ASSERT_TRUE(ns_->Ip({"addr", "add", "192.168.77.2/24", "dev", "tvhn-v0"}));
  ASSERT_TRUE(ns_->Ip({"link", "set", "tvhn-v0", "up"}));
  ASSERT_TRUE((*peer)->Ip({"addr", "add", "192.168.77.1/24", "dev", "tvhn-v1"}));
  ASSERT_TRUE((*peer)->Ip({"link", "set", "tvhn-v1", "up"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "192.168.77.1"}));
  // A resolver file named after the pid is handed to the host backend, so its DNS changes land
  // here rather than in the system file; the end of the test checks its restored text.
  const auto resolv = std::filesystem::temp_directory_path() / ("tvhn-resolv-" + std::to_string(getpid()));
  std::ofstream(resolv) << "nameserver 192.168.77.1\n";
  // A snapshot of every IPv4 route table, compared after RestoreRoutes to prove the host is as it
  // was.
  const std::string before = ns_->IpOutput({"-4", "route", "show", "table", "all"}).value_or("?");

  std::unique_ptr<Device> dev;
  auto host = clientnet::NewLinuxHostNetwork({nullptr, resolv.string(), [] { return false; }, {}});
  clientnet::RouteState state;
  // Gateway capture, OpenDevice and ApplyVPNRoutes all act on the calling thread's namespace, so
  // all of them run inside RunIn.
  ASSERT_TRUE(ns_->RunIn([&] {
                     auto gw = host->CaptureDefaultGateway();
                     ASSERT_TRUE(gw.has_value()) << gw.error().text();
                     auto opened = OpenDevice("tvhn-tun", "10.9.0.2/24");
                     ASSERT_TRUE(opened.has_value()) << opened.error().text();
                     dev = std::move(*opened);
                     state.ServerIP = "198.51.100.10";
                     state.Gateway = gw->gateway;
                     state.GatewayIF = gw->iface;
                     state.TunName = dev->Name();
                     state.TunGateway = "10.9.0.1";
                     state.DNS = {"10.9.0.1"};
                     auto applied = host->ApplyVPNRoutes(state);
                     EXPECT_TRUE(applied.has_value()) << applied.error().text();
                   })
                  .has_value());
  ASSERT_NE(dev, nullptr);
  Watchdog watchdog(*dev);
  SendUDP("8.8.8.8", 10);
  Packet buf(2048);
  auto n = dev->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(Dst(buf), "8.8.8.8");
  // Looked up with the mark the test passes, the server address must still leave through the old
  // gateway on the veth.
  EXPECT_NE(ns_->IpOutput({"-4", "route", "get", "198.51.100.10", "mark", "0x7461"}).value_or("").find("via 192.168.77.1 dev tvhn-v0"),
            std::string::npos);

  // Routes are restored before Close, then the route tables are compared with the snapshot.
  ASSERT_TRUE(ns_->RunIn([&] { host->RestoreRoutes(&state); }).has_value());
  EXPECT_TRUE(dev->Close().has_value());
  EXPECT_EQ(ns_->IpOutput({"-4", "route", "show", "table", "all"}).value_or(""), before);
  std::ifstream in(resolv);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "nameserver 192.168.77.1\n");
  std::filesystem::remove(resolv);
}

TEST_F(LinuxDeviceTest, FailedOpenLeavesNoDevice) {
  // The address has no prefix length, so it is rejected after the device was created, and that
  // device must be gone again.
  auto bad = Open("tvhn-tun", "10.9.0.2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid CIDR address: 10.9.0.2");
  EXPECT_FALSE(LinkExists("tvhn-tun"));

  FaultRunner runner(clientnet::DefaultRunner());
  runner.FailOn("ip -4 address replace", "RTNETLINK answers: Cannot assign requested address\n");
  // The fields are runner, retry_interval and retry_limit; offloads keeps its default. The faulty
  // command is retried every 10 ms until 60 ms have passed, so more than one attempt is recorded.
  auto stuck = Open("tvhn-tun", "10.9.0.2/24",
                    {&runner, std::chrono::milliseconds(10), std::chrono::milliseconds(60)});
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().text(),
            "ip -4 address replace 10.9.0.2/24 dev tvhn-tun: exit status 2 (RTNETLINK answers: Cannot assign "
            "requested address\n)");
  EXPECT_GT(runner.Commands().size(), 1u);
  EXPECT_FALSE(LinkExists("tvhn-tun"));

  // The name is 18 characters, not less than IFNAMSIZ, so CreateTun refuses it before opening
  // /dev/net/tun, and OpenDevice wraps the error with "create TUN".
  auto long_name = Open("tvhn-name-too-long", "10.9.0.2/24");
  ASSERT_FALSE(long_name.has_value());
  EXPECT_NE(long_name.error().text().find("create TUN"), std::string::npos);
}

}  // namespace
}  // namespace tavro::clienttun
