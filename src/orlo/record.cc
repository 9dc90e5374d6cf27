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
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return nonce;
}

SessionKeys::~SessionKeys() {
  crypto::Wipe(SendKey);
  crypto::Wipe(RecvKey);
}

Status SessionKeys::initSend() {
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
  if (auto st = k.initSend(); !st) return Fail(st.error());
  if (auto st = k.initRecv(); !st) return Fail(st.error());
  return k;
}

// The record is built in one buffer: header, type, payload, then sealed in
// place with the tag appended, and handed to w whole.
Status SessionKeys::WriteRecord(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxRecordPayload) return Fail(ErrFrameTooLarge);
  if (auto st = initSend(); !st) return st;
  const size_t plain_len = 1 + payload.size();
  const size_t total = kRecordHeaderLen + plain_len + kTagLen;
  // Sized once for the largest record, so it never grows again.
  if (send_buf_.size() < total) send_buf_.resize(kRecordHeaderLen + kMaxSealedLen);
  uint8_t* p = send_buf_.data();
  PutU32(p, static_cast<uint32_t>(plain_len + kTagLen));
  p[kRecordHeaderLen] = type;
  std::copy(payload.begin(), payload.end(), p + kRecordHeaderLen + 1);
  const Nonce nonce = RecordNonce(SendN++);
  std::span<uint8_t> body(p + kRecordHeaderLen, plain_len + kTagLen);
  if (auto st = sendAEAD_->Seal(nonce, {}, body, plain_len); !st) return st;
  return w.Write(std::span<const uint8_t>(p, total));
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
  const uint32_t n = GetU32(header);
  if (n < kMinSealedLen || n > kMaxSealedLen) {
    return Fail(Error::Wrapped(fmt::format("{}: len={}", ErrBadFrame.text, n), Error::From(ErrBadFrame)));
  }
  if (buf.size() < n) buf.resize(std::max<size_t>(n, grow_to));
  std::span<uint8_t> sealed(buf.data(), n);
  if (auto st = ReadFull(r, sealed); !st) return Fail(st.error());
  auto plain_len = recvAEAD_->Open(RecordNonce(RecvN), {}, sealed);
  if (!plain_len) {
    return Fail(Error::Wrapped(fmt::format("{}: decrypt: {}", ErrBadFrame.text, plain_len.error().text()),
                               Error::From(ErrBadFrame)));
  }
  ++RecvN;
  if (*plain_len == 0) return Fail(ErrBadFrame);
  return RecordView{buf[0], std::span<const uint8_t>(buf.data() + 1, *plain_len - 1)};
}

Result<Record> SessionKeys::ReadRecord(Reader& r) {
  std::vector<uint8_t> buf;
  auto view = readRecord(r, buf, 0);
  if (!view) return Fail(view.error());
  // Drop the type byte and the tag; the buffer becomes the caller's payload.
  const uint8_t type = view->type;
  const size_t len = view->payload.size();
  buf.erase(buf.begin());
  buf.resize(len);
  return Record{type, std::move(buf)};
}

}  // namespace tavro::orlo
