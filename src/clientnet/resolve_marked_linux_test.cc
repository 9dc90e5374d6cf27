// The marked lookup against a DNS responder on loopback, with a resolver
// file of the test's own.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clientnet/linux.h"
#include "clientnet/resolve.h"
#include "clientnet/session_mark.h"
#include "clientnet/testing/netns.h"

namespace tavro::clientnet {
namespace {

namespace fs = std::filesystem;
using testing::DnsResponder;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class LookupMarkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvrs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // ResolverFile writes a resolver file with `text` and returns its path.
  std::string ResolverFile(const std::string& text) {
    const fs::path path = dir_ / "resolv.conf";
    std::ofstream(path) << text;
    return path.string();
  }

  // How asks the responder on `port` (the resolver file's own servers are
  // replaced).
  MarkedLookup How(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    MarkedLookup how;
    how.mark = kSessionMark;
    how.servers = {"127.0.0.1:" + std::to_string(port)};
    how.resolv_conf = ResolverFile("nameserver 192.0.2.1\noptions timeout:1 attempts:2\n");
    how.limit = limit;
    return how;
  }

  fs::path dir_;
};

std::vector<std::string> Texts(const std::vector<IPAddr>& ips) {
  std::vector<std::string> out;
  for (const IPAddr& ip : ips) out.push_back(FormatIP(ip));
  return out;
}

TEST_F(LookupMarkedTest, TheHostsFileFirstThenTheNameServers) {
  auto dns = DnsResponder::Open("127.0.0.1", 0, {{"vpn.tavro.test", "198.51.100.7"}});
  ASSERT_TRUE(dns.has_value()) << dns.error().text();
  const MarkedLookup how = How((*dns)->port());

  auto named = LookupMarked("vpn.tavro.test", how);
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_THAT(Texts(*named), ElementsAre("198.51.100.7"));
  EXPECT_EQ(FirstIPv4("vpn.tavro.test", *named).value(), "198.51.100.7");
  const int asked = (*dns)->Queries();
  EXPECT_GE(asked, 1);

  // The hosts file answers "localhost" without a query.
  auto local = LookupMarked("localhost", how);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(FirstIPv4("localhost", *local).value(), "127.0.0.1");
  EXPECT_EQ((*dns)->Queries(), asked);
}

// The failures say what the system's resolver would, so that the user is
// told the same on either path; a server that never answers ends within
// the limit.
TEST_F(LookupMarkedTest, FailuresReadAsTheSystemResolversAndEndInTime) {
  auto dns = DnsResponder::Open("127.0.0.1", 0, {{"vpn.tavro.test", "198.51.100.7"}});
  ASSERT_TRUE(dns.has_value()) << dns.error().text();
  auto missing = LookupMarked("nope.tavro.test", How((*dns)->port()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "lookup nope.tavro.test: Name or service not known");

  auto silent = DnsResponder::Open("127.0.0.1", 0, {{"vpn.tavro.test", "198.51.100.7"}}, /*silent=*/true);
  ASSERT_TRUE(silent.has_value()) << silent.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto unanswered = LookupMarked("vpn.tavro.test", How((*silent)->port(), std::chrono::milliseconds(700)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_THAT(unanswered.error().text(),
              StartsWith("lookup vpn.tavro.test: Temporary failure in name resolution ("));
  EXPECT_GE((*silent)->Queries(), 1);
  EXPECT_LT(took, std::chrono::seconds(2));

  MarkedLookup bad = How((*dns)->port());
  bad.servers = {"not an address"};
  auto refused = LookupMarked("vpn.tavro.test", bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().text(), StartsWith("lookup vpn.tavro.test: name servers not an address: "));
}

// The name servers the block is given are those the lookup asks: the
// resolver file's, each once, both families.
TEST_F(LookupMarkedTest, ResolversAreTheResolverFilesNameServers) {
  MarkedLookup how;
  how.resolv_conf = ResolverFile(
      "# a comment\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
      "nameserver 192.0.2.53\noptions ndots:1\n");
  auto servers = MarkedLookupResolvers(how);
  ASSERT_TRUE(servers.has_value()) << servers.error().text();
  EXPECT_THAT(*servers, ElementsAre("192.0.2.53", "2001:db8::53"));
}

}  // namespace
}  // namespace tavro::clientnet
