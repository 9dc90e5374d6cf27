// The record layer: after the handshake every message of the tunnel is a
// length-prefixed ChaCha20-Poly1305 box of a type byte and a payload, sealed
// with the direction's key and the direction's record counter as nonce.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keys.h"
#include "orlo/aead.h"
#include "orlo/wire.h"

namespace tavro::orlo {

// Record is an opened record whose payload the caller owns.
struct Record {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// RecordView is an opened record whose payload lives in a caller's buffer.
struct RecordView {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
};

// RecordSlice is an opened record whose payload lies, writable, in the
// buffer it arrived in (opened in place).
struct RecordSlice {
  uint8_t type = 0;
  std::span<uint8_t> payload;
};

// SealedRecordLen is the size on the wire of a record whose payload has n
// bytes: header, type byte, payload, tag.
constexpr size_t SealedRecordLen(size_t n) { return kRecordOverhead + n; }

// RecordBodyLen reads a record header: the length of the sealed body that
// follows it. Fails with "orlo: bad frame: len=N" outside 16..65551.
Result<size_t> RecordBodyLen(std::span<const uint8_t> header);

// SessionKeys holds the two directional keys and counters of one session.
//
// Concurrency: the send half (SendKey, SendN, the sealing instance and the
// send buffer) is used only by WriteRecord, the receive half only by
// ReadRecord/ReadRecordInto, so one writer and one reader may run at the
// same time. Writers must be serialised by the caller, and so must readers.
// The keys are wiped when the object is destroyed. Move-only.
class SessionKeys {
 public:
  SessionKeys() = default;
  SessionKeys(SessionKeys&&) = default;
  SessionKeys& operator=(SessionKeys&&) = default;
  ~SessionKeys();

  crypto::Key SendKey{};  // key of the records this side sends
  crypto::Key RecvKey{};  // key of the records this side receives
  uint64_t SendN = 0;     // counter of the next record to send
  uint64_t RecvN = 0;     // counter of the next record expected

  // WriteRecord seals one record and hands it to w in a single Write call.
  // A payload above 65534 bytes fails with ErrFrameTooLarge, writes nothing
  // and leaves SendN alone; otherwise SendN advances before the write, so it
  // has advanced even when the write fails (w's error is returned as is).
  Status WriteRecord(Writer& w, uint8_t type, std::span<const uint8_t> payload);

  // SealRecord is WriteRecord into out, which must be exactly
  // SealedRecordLen(payload.size()) bytes (the caller's send buffer, so the
  // record is built where it leaves from). Errors and SendN as WriteRecord.
  Status SealRecord(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> payload);

  // OpenRecord opens the sealed body of one record (what follows the header
  // RecordBodyLen read) in place. Errors as ReadRecord's decrypt and empty
  // cases, RecvN likewise.
  Result<RecordSlice> OpenRecord(std::span<uint8_t> sealed);

  // ReadRecord reads and opens one record; the payload is a fresh buffer.
  // Fails with kEOF when the stream ends right before the header or right
  // after it, kUnexpectedEOF inside either, "orlo: bad frame: len=N" for a
  // length outside 16..65551, "orlo: bad frame: decrypt: <why>" when the
  // record does not open (RecvN unchanged), and ErrBadFrame for an empty
  // plaintext (RecvN advanced). Other read errors pass up unchanged. After
  // any error the stream position is not to be trusted.
  Result<Record> ReadRecord(Reader& r);

  // ReadRecordInto is ReadRecord without allocation in the steady state:
  // the record is read into buf (grown once to the largest record; keep it
  // between calls) and the returned payload points into buf until its next
  // use. Errors are those of ReadRecord.
  Result<RecordView> ReadRecordInto(Reader& r, std::vector<uint8_t>& buf);

 private:
  friend Result<SessionKeys> NewSessionKeys(const crypto::Key& send_key, const crypto::Key& recv_key);
  // initSend and initRecv make the direction's instance on first need, so a
  // SessionKeys whose keys were set by hand also works. Each touches only
  // its own half.
  Status initSend();
  Status initRecv();
  Result<RecordView> readRecord(Reader& r, std::vector<uint8_t>& buf, size_t grow_to);

  std::optional<cipherAEAD> sendAEAD_;
  std::optional<cipherAEAD> recvAEAD_;
  std::vector<uint8_t> send_buf_;  // reused for every record sent
};

// NewSessionKeys returns keys with both counters at zero and both AEAD
// instances made, ready to be shared by one writer and one reader.
Result<SessionKeys> NewSessionKeys(const crypto::Key& send_key, const crypto::Key& recv_key);

// RecordNonce returns the nonce of record counter n: four zero bytes, then n
// as a 64-bit big-endian number.
Nonce RecordNonce(uint64_t n);

}  // namespace tavro::orlo
