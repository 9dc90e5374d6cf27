/*
 * Tests TLS connections over loopback with a test CA and a leaf certificate that are generated
 * once per binary. OneShotServer accepts a single connection in its own thread, runs the server
 * handshake and hands the connection to a callback. Dial connects a client to it with a config
 * from ClientConfig. The cases cover certificate and name checks, SNI, ALPN, cipher order,
 * deadlines, Close waking a blocked reader, concurrent writers in both directions, EOF on the
 * peer's close, and IP parsing.
 */
#include "netutil/tls_conn.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "netutil/tcp_conn.h"
#include "netutil/tcp_tune.h"
#include "netutil/tls_cert.h"

namespace tavro::netutil {
namespace {

// A 10-second deadline bounds each dial and handshake, so a stuck peer makes the call return an
// error instead of blocking the test.
auto Soon() { return Clock::now() + std::chrono::seconds(10); }

// The default arguments live on this declaration; the definition below repeats none.
TlsClientConfig ClientConfig(std::string name, bool test_ca = true, bool insecure = false);

// Certs is a test CA and a leaf for localhost and 127.0.0.1 signed by it,
// made once for the whole binary.
struct Certs {
  CertKeyPEM ca;
  CertKeyPEM leaf;
};
// The function-local static is built once, even with several test threads. The CA is self-signed
// because it has no issuer, and the leaf is signed by it. The dereferences assume both generations
// succeed.
const Certs& TestCerts() {
  static const Certs certs = [] {
    Certs c;
    CertRequest ca;
    ca.common_name = "tavro test CA";
    ca.is_ca = true;
    c.ca = *GenerateCertificate(ca);
    CertRequest leaf;
    leaf.common_name = "localhost";
    leaf.hosts = {"localhost", "127.0.0.1"};
    // The pointer into c.ca is only read during the next call, and c is returned only afterwards.
    leaf.issuer = &c.ca;
    c.leaf = *GenerateCertificate(leaf);
    return c;
  }();
  return certs;
}

// OneShotServer accepts one TLS connection on loopback and runs `serve` on it
// in a thread of its own.
class OneShotServer {
 public:
  // Port 0 lets the kernel choose a free port. The thread accepts one connection only, and it
  // returns without calling serve if the accept or the handshake fails.
  explicit OneShotServer(std::function<void(TlsConn&)> serve) {
    listener_ = std::move(*ListenTCP("127.0.0.1:0"));
    TlsServerConfig config;
    config.cert_pem = TestCerts().leaf.cert_pem;
    config.key_pem = TestCerts().leaf.key_pem;
    config.alpn = {"tavro/1", "http/1.1"};
    ctx_ = std::move(*TlsServerContext::Create(config));
    thread_ = std::thread([this, serve = std::move(serve)] {
      auto tcp = listener_->Accept();
      if (!tcp) return;
      auto tls = TlsServer(std::move(*tcp), *ctx_, Soon());
      if (!tls) return;
      sni_ = (*tls)->ServerName();
      serve(**tls);
    });
  }
  // The listener is closed before the join.
  ~OneShotServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Port() const { return listener_->Address().substr(listener_->Address().rfind(':') + 1); }
  std::string sni() {
    return sni_;  // read only after the serving thread is joined or done
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<TlsServerContext> ctx_;
  std::thread thread_;
  std::string sni_;
};

TlsClientConfig ClientConfig(std::string name, bool test_ca, bool insecure) {
  TlsClientConfig config;
  config.server_name = std::move(name);
  config.alpn = {"tavro/1", "http/1.1"};
  config.insecure_skip_verify = insecure;
  if (test_ca) config.root_ca_pem = TestCerts().ca.cert_pem;
  return config;
}

Result<std::unique_ptr<TlsConn>> Dial(const std::string& port, TlsClientConfig config) {
  auto tcp = DialTCP("127.0.0.1:" + port, Soon());
  if (!tcp) return Fail(tcp.error());
  return TlsClient(std::move(*tcp), config, Soon());
}

TEST(TlsConnTest, CertificateChecks) {
  struct Case {
    const char* name;
    bool use_test_ca;
    bool insecure;
    const char* error_part;  // nullptr: must succeed
  };
  const Case cases[] = {
      {"localhost", true, false, nullptr},
      {"127.0.0.1", true, false, nullptr},
      {"other.example", true, false, "x509"},
      {"127.0.0.2", true, false, "x509"},
      {"localhost", false, false, "x509"},  // system roots do not know the test CA
      {"localhost", false, true, nullptr},
  };
  for (const auto& c : cases) {
    // The server blocks on a one-byte read, so the connection stays open until the client closes
    // it. The read's result is ignored.
    OneShotServer server([](TlsConn& conn) {
      uint8_t b[1];
      (void)conn.Read(b);
    });
    TlsClientConfig config = ClientConfig(c.name, c.use_test_ca, c.insecure);
    auto conn = Dial(server.Port(), config);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().text();
      // Both sides list tavro/1 first, so the server's selection yields it.
      EXPECT_EQ((*conn)->NegotiatedProtocol(), "tavro/1");
      (void)(*conn)->Close();
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_NE(conn.error().text().find(c.error_part), std::string::npos) << conn.error().text();
    }
  }
}

TEST(TlsConnTest, ServerNameIsSentForNamesOnly) {
  // An IP address is never sent as the server name, so the server sees "" for 127.0.0.1.
  for (auto [name, expected] : {std::pair{"localhost", "localhost"}, std::pair{"127.0.0.1", ""}}) {
    std::atomic<bool> done{false};
    std::string seen;
    {
      OneShotServer server([&](TlsConn& conn) {
        seen = conn.ServerName();
        done = true;
        uint8_t b[1];
        (void)conn.Read(b);
      });
      auto conn = Dial(server.Port(), ClientConfig(name));
      ASSERT_TRUE(conn) << conn.error().text();
      (void)(*conn)->Close();
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST(TlsConnTest, CloseWakesABlockedReaderAndDeadlinesExpire) {
  std::atomic<bool> client_done{false};
  OneShotServer server([&](TlsConn& conn) {
    uint8_t b[1];
    (void)conn.Read(b);  // until the client closes
  });
  auto conn = Dial(server.Port(), ClientConfig("localhost"));
  ASSERT_TRUE(conn) << conn.error().text();
  TlsConn& c = **conn;
  ASSERT_TRUE(c.Underlying() && c.Underlying()->TcpSocket());
  const int fd = static_cast<int>(*c.Underlying()->TcpSocket());
  int rcvbuf_before = 0;
  socklen_t len = sizeof(rcvbuf_before);
  // The receive buffer size is read before tuning, so the check below can show that TuneTCP left
  // it unchanged.
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_before, &len);
  TuneTCP(c);  // sets the options on the TCP connection beneath
  int nodelay = 0;
  len = sizeof(nodelay);
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  // The buffers stay with the kernel's autotuning: no size was set.
  int rcvbuf_after = 0;
  len = sizeof(rcvbuf_after);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_after, &len);
  EXPECT_EQ(rcvbuf_after, rcvbuf_before);

  // The server never writes, so this read can only end when the 50 ms deadline passes, with
  // kTimeout.
  c.SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
  uint8_t b[16];
  auto r = c.Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error().text();
  c.SetReadDeadline(kNoDeadline);

  // The reader blocks waiting on the socket while the main thread calls Close. The test passes
  // only if Close makes that read return an error.
  std::thread reader([&] {
    auto r2 = c.Read(b);
    EXPECT_FALSE(r2);
    client_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.Close());
  reader.join();
  EXPECT_TRUE(client_done);
  // After Close, the closed flag makes both Read and Write fail with kClosed before touching the
  // TLS state.
  EXPECT_TRUE(c.Read(b).error().Is(kClosed));
  EXPECT_TRUE(c.Write(b).error().Is(kClosed));
}

// Each chunk names its writer and its sequence number, so the receiver can
// tell that writes stayed whole and in order.
constexpr size_t kChunk = 1300;
// Each writer sends 1500 chunks of 1300 bytes, so each direction carries 3,900,000 bytes in total.
constexpr int kWriters = 2;
constexpr int kChunksPerWriter = 1500;

// Byte 0 is the writer id, bytes 1 to 4 hold the sequence number, and the remaining bytes repeat
// the writer id. A failed ASSERT returns only from this function.
void WriteChunks(Conn& conn, uint8_t writer) {
  std::vector<uint8_t> chunk(kChunk, writer);
  for (uint32_t seq = 0; seq < kChunksPerWriter; seq++) {
    std::memcpy(chunk.data() + 1, &seq, sizeof(seq));
    ASSERT_TRUE(conn.Write(chunk));
  }
}

// Chunks from the two writers may interleave. Each writer's chunks, though, must arrive whole and
// in sequence, and the last byte checks that no chunk was split or mixed. ReadFull fills exactly
// one chunk per iteration.
void ReadChunks(Conn& conn) {
  uint32_t next[kWriters] = {};
  std::vector<uint8_t> chunk(kChunk);
  for (int i = 0; i < kWriters * kChunksPerWriter; i++) {
    auto st = ReadFull(conn, chunk);
    ASSERT_TRUE(st) << st.error().text();
    uint8_t writer = chunk[0];
    ASSERT_LT(writer, kWriters);
    uint32_t seq;
    std::memcpy(&seq, chunk.data() + 1, sizeof(seq));
    ASSERT_EQ(seq, next[writer]++);
    ASSERT_EQ(chunk.back(), writer);
  }
}

// Both sides read and write at full speed at once: one reader and two writers
// per side over one connection. Run under ThreadSanitizer in CI.
// Our server takes the first suite of the client's list that it knows, so
// the client's order decides; the default order puts AES-128-GCM first.
TEST(TlsConnTest, ServerFollowsTheClientsSuiteOrder) {
  // In every case the expected suite is the first one in the client's list.
  const std::pair<std::string, std::string> cases[] = {
      {kClientCipherSuites, "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& [suites, want] : cases) {
    std::string server_saw;
    {
      OneShotServer server([&](TlsConn& conn) {
        server_saw = conn.CipherSuite();
        uint8_t b[1];
        (void)conn.Read(b);
      });
      TlsClientConfig config = ClientConfig("localhost");
      config.cipher_suites = suites;
      auto conn = Dial(server.Port(), config);
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ((*conn)->CipherSuite(), want) << suites;
      (void)(*conn)->Close();
    }
    EXPECT_EQ(server_saw, want) << suites;
  }
  // TlsClient rejects an unknown suite list while it configures the context, before any handshake.
  // The error text must start with the "tls: cipher suites: " prefix.
  TlsClientConfig bad = ClientConfig("localhost");
  bad.cipher_suites = "TLS_NO_SUCH_SUITE";
  OneShotServer server([](TlsConn&) {});
  auto conn = Dial(server.Port(), bad);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text().rfind("tls: cipher suites: ", 0), 0u) << conn.error().text();
}

TEST(TlsConnTest, FullDuplexWithConcurrentWriters) {
  // Writers are joined before the reader, and each side's reader expects every chunk from the
  // peer's two writers.
  auto run_side = [](Conn& conn) {
    std::thread reader([&] { ReadChunks(conn); });
    std::vector<std::thread> writers;
    for (uint8_t w = 0; w < kWriters; w++) writers.emplace_back([&conn, w] { WriteChunks(conn, w); });
    for (auto& t : writers) t.join();
    reader.join();
  };
  OneShotServer server([&](TlsConn& conn) { run_side(conn); });
  auto conn = Dial(server.Port(), ClientConfig("localhost"));
  ASSERT_TRUE(conn) << conn.error().text();
  run_side(**conn);
  ASSERT_TRUE((*conn)->Close());
}

// The server writes three bytes and then closes with a close alert. The client first reads those
// bytes, and its next read gets the close, which reports the text "EOF".
TEST(TlsConnTest, PeerCloseGivesEOF) {
  OneShotServer server([](TlsConn& conn) {
    ASSERT_TRUE(conn.Write(std::vector<uint8_t>{1, 2, 3}));
    (void)conn.Close();
  });
  auto conn = Dial(server.Port(), ClientConfig("localhost"));
  ASSERT_TRUE(conn) << conn.error().text();
  uint8_t b[3];
  ASSERT_TRUE(ReadFull(**conn, b));
  auto r = (*conn)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF");
}

TEST(TlsConnTest, IPLiterals) {
  // The zone suffix after '%' is cut off before parsing, so "fe80::1%eth0" counts as an IP
  // address. "1.2.3" does not.
  for (const char* ip : {"127.0.0.1", "::1", "2001:db8::1", "fe80::1%eth0"}) EXPECT_TRUE(IsIPLiteral(ip)) << ip;
  for (const char* name : {"localhost", "vpn.example.com", "1.2.3", ""}) EXPECT_FALSE(IsIPLiteral(name)) << name;
}

TEST(TcpConnTest, DialErrorsNameTheAddress) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string addr = (*listener)->Address();
  (*listener)->Close();
  // Closing and resetting the listener leaves nothing on the port, so the dial is refused. The
  // error text must name the address that was dialed.
  listener->reset();
  auto conn = DialTCP(addr, Soon());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp " + addr + ": connect: Connection refused");
}

}  // namespace
}  // namespace tavro::netutil
