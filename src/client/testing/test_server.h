// The reference server as the session and engine tests meet it: in echo
// mode on loopback, with the faults a test asks for. On Linux it runs in the
// test's own process; the Windows build has no server, so there
// tavro-test-launcher (named by TAVRO_TEST_LAUNCHER) starts it as a Linux
// process beside Wine and hands back its credential and its log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "netutil/tls_cert.h"

namespace tavro::client::testing {

// PeerFaults are the reference server's test faults.
struct PeerFaults {
  bool reject_upgrade = false;
  bool bare_newline = false;
  bool silent = false;
  bool wrong_hello_key = false;
  bool lenient_hello = false;
  bool hello_with_records = false;
  bool stop_reading = false;
  int keepalive_ms = 0;
  int close_after_ms = 0;
};

struct TestServerOptions {
  netutil::CertKeyPEM certificate;
  std::vector<std::string> dns;
  PeerFaults faults;
  bool any_client = false;  // admit every client key, not only ClientPrivateKey's
};

// SeenRecord is a record the server received.
struct SeenRecord {
  uint8_t type = 0;
  size_t payload_len = 0;
  uint64_t counter = 0;
};

class TestServer {
 public:
  static Result<std::unique_ptr<TestServer>> Start(TestServerOptions options);
  virtual ~TestServer() = default;

  // Address is "127.0.0.1:PORT".
  virtual std::string Address() const = 0;
  // The server's public key and the admitted client's private key (base64).
  virtual std::string ServerPublicKey() const = 0;
  virtual std::string ClientPrivateKey() const = 0;
  // WaitEnd waits up to 10 s for the first session end and returns its
  // reason; "" when none came.
  virtual std::string WaitEnd() = 0;
  // Log returns what the server logged so far.
  virtual std::string Log() = 0;
  // Records returns the records received so far, where the server can tell
  // (in the test's own process only).
  virtual std::optional<std::vector<SeenRecord>> Records() = 0;
  // Stop ends the server and its sessions.
  virtual void Stop() = 0;
};

}  // namespace tavro::client::testing
