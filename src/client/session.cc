// The live session: record writing under the write lock through the
// coalescing writer, record reading through the buffered reader, and the
// orderly close.
#include "client/session_internal.h"

#include <thread>

#include "base/mutex.h"
#include "base/stop.h"

namespace tavro::client {

connSession::connSession(std::unique_ptr<netutil::TlsConn> conn, std::chrono::milliseconds close_timeout)
    : conn_(std::move(conn)),
      br_(*conn_, kReaderSize),
      bw_(*conn_, kWriterSize),
      out_(bw_),
      close_timeout_(close_timeout) {}

connSession::~connSession() {
  // A session dropped without Close still stops its flush task before the
  // connection goes away.
  cancel_.request_stop();
  out_.WaitPeriodicFlush();
}

void connSession::Start(orlo::HandshakeResult result) {
  keys_ = std::move(result.keys);
  hello_ = std::move(result.hello);
  out_.StartPeriodicFlush(cancel_.get_token());
}

// sealInto seals one record straight into the coalescing buffer, where it
// leaves from: the payload's one copy on its way out. A record larger than
// the whole buffer (never a packet) takes the copying path.
Status connSession::sealInto(netutil::CoalesceWriter::Batch& batch, uint8_t type, std::span<const uint8_t> payload) {
  const size_t total = orlo::SealedRecordLen(payload.size());
  if (payload.size() > orlo::kMaxRecordPayload || total > batch.Capacity()) {
    return keys_.WriteRecord(batch, type, payload);
  }
  auto dst = batch.Reserve(total);
  if (!dst) return Fail(dst.error());
  if (auto st = keys_.SealRecord(*dst, type, payload); !st) return st;
  return batch.Commit(total);
}

Status connSession::writeRecord(uint8_t type, std::span<const uint8_t> payload) {
  MutexLock lock(writeM_);
  netutil::CoalesceWriter::Batch batch(out_);
  if (auto st = sealInto(batch, type, payload); !st) return st;
  return batch.End(true);
}

Status connSession::WriteRecords(uint8_t type, std::span<const std::span<const uint8_t>> payloads, bool more_coming) {
  MutexLock lock(writeM_);
  netutil::CoalesceWriter::Batch batch(out_);
  for (std::span<const uint8_t> p : payloads) {
    if (auto st = sealInto(batch, type, p); !st) return st;
  }
  return batch.End(more_coming);
}

bool connSession::RecordBuffered() const {
  std::span<const uint8_t> b = br_.Peek();
  if (b.size() < orlo::kRecordHeaderLen) return false;
  const size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
  return b.size() >= orlo::kRecordHeaderLen + n;
}

Result<orlo::Record> connSession::readRecord() {
  bufConn bc(br_, *conn_);
  return keys_.ReadRecord(bc);
}

Result<orlo::RecordView> connSession::ReadRecordInto(std::vector<uint8_t>& buf) {
  bufConn bc(br_, *conn_);
  return keys_.ReadRecordInto(bc, buf);
}

// The record is opened where the TLS layer decrypted it, in br_'s buffer.
Result<orlo::RecordSlice> connSession::ReadRecordInPlace(std::vector<uint8_t>&) {
  auto header = br_.Take(orlo::kRecordHeaderLen);
  if (!header) return Fail(header.error());
  auto n = orlo::RecordBodyLen(*header);
  if (!n) return Fail(n.error());
  auto sealed = br_.Take(*n);
  if (!sealed) return Fail(sealed.error());
  return keys_.OpenRecord(*sealed);
}

Status connSession::Close() {
  // A peer that stopped reading leaves a writer stuck on the socket, holding
  // the write lock. The close record and the last flush get close_timeout_;
  // after that the connection is shut under them, which fails the stuck write.
  std::jthread watchdog([this](std::stop_token done) {
    if (!WaitForStopFor(done, close_timeout_)) (void)conn_->Close();
  });
  conn_->SetWriteDeadline(netutil::Clock::now() + close_timeout_);
  (void)writeRecord(orlo::RecordClose, {});
  (void)out_.Flush();
  watchdog.request_stop();
  watchdog.join();
  cancel_.request_stop();
  out_.WaitPeriodicFlush();
  if (auto st = conn_->Close(); !st && !st.error().Is(netutil::kClosed)) return st;
  return {};
}

Result<std::unique_ptr<Session>> DialSession(const clientcfg::Bundle& bundle) {
  auto s = dialSession(bundle, DialOptions{});
  if (!s) return Fail(s.error());
  return std::unique_ptr<Session>(std::move(*s));
}

Result<std::unique_ptr<Session>> DialSessionAt(const clientcfg::Bundle& bundle, std::string_view address,
                                               std::stop_token stop) {
  DialOptions options;
  options.connect_ip = std::string(address);
  options.stop = std::move(stop);
  auto s = dialSession(bundle, options);
  if (!s) return Fail(s.error());
  return std::unique_ptr<Session>(std::move(*s));
}

}  // namespace tavro::client
