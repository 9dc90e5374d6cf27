// Internals of session dialing, shared by session.cc, dial.cc and the tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/mutex.h"
#include "client/session.h"
#include "netutil/buffered_reader.h"
#include "netutil/coalescing_writer.h"
#include "netutil/tls_conn.h"

namespace tavro::client {

inline constexpr char kDefaultPort[] = "443";
inline constexpr char kUpgradePath[] = "/tavro/v1/tunnel";
inline constexpr char kUpgradeToken[] = "tavro/1";
// The reader holds more than one TLS record's worth of tunnel records, so
// the inbound pump finds a run of whole records to take in one batch, and
// at least the largest record, which is opened in place there.
inline constexpr size_t kReaderSize = 65536 + 4096;
static_assert(kReaderSize >= orlo::kRecordHeaderLen + orlo::kMaxSealedLen);
inline constexpr size_t kWriterSize = 65536;
// A single line of the upgrade response may not be longer than this.
inline constexpr size_t kMaxUpgradeLineLen = 65536;

// DialOptions are the limits of dialing, and the trust roots; tests shorten
// the limits and bring their own CA.
struct DialOptions {
  std::chrono::milliseconds dial_timeout{15000};       // TCP connect plus TLS handshake
  std::chrono::milliseconds handshake_timeout{20000};  // upgrade plus tunnel handshake
  std::string root_ca_pem;                             // empty: the system's roots
  std::chrono::milliseconds close_timeout{5000};       // Close's wait for a peer that stopped reading
  std::string connect_ip;  // when set, the address connected to instead of the server's name
  // How long data the server has not acknowledged may stay so before the
  // connection fails (the dead-server limit).
  std::chrono::seconds unacked_limit{kUnackedLimitSeconds};
  // A stop request gives the dial up wherever it waits, with kCancelled.
  std::stop_token stop;
};

// DialTarget is where to dial and the host name to present.
struct DialTarget {
  std::string address;  // "host:port" to connect to
  std::string host;     // Host header, server name and certificate name
};

// dialTarget works out the dial address and host from a bundle's Server.
DialTarget dialTarget(std::string_view server);

// UpgradeRequest returns the exact upgrade request for host.
std::string UpgradeRequest(std::string_view host);

// bufConn pairs the buffered reader with the connection: reads come from
// br, writes go to conn.
class bufConn final : public Stream {
 public:
  bufConn(netutil::BufferedReader& br, netutil::Conn& conn) : br_(br), conn_(conn) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return br_.Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return conn_.Write(data); }

 private:
  netutil::BufferedReader& br_;
  netutil::Conn& conn_;
};

// connSession is the Session that dialSession builds. Members in order of
// construction; see Session for the concurrency rules.
class connSession final : public Session {
 public:
  // connSession takes over conn; it is not yet usable for records.
  explicit connSession(std::unique_ptr<netutil::TlsConn> conn,
                       std::chrono::milliseconds close_timeout = DialOptions{}.close_timeout);
  ~connSession() override;

  // Start hands over the handshake's result and starts the flush task.
  void Start(orlo::HandshakeResult result);

  Status WriteRecord(uint8_t type, std::span<const uint8_t> payload) override { return writeRecord(type, payload); }
  Result<orlo::Record> ReadRecord() override { return readRecord(); }
  Result<orlo::RecordView> ReadRecordInto(std::vector<uint8_t>& buf) override;
  Result<orlo::RecordSlice> ReadRecordInPlace(std::vector<uint8_t>& spare) override;
  Status WriteRecords(uint8_t type, std::span<const std::span<const uint8_t>> payloads, bool more_coming) override;
  bool RecordBuffered() const override;
  Status Flush() override { return out_.Flush(); }
  Status Close() override;
  const orlo::ServerHelloInfo& Hello() const override { return hello_; }

  Status writeRecord(uint8_t type, std::span<const uint8_t> payload);
  Result<orlo::Record> readRecord();

  netutil::TlsConn& conn() { return *conn_; }
  netutil::BufferedReader& br() { return br_; }

 private:
  Status sealInto(netutil::CoalesceWriter::Batch& batch, uint8_t type, std::span<const uint8_t> payload)
      REQUIRES(writeM_);

  std::unique_ptr<netutil::TlsConn> conn_;
  netutil::BufferedReader br_;      // reader task only (and dialing before it)
  netutil::BufferedWriter bw_;      // under out_
  netutil::CoalesceWriter out_;     // every record is written here
  orlo::SessionKeys keys_;          // send half under writeM_, receive half reader-only
  orlo::ServerHelloInfo hello_;     // read-only after Start
  Mutex writeM_;               // the write lock: one record writer at a time
  std::stop_source cancel_;         // stops the flush task of out_
  std::chrono::milliseconds close_timeout_;
};

// dialSession is DialSession with adjustable limits and trust roots.
Result<std::unique_ptr<connSession>> dialSession(const clientcfg::Bundle& bundle, const DialOptions& options);

}  // namespace tavro::client
