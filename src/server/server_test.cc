/*
 * Tests the server's address pool, the round trip of a credential through its link and TOML forms,
 * and, as root, a full data path through a TUN device. The TUN test forks a child that moves into
 * a network namespace of its own, brings up loopback, starts a non-echo server, dials a session
 * and sends hand-built ICMP echo requests, expecting the namespace's kernel to answer one. Each
 * step of the child that fails exits with its own code, from 10 to 16, which the parent reports.
 */
#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "client/session_internal.h"
#include "clientcfg/bundle.h"
#include "server/server.h"
#include "server/credential.h"
#include "server/pool.h"

namespace tavro::server {
namespace {

// A /30 has the network address .0, the gateway .1 and a single client address .2, so a second key
// cannot get an address until the first is released.
TEST(AddressPoolTest, HandsOutStickyAddressesAndRunsOut) {
  auto pool = AddressPool::Create("10.9.8.0/30");
  ASSERT_TRUE(pool);
  EXPECT_EQ(FormatIPv4(pool->Gateway()), "10.9.8.1");
  crypto::Key a{}, b{};
  a[0] = 1;
  b[0] = 2;
  auto ia = pool->Acquire(a);
  ASSERT_TRUE(ia);
  EXPECT_EQ(pool->Text(*ia), "10.9.8.2/30");
  EXPECT_FALSE(pool->Acquire(b));  // a /30 has one client address
  pool->Release(*ia);
  auto ib = pool->Acquire(b);
  ASSERT_TRUE(ib);
  pool->Release(*ib);
  // Key a, having released its address, must be handed the same value it held before b held and
  // released one.
  EXPECT_EQ(*pool->Acquire(a), *ia);
  // Each string lacks a prefix, has one too long to leave a client address, has a non-numeric or
  // empty prefix, or has an octet above 255, and each must be refused.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/31", "10.0.0.0/x", "300.0.0.0/24", "10.0.0.0/"}) {
    EXPECT_FALSE(AddressPool::Create(bad)) << bad;
  }
}

// The name holds quotes and an ampersand, and the keys hold + and /, so both encodings must carry
// these characters back unchanged.
TEST(CredentialTest, LinkAndTomlReadBackAsTheSameBundle) {
  clientcfg::Bundle b;
  b.Version = 1;
  b.Server = "[2001:db8::1]:8443";
  b.ServerPublicKey = "ab+c/d==";
  b.ClientPrivateKey = "x+y/z==";
  b.Address = "10.77.0.2/24";
  b.DNS = {"1.1.1.1", "8.8.8.8"};
  b.Name = "my \"home\" & co";
  b.TLSInsecure = true;
  auto from_link = clientcfg::ParseURI(CredentialLink(b));
  ASSERT_TRUE(from_link) << from_link.error().text();
  EXPECT_EQ(*from_link, b);

  // The TOML form is compared with ClientPublicKey set and Version 0, so both fields must read
  // back exactly as written.
  b.ClientPublicKey = "pub";
  b.Version = 0;
  auto from_toml = clientcfg::ParseTOML(CredentialTOML(b));
  ASSERT_TRUE(from_toml) << from_toml.error().text();
  EXPECT_EQ(*from_toml, b);
}

// Sums the data as big-endian 16-bit words, pads an odd last byte with a zero low byte, folds the
// carries back in and returns the complement; the words 0x4500 and 0x0020 give ~0x4520 = 0xBADF.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Writes v big-endian: 0x1234 becomes p[0] = 0x12 and p[1] = 0x34.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// EchoRequest builds an ICMP echo request from src to dst (host order).
std::vector<uint8_t> EchoRequest(uint32_t src, uint32_t dst) {
  // 20 bytes of IPv4 header, 8 of ICMP header and 4 of payload make 32, the size the reply is
  // checked against.
  std::vector<uint8_t> p(20 + 8 + 4, 0);
  // Version 4 with a header length of five 32-bit words.
  p[0] = 0x45;
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 1;  // ICMP
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  // The header checksum is computed while its own field is still zero.
  Put16(&p[10], Checksum(p.data(), 20));
  p[20] = 8;  // echo request
  // The ICMP identifier; the sequence number stays zero.
  Put16(&p[24], 0x5353);
  std::memcpy(&p[28], "tvro", 4);
  // The ICMP checksum covers its 8-byte header and the 4-byte payload, and so is computed only
  // after the payload is in place.
  Put16(&p[22], Checksum(&p[20], 12));
  return p;
}

// A new network namespace starts with its loopback down, and the client reaches the server over
// it. If the socket cannot be made, the ioctl fails and false is returned.
bool BringUpLoopback() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// PingThroughTunnel runs in a network namespace of its own: the server's TUN
// device, a session over loopback, and a ping of the server's tunnel
// address, which the namespace's kernel answers through the TUN device.
int PingThroughTunnel() {
  // Unsharing first keeps the TUN device and its addresses inside this process's namespace.
  if (unshare(CLONE_NEWNET) != 0 || !BringUpLoopback()) return 10;
  netutil::CertRequest req;
  req.common_name = "localhost";
  req.hosts = {"localhost", "127.0.0.1"};
  auto cert = netutil::GenerateCertificate(req);
  auto server_key = crypto::GenerateKeyPair();
  auto client_key = crypto::GenerateKeyPair();
  // Discards every log line.
  Logger quiet("tavro-server: ", [](std::string_view) {});
  Options o;
  o.certificate = *cert;
  o.static_key = *server_key;
  o.echo = false;
  o.tun_name = "sesstun0";
  o.pool = "10.213.7.0/24";
  o.logger = &quiet;
  auto srv = Server::Start(o);
  if (!srv) return 11;
  clientcfg::Bundle b;
  b.Server = (*srv)->Address();
  b.ServerPublicKey = base64::Encode(base64::kStd, server_key->Public);
  b.ClientPrivateKey = base64::Encode(base64::kStd, client_key->Private);
  b.Address = "10.213.7.2/24";
  b.TLSInsecure = true;
  auto session = client::dialSession(b, client::DialOptions{});
  if (!session) return 12;
  // The client must get the first client address of the pool.
  if ((*session)->Hello().AssignedIP != "10.213.7.2/24") return 13;
  uint32_t me = *ParseIPv4("10.213.7.2");
  uint32_t gw = *ParseIPv4("10.213.7.1");
  // A packet from an address that is not the client's is dropped.
  if (!(*session)->WriteRecord(orlo::RecordData, EchoRequest(*ParseIPv4("10.213.7.9"), gw))) return 14;
  if (!(*session)->WriteRecord(orlo::RecordData, EchoRequest(me, gw))) return 14;
  auto reply = (*session)->ReadRecord();
  if (!reply || reply->type != orlo::RecordData) return 15;
  const auto& p = reply->payload;
  // The echo reply must keep the request's 32 bytes, protocol 1 and payload, with type 0.
  bool ok = p.size() == 32 && p[9] == 1 && p[20] == 0 /* echo reply */ && std::memcmp(&p[28], "tvro", 4) == 0;
  (void)(*session)->Close();
  (*srv)->Stop();
  return ok ? 0 : 16;
}

TEST(ServerTunTest, PacketsReachTheHostAndComeBack) {
  // Creating a namespace and a TUN device needs root and the TUN control device.
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Only the forked child unshares, so the test process keeps its own network namespace.
  if (pid == 0) _exit(PingThroughTunnel());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A nonzero exit code names the step in PingThroughTunnel that failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace tavro::server
