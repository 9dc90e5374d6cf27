/*
 * Frames each record as a four-byte big-endian length followed by the sealed type byte, payload
 * and tag, and turns such bytes back into records. On the send side, SealRecord builds the frame
 * in place and seals it under the nonce taken from SendN. WriteRecord does the same into the
 * reused send_buf_ and hands the frame to one Write call. On the receive side, readRecord reads
 * the header, checks the length with RecordBodyLen, reads the body and opens it in place under
 * RecvN. initSend and initRecv create each direction's AEAD instance on first use, and each
 * touches only its own half.
 */
#include "orlo/record.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/wipe.h"

namespace tavro::orlo {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

Nonce RecordNonce(uint64_t n) {
  Nonce nonce{};
  // Counter bytes go to positions 4..11, most significant first; positions 0..3 stay zero from the
  // value-initialisation. For n=0x0102, nonce[10]=0x01 and nonce[11]=0x02.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

SessionKeys::~SessionKeys() {
  crypto::Wipe(SendKey);
  crypto::Wipe(RecvKey);
}

Status SessionKeys::initSend() {
  // Once the instance exists this returns at once, so every seal can call it cheaply.
  if (sendAEAD_) return {};
  auto a = cipherAEAD::New(SendKey);
  if (!a) return Fail(a.error());
  sendAEAD_.emplace(std::move(*a));
  return {};
}

Status SessionKeys::initRecv() {
  if (recvAEAD_) return {};
  auto a = cipherAEAD::New(RecvKey);
  if (!a) return Fail(a.error());
  recvAEAD_.emplace(std::move(*a));
  return {};
}

Result<SessionKeys> NewSessionKeys(const crypto::Key& send_key, const crypto::Key& recv_key) {
  SessionKeys k;
  k.SendKey = send_key;
  k.RecvKey = recv_key;
  // Both instances are made here, so the result fails as a whole if either key is refused.
  if (auto st = k.initSend(); !st) return Fail(st.error());
  if (auto st = k.initRecv(); !st) return Fail(st.error());
  return k;
}

Result<size_t> RecordBodyLen(std::span<const uint8_t> header) {
  // Reads only the first four bytes, so the caller must pass at least kRecordHeaderLen of them.
  const uint32_t n = GetU32(header.data());
  if (n < kMinSealedLen || n > kMaxSealedLen) {
    return Fail(Error::Wrapped(fmt::format("{}: len={}", ErrBadFrame.text, n), Error::From(ErrBadFrame)));
  }
  return size_t{n};
}

// The record is built in out: header, type, payload, then sealed in place
// with the tag appended.
Status SessionKeys::SealRecord(std::span<uint8_t> out, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordPayload) return Fail(ErrFrameTooLarge);
  if (out.size() != SealedRecordLen(payload.size())) return FailMsg("orlo: seal: wrong buffer size");
  if (auto st = initSend(); !st) return st;
  const size_t plain_len = 1 + payload.size();
  uint8_t* p = out.data();
  // The length counts the type byte, payload and tag but not the header: a 1280-byte payload gives
  // 1297.
  PutU32(p, static_cast<uint32_t>(plain_len + kTagLen));
  p[kRecordHeaderLen] = type;
  std::copy(payload.begin(), payload.end(), p + kRecordHeaderLen + 1);
  // The counter is taken only after both size checks pass, so a refused payload or buffer leaves
  // SendN unchanged.
  const Nonce nonce = RecordNonce(SendN++);
  return sendAEAD_->Seal(nonce, {}, out.subspan(kRecordHeaderLen), plain_len);
}

Status SessionKeys::WriteRecord(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordPayload) return Fail(ErrFrameTooLarge);
  const size_t total = SealedRecordLen(payload.size());
  // Sized once for the largest record, so it never grows again.
  if (send_buf_.size() < total) send_buf_.resize(kRecordHeaderLen + kMaxSealedLen);
  std::span<uint8_t> out(send_buf_.data(), total);
  if (auto st = SealRecord(out, type, payload); !st) return st;
  return w.Write(out);
}

Result<RecordSlice> SessionKeys::OpenRecord(std::span<uint8_t> sealed) {
  if (auto st = initRecv(); !st) return Fail(st.error());
  // RecvN is used here but advanced only after a successful open, so a tampered or replayed record
  // leaves it in place.
  auto plain_len = recvAEAD_->Open(RecordNonce(RecvN), {}, sealed);
  if (!plain_len) {
    return Fail(Error::Wrapped(fmt::format("{}: decrypt: {}", ErrBadFrame.text, plain_len.error().text()),
                               Error::From(ErrBadFrame)));
  }
  ++RecvN;
  // An empty plaintext has no type byte. RecvN has already moved past it.
  if (*plain_len == 0) return Fail(ErrBadFrame);
  return RecordSlice{sealed[0], sealed.subspan(1, *plain_len - 1)};
}

Result<RecordView> SessionKeys::ReadRecordInto(Reader& r, std::vector<uint8_t>& buf) {
  return readRecord(r, buf, kMaxSealedLen);
}

// readRecord reads one record into buf, growing it to at least grow_to
// bytes when it is too small for the record.
Result<RecordView> SessionKeys::readRecord(Reader& r, std::vector<uint8_t>& buf, size_t grow_to) {
  if (auto st = initRecv(); !st) return Fail(st.error());
  uint8_t header[kRecordHeaderLen];
  if (auto st = ReadFull(r, header); !st) return Fail(st.error());
  auto n = RecordBodyLen(header);
  if (!n) return Fail(n.error());
  // ReadRecordInto passes kMaxSealedLen so buf reaches full size on its first record; ReadRecord
  // passes 0 and gets exactly n bytes.
  if (buf.size() < *n) buf.resize(std::max<size_t>(*n, grow_to));
  std::span<uint8_t> sealed(buf.data(), *n);
  if (auto st = ReadFull(r, sealed); !st) return Fail(st.error());
  auto rec = OpenRecord(sealed);
  if (!rec) return Fail(rec.error());
  return RecordView{rec->type, rec->payload};
}

Result<Record> SessionKeys::ReadRecord(Reader& r) {
  std::vector<uint8_t> buf;
  auto view = readRecord(r, buf, 0);
  if (!view) return Fail(view.error());
  // Drop the type byte and the tag; the buffer becomes the caller's payload.
  const uint8_t type = view->type;
  const size_t len = view->payload.size();
  // Erasing the type byte shifts the payload to the front; the resize then cuts off the tag behind
  // it.
  buf.erase(buf.begin());
  buf.resize(len);
  return Record{type, std::move(buf)};
}

}  // namespace tavro::orlo
