// The nftables firewall for real, inside network namespaces that the test
// makes: "tvhn-f-<pid>" is the host, with a veth link to "tvhn-g-<pid>"
// standing for the LAN and the world behind it (the LAN's resolver, the
// server and an outside address live there). A capture on the host's end of
// the link tells what left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientnet/lan_prefixes.h"
#include "clientnet/linux.h"
#include "clientnet/resolve.h"
#include "clientnet/session_mark.h"
#include "clientnet/testing/netns.h"
#include "firewall/firewall.h"
#include "firewall/firewall_nft_linux.h"

namespace tavro::firewall {
namespace {

namespace fs = std::filesystem;
using clientnet::testing::Capture;
using clientnet::testing::Frame;
using clientnet::testing::Netns;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kServer[] = "198.51.100.7";
constexpr uint16_t kServerPort = 8443;
constexpr char kOutside[] = "203.0.113.5";
constexpr char kResolver[] = "192.168.78.1";

// Send makes one attempt of `proto` ("tcp", "udp", "icmp") from the calling
// thread's namespace; a TCP attempt tells whether it connected within
// 300 ms. `mark` is the socket mark, 0 for none.
bool Send(const std::string& proto, const std::string& ip, uint16_t port, uint32_t mark = 0) {
  const bool v6 = ip.find(':') != std::string::npos;
  const int type = proto == "tcp" ? SOCK_STREAM : proto == "udp" ? SOCK_DGRAM : SOCK_RAW;
  const int protocol = proto == "icmp" ? (v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}) : 0;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  if (mark != 0) (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(proto == "icmp" ? 0 : port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(proto == "icmp" ? 0 : port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  bool ok = false;
  if (proto == "tcp") {
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t elen = sizeof err;
      ok = poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  } else {
    // An ICMP echo request (the kernel fills in the v6 checksum), or a
    // small datagram.
    unsigned char echo[8] = {static_cast<unsigned char>(v6 ? 128 : 8), 0, 0, 0, 0, 1, 0, 1};
    if (!v6) {
      uint32_t sum = 0;
      for (int i = 0; i < 8; i += 2) sum += (echo[i] << 8) | echo[i + 1];
      sum = (sum & 0xffff) + (sum >> 16);
      echo[2] = static_cast<unsigned char>(~sum >> 8);
      echo[3] = static_cast<unsigned char>(~sum);
    }
    ok = sendto(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&ss), len) == sizeof echo;
  }
  close(fd);
  return ok;
}

std::string Want(bool is4, std::string src, std::string dst, int proto, int port) {
  Frame f;
  f.is4 = is4;
  f.src = std::move(src);
  f.dst = std::move(dst);
  f.proto = proto;
  f.dport = port;
  return f.Text();
}

std::vector<std::string> Texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) out.push_back(f.Text());
  return out;
}

class NftFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = clientnet::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/nft";
    auto host = Netns::Create("f");
    auto lan = Netns::Create("g");
    ASSERT_TRUE(host.has_value()) << host.error().text();
    ASSERT_TRUE(lan.has_value()) << lan.error().text();
    host_ = std::move(*host);
    lan_ = std::move(*lan);
    for (const auto& [ns, args] : std::vector<std::pair<Netns*, std::vector<std::string>>>{
             {host_.get(),
              {"link", "add", "tvhn-f0", "type", "veth", "peer", "name", "tvhn-f1", "netns", lan_->name()}},
             {host_.get(), {"addr", "add", "192.168.78.2/24", "dev", "tvhn-f0"}},
             {host_.get(), {"addr", "add", "fd00:78::2/64", "dev", "tvhn-f0", "nodad"}},
             {host_.get(), {"link", "set", "tvhn-f0", "up"}},
             {lan_.get(), {"addr", "add", "192.168.78.1/24", "dev", "tvhn-f1"}},
             {lan_.get(), {"addr", "add", "fd00:78::1/64", "dev", "tvhn-f1", "nodad"}},
             {lan_.get(), {"addr", "add", std::string(kServer) + "/32", "dev", "lo"}},
             {lan_.get(), {"addr", "add", std::string(kOutside) + "/32", "dev", "lo"}},
             {lan_.get(), {"addr", "add", "2001:db8:5::1/128", "dev", "lo"}},
             {lan_.get(), {"link", "set", "tvhn-f1", "up"}},
             {host_.get(), {"route", "add", "default", "via", "192.168.78.1"}},
             {host_.get(), {"-6", "route", "add", "default", "via", "fd00:78::1"}},
             // The stand-in for the tunnel adapter: what goes in is seen
             // by the capture and goes no further.
             {host_.get(), {"link", "add", "tvhn-tav", "type", "veth", "peer", "name", "tvhn-tav1"}},
             {host_.get(), {"link", "set", "tvhn-tav1", "up"}},
             {host_.get(), {"neigh", "add", "10.9.0.5", "lladdr", "02:00:00:00:00:05", "dev", "tvhn-tav", "nud",
                            "permanent"}},
             {host_.get(), {"addr", "add", "10.9.0.2/24", "dev", "tvhn-tav"}},
             {host_.get(), {"link", "set", "tvhn-tav", "up"}},
         }) {
      auto st = ns->Ip(args);
      ASSERT_TRUE(st.has_value()) << st.error().text();
    }
    // Listeners in the LAN namespace: the kernel answers a SYN without an
    // accept.
    ASSERT_TRUE(lan_->RunIn([&] {
                      for (uint16_t port : {kServerPort, uint16_t{80}, uint16_t{53}}) {
                        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        sockaddr_in6 a{};
                        a.sin6_family = AF_INET6;
                        a.sin6_port = htons(port);
                        const int one = 1;
                        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0) {
                          listeners_.push_back(fd);
                        } else {
                          close(fd);
                        }
                      }
                    }).has_value());
    ASSERT_EQ(listeners_.size(), 3u);
    dir_ = fs::temp_directory_path() / ("tvhn-fw-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    firewall_ = NewNftFirewall(clientnet::DefaultRunner(), dir_);
    before_ = Ruleset();
    // Both ends know each other before the first packet is counted.
    for (const char* peer : {kResolver, "fd00:78::1"}) {
      bool reached = false;
      for (int i = 0; i < 20 && !reached; ++i) reached = In([&] { return Send("tcp", peer, 80); });
      ASSERT_TRUE(reached) << peer;
    }
  }

  void TearDown() override {
    for (int fd : listeners_) close(fd);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string Ruleset() {
    std::string text;
    EXPECT_TRUE(host_->RunIn([&] {
                       const clientnet::RunOutput run =
                           clientnet::DefaultRunner().RunWithOutput("nft", std::vector<std::string>{"list", "ruleset"});
                       EXPECT_TRUE(run.ok()) << run.output;
                       text = run.output;
                     }).has_value());
    return text;
  }

  // In runs fn in the host namespace.
  template <class F>
  auto In(F fn) -> decltype(fn()) {
    decltype(fn()) out{};
    EXPECT_TRUE(host_->RunIn([&] { out = fn(); }).has_value());
    return out;
  }

  FirewallPolicy Policy() {
    FirewallPolicy p;
    p.server_ip = kServer;
    p.server_port = kServerPort;
    p.resolvers = {kResolver};
    return p;
  }

  std::unique_ptr<Netns> host_, lan_;
  std::vector<int> listeners_;
  fs::path dir_;
  std::unique_ptr<Firewall> firewall_;
  std::string before_;
};

// Everything that is not the marked session stays in, both families; the
// adapter is let through once permitted; the lift leaves the ruleset as it
// was.
TEST_F(NftFirewallTest, BlockLetsOutOnlyTheSessionThenLiftRestores) {
  auto capture = Capture::Open(*host_, "tvhn-f0");
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  auto tunnel = Capture::Open(*host_, "tvhn-tav");
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().text();
  EXPECT_EQ(In([&] { return firewall_->Blocking().value_or(true); }), false);
  ASSERT_TRUE(In([&] { return firewall_->Block(Policy()); }).has_value());
  EXPECT_EQ(In([&] { return firewall_->Blocking().value_or(false); }), true);
  EXPECT_FALSE(fs::exists(dir_ / "firewall.nft"));
  (void)(*capture)->Take(0);

  EXPECT_TRUE(In([] { return Send("tcp", kServer, kServerPort, clientnet::kSessionMark); }));
  const std::vector<Frame> session = clientnet::testing::Leaks((*capture)->Take());
  ASSERT_FALSE(session.empty());
  for (const Frame& f : session) EXPECT_EQ(f.Text(), Want(true, "192.168.78.2", kServer, 6, kServerPort));

  struct Attempt {
    std::string proto, ip;
    uint16_t port;
    uint32_t mark;
  };
  const std::vector<Attempt> blocked = {
      {"tcp", kServer, kServerPort, 0},             // the server's port, not our session
      {"tcp", kServer, 80, clientnet::kSessionMark},           // our mark, another port
      {"tcp", kOutside, 80, 0},      {"icmp", kOutside, 0, 0},
      {"udp", kResolver, 53, 0},     {"tcp", kResolver, 53, 0},  // the LAN resolver
      {"icmp", kResolver, 0, 0},     {"tcp", "2001:db8:5::1", 80, 0},
      {"icmp", "fd00:78::1", 0, 0},  {"udp", "fd00:78::1", 53, 0},
  };
  for (const Attempt& a : blocked) {
    EXPECT_FALSE(In([&] { return Send(a.proto, a.ip, a.port, a.mark) && a.proto == "tcp"; }))
        << a.proto << " " << a.ip << ":" << a.port;
  }
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*capture)->Take())), IsEmpty());

  // The adapter: nothing before its permit, everything after.
  (void)In([] { return Send("udp", "10.9.0.5", 9); });
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*tunnel)->Take())), IsEmpty());
  ASSERT_TRUE(In([&] { return firewall_->PermitAdapter("tvhn-tav"); }).has_value());
  (void)In([] { return Send("udp", "10.9.0.5", 9); });
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*tunnel)->Take())), ElementsAre(Want(true, "10.9.0.2", "10.9.0.5", 17, 9)));

  // A second block replaces the first whole (the permit goes with it).
  FirewallPolicy other = Policy();
  other.server_port = 80;
  ASSERT_TRUE(In([&] { return firewall_->Block(other); }).has_value());
  EXPECT_FALSE(In([] { return Send("tcp", kServer, kServerPort, clientnet::kSessionMark); }));
  EXPECT_TRUE(In([] { return Send("tcp", kServer, 80, clientnet::kSessionMark); }));
  (void)In([] { return Send("udp", "10.9.0.5", 9); });
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*tunnel)->Take())), IsEmpty());

  ASSERT_TRUE(In([&] { return firewall_->Lift(); }).has_value());
  EXPECT_EQ(Ruleset(), before_);
  EXPECT_EQ(In([&] { return firewall_->Blocking().value_or(true); }), false);
  EXPECT_TRUE(In([] { return Send("tcp", kOutside, 80); }));
  // Lifting with nothing there is fine.
  EXPECT_TRUE(In([&] { return firewall_->Lift(); }).has_value());
}

// The lookup of the server's name passes a block from our marked sockets
// to the resolvers the block names, and only from them and only to them.
TEST_F(NftFirewallTest, MarkedLookupReachesTheRecordedResolverOnly) {
  std::unique_ptr<clientnet::testing::DnsResponder> dns;
  ASSERT_TRUE(lan_->RunIn([&] {
                    auto opened = clientnet::testing::DnsResponder::Open(kResolver, 53, {{"vpn.tavro.test", kServer}});
                    ASSERT_TRUE(opened.has_value()) << opened.error().text();
                    dns = std::move(*opened);
                  }).has_value());
  ASSERT_NE(dns, nullptr);
  const fs::path resolv = dir_ / "resolv.conf";
  std::ofstream(resolv) << "nameserver " << kResolver << "\noptions timeout:1 attempts:1\n";
  clientnet::MarkedLookup how;
  how.mark = clientnet::kSessionMark;
  how.resolv_conf = resolv.string();
  how.limit = std::chrono::milliseconds(1500);
  auto capture = Capture::Open(*host_, "tvhn-f0");
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  ASSERT_TRUE(In([&] { return firewall_->Block(Policy()); }).has_value());
  (void)(*capture)->Take(0);

  auto found = In([&] { return clientnet::LookupMarked("vpn.tavro.test", how); });
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(clientnet::FirstIPv4("vpn.tavro.test", *found).value(), kServer);
  const std::vector<std::string> sent = Texts(clientnet::testing::Leaks((*capture)->Take()));
  ASSERT_FALSE(sent.empty());
  for (const std::string& f : sent) EXPECT_EQ(f, Want(true, "192.168.78.2", kResolver, 17, 53));

  // Unmarked, or marked to a name server the block does not name: nothing
  // leaves.
  clientnet::MarkedLookup unmarked = how;
  unmarked.mark = 0;
  clientnet::MarkedLookup elsewhere = how;
  elsewhere.servers = {kOutside};
  for (const clientnet::MarkedLookup& m : {unmarked, elsewhere}) {
    EXPECT_FALSE(In([&] { return clientnet::LookupMarked("vpn.tavro.test", m); }).has_value());
  }
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*capture)->Take())), ::testing::IsEmpty());
  ASSERT_TRUE(In([&] { return firewall_->Lift(); }).has_value());
}

// With allow_lan, the prefixes the host's own interfaces are on pass (the
// resolver on the LAN included); nothing beyond them does.
TEST_F(NftFirewallTest, AllowLanLetsTheConnectedLanThroughOnly) {
  auto prefixes = In([] { return clientnet::LanPrefixes(); });
  ASSERT_TRUE(prefixes.has_value()) << prefixes.error().text();
  std::vector<std::string> lan;
  for (const std::string& p : *prefixes) {
    if (p != "fe80::/64") lan.push_back(p);
  }
  // The stand-in adapter's prefix counts: it is not named "Tavro".
  EXPECT_THAT(lan, UnorderedElementsAre("192.168.78.0/24", "10.9.0.0/24", "fd00:78::/64"));
  FirewallPolicy policy = Policy();
  policy.allow_lan = true;
  policy.lan_prefixes = *prefixes;
  auto capture = Capture::Open(*host_, "tvhn-f0");
  ASSERT_TRUE(capture.has_value()) << capture.error().text();
  ASSERT_TRUE(In([&] { return firewall_->Block(policy); }).has_value());
  EXPECT_TRUE(In([] { return Send("tcp", kResolver, 53); }));
  EXPECT_TRUE(In([] { return Send("tcp", "fd00:78::1", 80); }));
  (void)(*capture)->Take();
  EXPECT_FALSE(In([] { return Send("tcp", kOutside, 80); }));
  EXPECT_FALSE(In([] { return Send("tcp", kServer, 80); }));
  EXPECT_FALSE(In([] { return Send("tcp", "2001:db8:5::1", 80); }));
  EXPECT_THAT(Texts(clientnet::testing::Leaks((*capture)->Take())), IsEmpty());
  ASSERT_TRUE(In([&] { return firewall_->Lift(); }).has_value());
  EXPECT_EQ(Ruleset(), before_);
}

TEST(NftBlockRulesetTest, RefusesWhatDoesNotParse) {
  FirewallPolicy p;
  p.server_ip = "198.51.100.7";
  p.server_port = 443;
  EXPECT_TRUE(NftBlockRuleset(p).has_value());
  p.allow_lan = true;
  p.lan_prefixes = {"10.0.0.0/8; flush ruleset"};
  EXPECT_FALSE(NftBlockRuleset(p).has_value());
  p.lan_prefixes.clear();
  p.server_ip = "example.com";
  EXPECT_FALSE(NftBlockRuleset(p).has_value());
}

}  // namespace
}  // namespace tavro::firewall
