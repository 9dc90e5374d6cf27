// The reference tunnel server: TLS 1.3, the HTTP/1.1 upgrade on
// "/tavro/v1/tunnel", the server side of the tunnel handshake, then records
// between each client and either a TUN device or an echo. It can also play
// a faulty peer for tests. Linux only; never linked into the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "crypto/keys.h"
#include "netutil/tls_cert.h"

namespace tavro::server {

// Faults make the server misbehave on purpose.
struct Faults {
  bool reject_upgrade = false;      // answer the upgrade with 403 Forbidden
  bool bare_newline = false;        // end the response's header block with "\n"
  bool silent = false;              // accept TLS, then never answer
  bool wrong_hello_key = false;     // seal the assignment with a wrong key
  bool lenient_hello = false;       // answer a client hello that does not open with our key,
                                    // as a server holding the wrong private key does
  bool hello_with_records = false;  // send the server hello and the first records in one write
  int close_after_ms = 0;           // send a close record after this long (0: never)
  int keepalive_ms = 0;             // send a keepalive record this often (0: never)
  bool unknown_records = false;     // send a record of an unknown type right after the hello
  bool stop_reading = false;        // after the hello, never read the client's records
  int upgrade_delay_ms = 0;         // wait this long before answering the upgrade
};

// SessionEvent describes what a session saw, for tests and logs.
struct RecordEvent {
  uint8_t type = 0;
  size_t payload_len = 0;
  uint64_t counter = 0;  // the client's record counter of this record
};

// ServerLogger is the server's process-wide logger: standard error, prefix
// "tavro-server: ". It must never be deleted.
Logger& ServerLogger();

struct Options {
  std::string listen = "127.0.0.1:0";
  netutil::CertKeyPEM certificate;
  crypto::KeyPair static_key;
  std::string pool = "10.77.0.0/24";
  std::vector<std::string> dns;
  // echo sends every data record back; otherwise packets go through a TUN
  // device named tun_name.
  bool echo = true;
  std::string tun_name = "tavro-srv0";
  // tun_offloads asks the kernel for TCP segmentation and checksum offloads
  // on the TUN device (used when it agrees).
  bool tun_offloads = true;
  // allowed_clients are the client static public keys admitted; empty
  // admits any client.
  std::vector<crypto::Key> allowed_clients;
  Faults faults;
  // logger receives the server's log lines; nullptr: standard error.
  Logger* logger = nullptr;
  // on_record is called from a session's thread for every record received.
  std::function<void(const RecordEvent&)> on_record;
  // on_session_end is called with the reason when a session ends.
  std::function<void(const std::string&)> on_session_end;
};

class Server {
 public:
  virtual ~Server() = default;
  // Start listens and serves in threads of its own until Stop.
  static Result<std::unique_ptr<Server>> Start(Options options);
  // Address returns the listening address, "host:port".
  virtual std::string Address() const = 0;
  // Stop closes the listener and every session and waits for their
  // threads. Called by the destructor too.
  virtual void Stop() = 0;
};

}  // namespace tavro::server
