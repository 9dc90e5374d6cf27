#include "client/session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/test_os.h"
#include "client/session_internal.h"
#include "client/testing/test_server.h"
#include "netutil/tcp_conn.h"
#include "netutil/tls_cert.h"

namespace tavro::client {
namespace {

using namespace std::chrono_literals;

struct Certs {
  netutil::CertKeyPEM ca, leaf, self_signed;
};
const Certs& TestCerts() {
  static const Certs certs = [] {
    Certs c;
    netutil::CertRequest ca;
    ca.common_name = "session test CA";
    ca.is_ca = true;
    c.ca = *netutil::GenerateCertificate(ca);
    netutil::CertRequest leaf;
    leaf.common_name = "localhost";
    leaf.hosts = {"localhost", "127.0.0.1", "::1"};
    leaf.issuer = &c.ca;
    c.leaf = *netutil::GenerateCertificate(leaf);
    leaf.issuer = nullptr;
    c.self_signed = *netutil::GenerateCertificate(leaf);
    return c;
  }();
  return certs;
}

std::string KeyText(const crypto::Key& k) { return base64::Encode(base64::kStd, k); }

// TestServer is the reference server in echo mode on loopback, with a log of
// what it saw.
class TestServer {
 public:
  explicit TestServer(testing::PeerFaults faults = {}, bool self_signed = false, bool any_client = false) {
    testing::TestServerOptions o;
    o.certificate = self_signed ? TestCerts().self_signed : TestCerts().leaf;
    o.dns = {"1.1.1.1", "8.8.8.8"};
    o.faults = faults;
    o.any_client = any_client;
    auto srv = testing::TestServer::Start(std::move(o));
    if (!srv) {
      // Nothing in a test can go on without its server.
      std::fprintf(stderr, "test server: %s\n", srv.error().text().c_str());
      std::abort();
    }
    srv_ = std::move(*srv);
  }

  std::string Port() const { return srv_->Address().substr(srv_->Address().rfind(':') + 1); }

  clientcfg::Bundle BundleFor(const crypto::KeyPair& client) const {
    clientcfg::Bundle b = Bundle();
    b.ClientPrivateKey = KeyText(client.Private);
    return b;
  }

  clientcfg::Bundle Bundle(std::string server = "") const {
    clientcfg::Bundle b;
    b.Server = server.empty() ? "localhost:" + Port() : server;
    b.ServerPublicKey = srv_->ServerPublicKey();
    b.ClientPrivateKey = srv_->ClientPrivateKey();
    b.Address = "10.77.0.99/24";
    b.Name = "laptop";
    return b;
  }

  std::string WaitEnd() { return srv_->WaitEnd(); }
  std::string Log() { return srv_->Log(); }
  std::optional<std::vector<testing::SeenRecord>> Records() { return srv_->Records(); }

 private:
  std::unique_ptr<testing::TestServer> srv_;
};

DialOptions TestOptions() {
  DialOptions o;
  o.dial_timeout = 5s;
  o.handshake_timeout = 5s;
  o.root_ca_pem = TestCerts().ca.cert_pem;
  return o;
}

TEST(DialTargetTest, PortAndHostRules) {
  struct Case {
    const char* server;
    const char* address;
    const char* host;
  };
  const Case cases[] = {
      {"vpn.example.com", "vpn.example.com:443", "vpn.example.com"},
      {"vpn.example.com:8443", "vpn.example.com:8443", "vpn.example.com"},
      {"203.0.113.7", "203.0.113.7:443", "203.0.113.7"},
      {"2001:db8::1", "[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]:443", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    DialTarget t = dialTarget(c.server);
    EXPECT_EQ(t.address, c.address) << c.server;
    EXPECT_EQ(t.host, c.host) << c.server;
  }
  EXPECT_EQ(UpgradeRequest("vpn.example.com"),
            "GET /tavro/v1/tunnel HTTP/1.1\r\nHost: vpn.example.com\r\nConnection: Upgrade\r\nUpgrade: tavro/1\r\n\r\n");
}

TEST(DialSessionTest, DialsByNameAndAddressAndGetsTheAssignment) {
  TestServer srv;
  for (std::string server : {"localhost:" + srv.Port(), "127.0.0.1:" + srv.Port()}) {
    auto s = dialSession(srv.Bundle(server), TestOptions());
    ASSERT_TRUE(s) << server << ": " << s.error().text();
    EXPECT_EQ((*s)->Hello().AssignedIP, "10.77.0.2/24");
    EXPECT_EQ((*s)->Hello().DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ((*s)->conn().NegotiatedProtocol(), "tavro/1");
    const uint8_t ping[] = {0x45, 0, 0, 20};
    ASSERT_TRUE((*s)->WriteRecord(orlo::RecordData, ping));
    auto echo = (*s)->ReadRecord();
    ASSERT_TRUE(echo) << echo.error().text();
    EXPECT_EQ(echo->type, orlo::RecordData);
    EXPECT_EQ(echo->payload, std::vector<uint8_t>(std::begin(ping), std::end(ping)));
    EXPECT_TRUE((*s)->Close());
  }
  srv.WaitEnd();
  // The server's log names who connected, as whom and with which address.
  std::string log = srv.Log();
  EXPECT_NE(log.find("session start: \"laptop\" ("), std::string::npos) << log;
  EXPECT_NE(log.find(") as 10.77.0.2/24 from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("session ended: \"laptop\""), std::string::npos) << log;
}

TEST(DialSessionTest, BundleAndKeyErrorsComeFirst) {
  TestServer srv;
  struct Case {
    std::function<void(clientcfg::Bundle&)> change;
    const char* prefix;
  };
  const Case cases[] = {
      {[](auto& b) { b.Server = ""; }, "server is required"},
      {[](auto& b) { b.Address = ""; }, "address is required"},
      {[](auto& b) { b.ServerPublicKey = "not a key!"; }, "server key: "},
      {[](auto& b) { b.ClientPrivateKey = "AAAA"; }, "client key: "},
      {[](auto& b) { b.Server = "127.0.0.1:1"; }, "tls dial: dial tcp 127.0.0.1:1: connect: "},
  };
  for (const auto& c : cases) {
    clientcfg::Bundle b = srv.Bundle();
    c.change(b);
    auto s = dialSession(b, TestOptions());
    ASSERT_FALSE(s) << c.prefix;
    EXPECT_EQ(s.error().text().rfind(c.prefix, 0), 0u) << s.error().text();
  }
}

TEST(DialSessionTest, CertificateChecks) {
  TestServer srv(testing::PeerFaults{}, /*self_signed=*/true);
  DialOptions system_roots = TestOptions();
  system_roots.root_ca_pem.clear();

  auto s = dialSession(srv.Bundle(), system_roots);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().rfind("tls dial: tls: failed to verify certificate: x509: ", 0), 0u)
      << s.error().text();

  clientcfg::Bundle insecure = srv.Bundle();
  insecure.TLSInsecure = true;
  s = dialSession(insecure, system_roots);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE((*s)->Close());

  // A server without the private key of the configured server key cannot
  // open the client hello: the reference server hangs up, so the tunnel
  // handshake fails although TLS was accepted.
  insecure.ServerPublicKey = KeyText(crypto::GenerateKeyPair()->Public);
  s = dialSession(insecure, system_roots);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "handshake: EOF");
}

TEST(DialSessionTest, ServerWithTheWrongKeyFailsTheHelloSeal) {
  testing::PeerFaults f;
  f.lenient_hello = true;  // answers like a server holding another private key
  TestServer srv(f, /*self_signed=*/true);
  clientcfg::Bundle b = srv.Bundle();
  b.TLSInsecure = true;
  b.ServerPublicKey = KeyText(crypto::GenerateKeyPair()->Public);
  DialOptions o = TestOptions();
  o.root_ca_pem.clear();
  auto s = dialSession(b, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "handshake: orlo: handshake failed: hs2 auth");
}

TEST(DialSessionTest, ServerFaults) {
  struct Case {
    const char* name;
    testing::PeerFaults faults;
    const char* error;  // nullptr: dial succeeds
  };
  auto with = [](auto set) {
    testing::PeerFaults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"403", with([](auto& f) { f.reject_upgrade = true; }), "upgrade rejected: HTTP/1.1 403 Forbidden"},
      {"bare newline", with([](auto& f) { f.bare_newline = true; }), nullptr},
      {"wrong hello key", with([](auto& f) { f.wrong_hello_key = true; }),
       "handshake: orlo: handshake failed: hs2 auth"},
      {"silent", with([](auto& f) { f.silent = true; }), "read upgrade status: i/o timeout"},
  };
  for (const auto& c : cases) {
    TestServer srv(c.faults);
    DialOptions o = TestOptions();
    o.handshake_timeout = 300ms;  // the silent server runs into it
    auto s = dialSession(srv.Bundle(), o);
    if (c.error == nullptr) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().text();
      EXPECT_TRUE((*s)->Close());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
    }
  }
}

TEST(DialSessionTest, RecordsInTheSameWriteAsTheHelloAreKept) {
  testing::PeerFaults f;
  f.hello_with_records = true;
  TestServer srv(f);
  auto s = dialSession(srv.Bundle(), TestOptions());
  ASSERT_TRUE(s) << s.error().text();
  auto first = (*s)->ReadRecord();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->type, 0x7f);
  EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), "unknown");
  auto second = (*s)->ReadRecord();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->type, orlo::RecordKeepalive);
  EXPECT_TRUE((*s)->Close());
}

// RawServer answers the upgrade request with fixed bytes and then closes,
// or, with linger, waits for the client to close first.
class RawServer {
 public:
  explicit RawServer(std::string response, bool linger = false) {
    listener_ = std::move(*netutil::ListenTCP("127.0.0.1:0"));
    netutil::TlsServerConfig config;
    config.cert_pem = TestCerts().leaf.cert_pem;
    config.key_pem = TestCerts().leaf.key_pem;
    ctx_ = std::move(*netutil::TlsServerContext::Create(config));
    thread_ = std::thread([this, response, linger] {
      auto tcp = listener_->Accept();
      if (!tcp) return;
      auto tls = netutil::TlsServer(std::move(*tcp), *ctx_, netutil::Clock::now() + 5s);
      if (!tls) return;
      uint8_t buf[512];
      (void)(*tls)->Read(buf);  // the request
      if (!response.empty()) (void)(*tls)->Write(std::span(reinterpret_cast<const uint8_t*>(response.data()), response.size()));
      while (linger && (*tls)->Read(buf)) {
      }
      (void)(*tls)->Close();
    });
  }
  ~RawServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Port() const { return listener_->Address().substr(listener_->Address().rfind(':') + 1); }

 private:
  std::unique_ptr<netutil::Listener> listener_;
  std::unique_ptr<netutil::TlsServerContext> ctx_;
  std::thread thread_;
};

TEST(DialSessionTest, UpgradeResponseRules) {
  struct Case {
    const char* response;
    const char* error;
  };
  const Case cases[] = {
      {"", "read upgrade status: EOF"},
      {"HTTP/1.1 101 Switching", "read upgrade status: EOF"},
      {"HTTP/1.0 200 OK\r\n\r\n", "upgrade rejected: HTTP/1.0 200 OK"},
      {"  HTTP/1.1 403 Forbidden \r\n\r\n", "upgrade rejected: HTTP/1.1 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavro/1\r\n", "EOF"},
      // Any status line holding "101" passes; the handshake then meets the end.
      {"XYZ 2101 whatever\r\n\n", "handshake: EOF"},
      // The status line is the server's text: it cannot draw on the user's
      // terminal (a forged "connected" line) and keeps its Cyrillic.
      {"HTTP/1.1 200 \x1b[2K\r\x1b[32mconnected; Ctrl+C to disconnect\x1b[0m\x7f\xC2\x9B\r\n\r\n",
       "upgrade rejected: HTTP/1.1 200 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "connected; Ctrl+C to disconnect"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"HTTP/1.1 403 Доступ закрыт\xff\r\n\r\n", "upgrade rejected: HTTP/1.1 403 Доступ закрыт\xEF\xBF\xBD"},
  };
  TestServer keys;  // only for a valid bundle
  size_t fds_before = testos::OpenHandles();
  for (const auto& c : cases) {
    RawServer raw(c.response);
    auto s = dialSession(keys.Bundle("localhost:" + raw.Port()), TestOptions());
    ASSERT_FALSE(s) << c.response;
    EXPECT_EQ(s.error().text(), c.error) << Quote(c.response);
  }
  EXPECT_EQ(testos::OpenHandles(), fds_before);  // every failed dial closed what it opened
}

// Bytes that come in the same write as the 101 response belong to the
// handshake: here a server hello with a wrong marker, which fails at once
// (were the bytes lost, the dial would wait for its deadline instead).
TEST(DialSessionTest, BytesBehindTheUpgradeResponseReachTheHandshake) {
  std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavro/1\r\nConnection: Upgrade\r\n\r\n";
  response += std::string("\x00\x00\x00\x3d\x02", 5) + std::string(60, '\x11');
  TestServer keys;
  RawServer raw(response, /*linger=*/true);
  DialOptions o = TestOptions();
  o.handshake_timeout = 30s;
  auto s = dialSession(keys.Bundle("localhost:" + raw.Port()), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "handshake: orlo: handshake failed");
}

// A peer that takes the TCP connection but never answers TLS runs into the
// dial limit, which covers TCP and TLS together.
TEST(DialSessionTest, TlsHandshakeThatNeverEndsHitsTheDialLimit) {
  auto listener = netutil::ListenTCP("127.0.0.1:0");  // never accepts, never speaks
  ASSERT_TRUE(listener) << listener.error().text();
  const std::string address = (*listener)->Address();
  TestServer keys;
  DialOptions o = TestOptions();
  o.dial_timeout = 300ms;
  auto s = dialSession(keys.Bundle("localhost:" + address.substr(address.rfind(':') + 1)), o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "tls dial: i/o timeout");
}

// Two tasks writing at once give whole records with consecutive counters,
// and everything comes back in each writer's order.
TEST(SessionTest, ConcurrentWritersAndAReader) {
  TestServer srv;
  auto s = dialSession(srv.Bundle(), TestOptions());
  ASSERT_TRUE(s) << s.error().text();
  Session& session = **s;
  constexpr int kPerWriter = 1000;
  auto write = [&](uint8_t id) {
    std::vector<uint8_t> p(1280, id);
    for (uint32_t i = 0; i < kPerWriter; i++) {
      std::memcpy(p.data() + 1, &i, sizeof(i));
      ASSERT_TRUE(session.WriteRecord(orlo::RecordData, p));
    }
  };
  std::thread reader([&] {
    uint32_t next[2] = {};
    std::vector<uint8_t> buf;
    for (int n = 0; n < 2 * kPerWriter; n++) {
      auto r = session.ReadRecordInto(buf);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->payload.size(), 1280u);
      uint8_t id = r->payload[0];
      ASSERT_LT(id, 2);
      uint32_t seq;
      std::memcpy(&seq, r->payload.data() + 1, sizeof(seq));
      ASSERT_EQ(seq, next[id]++);
      ASSERT_EQ(r->payload.back(), id);
    }
  });
  std::thread a(write, 0), b(write, 1);
  a.join();
  b.join();
  reader.join();
  EXPECT_TRUE(session.Close());
  EXPECT_EQ(srv.WaitEnd(), "client closed");

  // Where the server shows what it received (in this process): the
  // counters are consecutive, and the close record is the last one on the
  // wire, with an empty payload.
  if (auto records = srv.Records()) {
    ASSERT_EQ(records->size(), 2u * kPerWriter + 1);
    for (size_t i = 0; i < records->size(); i++) EXPECT_EQ((*records)[i].counter, i);
    EXPECT_EQ(records->back().type, orlo::RecordClose);
    EXPECT_EQ(records->back().payload_len, 0u);
  }
}

// Many clients at once each get an address of their own; a client that
// dials again replaces its old session and keeps its address.
TEST(SessionTest, OneSessionPerClientManyClients) {
  TestServer srv(testing::PeerFaults{}, false, /*any_client=*/true);
  auto a = *crypto::GenerateKeyPair();
  auto b = *crypto::GenerateKeyPair();
  auto sa = dialSession(srv.BundleFor(a), TestOptions());
  auto sb = dialSession(srv.BundleFor(b), TestOptions());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ((*sa)->Hello().AssignedIP, "10.77.0.2/24");
  EXPECT_EQ((*sb)->Hello().AssignedIP, "10.77.0.3/24");

  auto again = dialSession(srv.BundleFor(a), TestOptions());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->Hello().AssignedIP, "10.77.0.2/24");
  EXPECT_FALSE((*sa)->ReadRecord());  // the old session was ended by the server

  const uint8_t ping[] = {1, 2, 3};
  for (auto* s : {&*sb, &*again}) {
    ASSERT_TRUE((**s).WriteRecord(orlo::RecordData, ping));
    auto echo = (**s).ReadRecord();
    ASSERT_TRUE(echo) << echo.error().text();
    EXPECT_EQ(echo->payload.size(), 3u);
  }
  for (auto* s : {&*sa, &*sb, &*again}) (void)(**s).Close();
}

TEST(SessionTest, CloseWakesAWaitingReader) {
  TestServer srv;
  auto s = dialSession(srv.Bundle(), TestOptions());
  ASSERT_TRUE(s) << s.error().text();
  std::thread reader([&] { EXPECT_FALSE((*s)->ReadRecord()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*s)->Close());
  reader.join();
  EXPECT_EQ(srv.WaitEnd(), "client closed");
}

TEST(SessionTest, CloseEndsAWriterStuckOnAPeerThatStoppedReading) {
  testing::PeerFaults f;
  f.stop_reading = true;
  TestServer srv(f);
  DialOptions o = TestOptions();
  o.close_timeout = 200ms;
  auto s = dialSession(srv.Bundle(), o);
  ASSERT_TRUE(s) << s.error().text();
  // The writer fills both ends' socket buffers and then blocks for good.
  std::atomic<uint64_t> written{0};
  std::thread writer([&] {
    const std::vector<uint8_t> packet(60000, 0xab);
    while ((*s)->WriteRecord(orlo::RecordData, packet)) written++;
  });
  uint64_t seen = 0;
  for (int i = 0; i < 500; i++) {  // bounded: until no progress for 100 ms
    std::this_thread::sleep_for(100ms);
    if (written.load() == seen) break;
    seen = written.load();
  }
  EXPECT_GT(seen, 0u);
  EXPECT_TRUE((*s)->Close());
  writer.join();
  EXPECT_FALSE((*s)->WriteRecord(orlo::RecordData, std::vector<uint8_t>(10)));
}

TEST(SessionTest, ServerCloseAndKeepalivesArrive) {
  testing::PeerFaults f;
  f.keepalive_ms = 20;
  f.close_after_ms = 150;
  TestServer srv(f);
  auto s = dialSession(srv.Bundle(), TestOptions());
  ASSERT_TRUE(s) << s.error().text();
  int keepalives = 0;
  for (;;) {
    auto r = (*s)->ReadRecord();
    ASSERT_TRUE(r) << r.error().text();
    if (r->type == orlo::RecordClose) break;
    EXPECT_EQ(r->type, orlo::RecordKeepalive);
    keepalives++;
  }
  EXPECT_GT(keepalives, 0);
  auto after = (*s)->ReadRecord();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "EOF");
  (void)(*s)->Close();
}

}  // namespace
}  // namespace tavro::client
