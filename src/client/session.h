// A live tunnel session: a TLS connection to the tunnel server, switched by
// an HTTP/1.1 upgrade to the tunnel protocol, with its record keys and the
// server's assignment. The engine sends and receives records through it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientcfg/bundle.h"
#include "orlo/handshake.h"
#include "orlo/record.h"

namespace tavro::client {

// kUnackedLimitSeconds: a live session's data left unacknowledged by the
// server for this long ends it. The engine writes a keepalive every 15 s,
// so a server that has gone away is noticed within about 60 s.
inline constexpr int kUnackedLimitSeconds = 45;

// kUpgradeRejected is the kind of the dial's "upgrade rejected: ..." error.
inline constexpr ErrorKind kUpgradeRejected{"upgrade rejected"};

// Session is one open tunnel session (the dialled `connSession`).
//
// Concurrency: WriteRecord may be called from several tasks at once (the
// writers take turns under the session's write lock, so records go out whole
// and with consecutive counters); ReadRecord / ReadRecordInto from one task
// only, in parallel with the writers; Close from any task, once.
class Session {
 public:
  virtual ~Session() = default;

  // WriteRecord seals one record of the given type and queues it for the
  // server; queued records leave within about 2 ms, at once when 16 KiB
  // have gathered. Fails with orlo::ErrFrameTooLarge for a payload above
  // 65534 bytes, or with the connection's first write error, which every
  // later call returns too.
  virtual Status WriteRecord(uint8_t type, std::span<const uint8_t> payload) = 0;

  // WriteRecords writes one record of the given type per payload, in order,
  // as one batch: the writers' turn is taken once. more_coming says whether
  // more packets are waiting right behind these; when none are, the batch
  // is pushed to the connection at once instead of at the next flush tick.
  // Errors as WriteRecord's; the records before a failing one are queued.
  virtual Status WriteRecords(uint8_t type, std::span<const std::span<const uint8_t>> payloads, bool more_coming) {
    for (std::span<const uint8_t> p : payloads) {
      if (auto st = WriteRecord(type, p); !st) return st;
    }
    return more_coming ? Status{} : Flush();
  }

  // RecordBuffered reports whether a whole record has already arrived, so
  // that ReadRecordInto would return it without waiting. From the reader's
  // task only. False when the session cannot tell.
  virtual bool RecordBuffered() const { return false; }

  // ReadRecord waits for the next record from the server; the caller owns
  // the payload. Errors are those of orlo::SessionKeys::ReadRecord ("EOF"
  // when the server ends the connection); after Close it fails.
  virtual Result<orlo::Record> ReadRecord() = 0;
  // ReadRecordInto is ReadRecord reusing buf; the payload points into buf.
  virtual Result<orlo::RecordView> ReadRecordInto(std::vector<uint8_t>& buf) = 0;

  // ReadRecordInPlace is ReadRecordInto without a copy where the session
  // can: the payload, writable, lies in the session's own read buffer, and
  // stays valid through further reads of records that RecordBuffered
  // reported, until a read that has to wait. A session that cannot opens
  // into spare instead (the default). From the reader's task only.
  virtual Result<orlo::RecordSlice> ReadRecordInPlace(std::vector<uint8_t>& spare) {
    auto rec = ReadRecordInto(spare);
    if (!rec) return Fail(rec.error());
    const size_t at = static_cast<size_t>(rec->payload.data() - spare.data());
    return orlo::RecordSlice{rec->type, std::span(spare.data() + at, rec->payload.size())};
  }

  // Flush pushes the records queued so far to the connection now instead of
  // at the next flush tick. Fails with the connection's first write error.
  virtual Status Flush() = 0;

  // Close sends a close record (failure ignored), flushes, stops the flush
  // task and closes the connection, which wakes a waiting reader. Returns
  // the error of closing the connection.
  virtual Status Close() = 0;

  // Hello returns the server's assignment (either field may be empty).
  virtual const orlo::ServerHelloInfo& Hello() const = 0;
};

// DialSession dials the bundle's server: TCP and TLS 1.3 (15 s), the
// upgrade to "/tavro/v1/tunnel" and the tunnel handshake (20 s). The caller
// owns the session and must Close it. Errors, each with nothing left open:
//   the error of clientcfg::Validate, "server key: ...", "client key: ...",
//   "tls dial: ...", the upgrade write error, "read upgrade status: ...",
//   "upgrade rejected: <status line>", the header read error (e.g. "EOF"),
//   "handshake: ...".
Result<std::unique_ptr<Session>> DialSession(const clientcfg::Bundle& bundle);

// ServerPort is the TCP port a dial to `server` ("host:port" or a bare
// host, as the credentials give it) connects to; 0 when the port does not
// parse.
uint16_t ServerPort(std::string_view server);

// DialSessionAt is DialSession connecting to `address` (an IP address, at
// the bundle's port) instead of looking the server's name up again, so
// that the session goes exactly where the host route to the server leads.
// The name still serves for the server name, the Host header and the
// certificate check. An empty address dials by name. A stop request on
// `stop` gives the dial up wherever it waits, with netutil::kCancelled.
Result<std::unique_ptr<Session>> DialSessionAt(const clientcfg::Bundle& bundle, std::string_view address,
                                               std::stop_token stop = {});

}  // namespace tavro::client
