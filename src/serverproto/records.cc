/*
 * Seals and opens the server's records. On the wire a record is a 4-byte big-endian box length,
 * then the box: the type byte and payload encrypted in place, then the 16-byte tag. Each direction
 * has its own Sealer and counter, and a record's nonce is its counter, so records open only in the
 * order they were sealed. Reading takes the header, bounds the length, reads the box, opens it
 * where it lies and copies the payload out.
 */
#include "serverproto/records.h"

#include <fmt/format.h>

#include "crypto/wipe.h"
#include "serverproto/seal.h"

namespace tavro::serverproto {

namespace {

constexpr size_t kLenSize = 4;
// The smallest box is a bare tag; the largest holds the type byte, a kMaxRecordPayload payload and
// the tag: 1 + 65534 + 16 = 65551.
constexpr uint32_t kMinBox = 16;
constexpr uint32_t kMaxBox = 65551;

// The counter goes big-endian into the last 8 of the 12 nonce bytes and the first 4 stay zero: n =
// 1 gives eleven zero bytes, then 0x01.
NonceBytes CounterNonce(uint64_t n) {
  NonceBytes nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

// The cause is ErrRecord, so Is(ErrRecord) holds while the text carries the reason.
Error BadRecord(const std::string& why) {
  return Error::Wrapped(fmt::format("{}: {}", ErrRecord.text, why), Error::From(ErrRecord));
}

}  // namespace

struct SessionKeys::Direction {
  Direction(const crypto::Key& key, bool seal) : sealer(key, seal) {}
  Sealer sealer;
};

SessionKeys::SessionKeys() = default;
SessionKeys::SessionKeys(SessionKeys&&) noexcept = default;
SessionKeys& SessionKeys::operator=(SessionKeys&&) noexcept = default;

SessionKeys::~SessionKeys() {
  crypto::Wipe(send_key_);
  crypto::Wipe(recv_key_);
}

Result<SessionKeys> SessionKeys::Make(const crypto::Key& send_key, const crypto::Key& recv_key) {
  SessionKeys k;
  k.send_key_ = send_key;
  k.recv_key_ = recv_key;
  k.send_ = std::make_unique<Direction>(send_key, true);
  k.recv_ = std::make_unique<Direction>(recv_key, false);
  return k;
}

Status SessionKeys::SealRecordInto(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordPayload) return FailMsg("serverproto: record payload too large");
  if (out.size() != RecordWireSize(payload.size())) return FailMsg("serverproto: seal: wrong buffer size");
  // For a 2-byte payload the box is 1 + 2 + 16 = 19, the header reads 00 00 00 13 and out holds 23
  // bytes.
  const size_t box = 1 + payload.size() + kTagSize;
  for (size_t i = 0; i < kLenSize; ++i) out[i] = static_cast<uint8_t>(box >> (8 * (kLenSize - 1 - i)));
  out[kLenSize] = type;
  std::copy(payload.begin(), payload.end(), out.begin() + kLenSize + 1);
  // The counter advances before sealing; the two size checks above return without touching it.
  const NonceBytes nonce = CounterNonce(send_n_++);
  std::span<uint8_t> text(out.data() + kLenSize, 1 + payload.size());
  std::span<uint8_t, kTagSize> tag(out.data() + out.size() - kTagSize, kTagSize);
  return send_->sealer.Seal(nonce, {}, text, tag);
}

Result<std::vector<uint8_t>> SessionKeys::SealRecord(uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordPayload) return FailMsg("serverproto: record payload too large");
  std::vector<uint8_t> out(RecordWireSize(payload.size()));
  if (auto st = SealRecordInto(out, type, payload); !st) return Fail(st.error());
  return out;
}

Status SessionKeys::WriteRecord(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  auto wire = SealRecord(type, payload);
  if (!wire) return Fail(wire.error());
  return w.Write(*wire);
}

Result<size_t> SessionKeys::BoxLen(std::span<const uint8_t> header) {
  uint32_t box = 0;
  for (size_t i = 0; i < kLenSize; ++i) box = (box << 8) | header[i];
  if (box < kMinBox || box > kMaxBox) return Fail(BadRecord(fmt::format("length {}", box)));
  return size_t{box};
}

Result<RecordRef> SessionKeys::OpenRecordInPlace(std::span<uint8_t> box) {
  // Expects at least kTagSize bytes, as BoxLen ensures on the ReadRecord path; the tag is the last
  // 16.
  std::span<uint8_t> text(box.data(), box.size() - kTagSize);
  std::span<const uint8_t, kTagSize> tag(box.data() + text.size(), kTagSize);
  if (!recv_->sealer.Open(CounterNonce(recv_n_), {}, text, tag)) {
    return Fail(BadRecord(fmt::format("record {} does not open", recv_n_)));
  }
  // The counter advances only once the tag checks; a 16-byte box still advances it, then fails as
  // empty.
  ++recv_n_;
  if (text.empty()) return Fail(BadRecord("empty record"));
  return RecordRef{text[0], text.subspan(1)};
}

Result<Record> SessionKeys::ReadRecord(Reader& r) {
  uint8_t len_bytes[kLenSize];
  if (auto st = ReadFull(r, len_bytes); !st) return Fail(st.error());
  auto box = BoxLen(len_bytes);
  if (!box) return Fail(box.error());
  std::vector<uint8_t> buf(*box);
  if (auto st = ReadFull(r, buf); !st) return Fail(st.error());
  auto rec = OpenRecordInPlace(buf);
  if (!rec) return Fail(rec.error());
  // The payload is copied out because buf lives only in this call.
  return Record{rec->type, {rec->payload.begin(), rec->payload.end()}};
}

}  // namespace tavro::serverproto
