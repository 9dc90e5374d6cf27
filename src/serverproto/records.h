// The tunnel server's side of the record layer: it seals with the
// server-to-client key and opens with the client-to-server key. Written
// apart from the client's record code on purpose, so that a test between
// the two sides checks each against an independent reading of the format.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keys.h"

namespace tavro::serverproto {

// Record types as the server knows them.
inline constexpr uint8_t kRecordData = 1;
inline constexpr uint8_t kRecordKeepalive = 2;
inline constexpr uint8_t kRecordClose = 4;

// Largest payload of a record.
inline constexpr size_t kMaxRecordPayload = 65534;

// ErrRecord is the cause of every record format or authentication failure
// seen by the server ("serverproto: bad record: ...").
inline constexpr ErrorKind ErrRecord{"serverproto: bad record"};

struct Record {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// RecordRef is a record opened in place: the payload lies in the buffer the
// record arrived in.
struct RecordRef {
  uint8_t type = 0;
  std::span<uint8_t> payload;
};

// Sizes on the wire: the length header, and a whole record of n payload
// bytes (header, type byte, payload, tag).
inline constexpr size_t kRecordLenSize = 4;
constexpr size_t RecordWireSize(size_t n) { return kRecordLenSize + 1 + n + 16; }

// SessionKeys is the server's pair of record directions. As on the client,
// the send half and the receive half share nothing, so one writer and one
// reader may use it at once; callers serialise writers. Move-only; keys are
// wiped on destruction.
class SessionKeys {
 public:
  // Make returns keys with both counters at zero; send_key seals
  // server-to-client records, recv_key opens client-to-server records.
  static Result<SessionKeys> Make(const crypto::Key& send_key, const crypto::Key& recv_key);

  SessionKeys(SessionKeys&&) noexcept;
  SessionKeys& operator=(SessionKeys&&) noexcept;
  ~SessionKeys();

  // SealRecord returns the record's wire bytes (header and sealed part) and
  // advances SendN. A payload above kMaxRecordPayload fails and leaves the
  // counter alone.
  Result<std::vector<uint8_t>> SealRecord(uint8_t type, std::span<const uint8_t> payload);
  // SealRecordInto is SealRecord into out, exactly RecordWireSize(payload
  // size) bytes of the caller's send buffer; no allocation.
  Status SealRecordInto(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> payload);
  // WriteRecord seals and writes one record with a single Write call.
  Status WriteRecord(Writer& w, uint8_t type, std::span<const uint8_t> payload);
  // ReadRecord reads and opens one record. Stream ends give kEOF or
  // kUnexpectedEOF as from ReadFull; a bad length, a failed open or an
  // empty plaintext give ErrRecord (RecvN advances only when it opened).
  Result<Record> ReadRecord(Reader& r);
  // BoxLen reads a record's length header (kRecordLenSize bytes): the size
  // of the sealed box behind it, or ErrRecord when out of bounds.
  static Result<size_t> BoxLen(std::span<const uint8_t> header);
  // OpenRecordInPlace opens the box behind a header where it lies. Errors
  // and RecvN as ReadRecord's.
  Result<RecordRef> OpenRecordInPlace(std::span<uint8_t> box);

  uint64_t SendN() const { return send_n_; }
  uint64_t RecvN() const { return recv_n_; }
  // SetSendN lets fault tests send a record out of sequence.
  void SetSendN(uint64_t n) { send_n_ = n; }

  const crypto::Key& SendKey() const { return send_key_; }
  const crypto::Key& RecvKey() const { return recv_key_; }

 private:
  struct Direction;
  SessionKeys();

  crypto::Key send_key_{};
  crypto::Key recv_key_{};
  uint64_t send_n_ = 0;
  uint64_t recv_n_ = 0;
  std::unique_ptr<Direction> send_;
  std::unique_ptr<Direction> recv_;
};

}  // namespace tavro::serverproto
