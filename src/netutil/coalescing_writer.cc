#include "base/mutex.h"
#include "netutil/coalescing_writer.h"

#include <algorithm>
#include <cstring>

namespace tavro::netutil {

BufferedWriter::BufferedWriter(Writer& dst, size_t capacity) : dst_(dst), buf_(capacity) {}

Status BufferedWriter::Write(std::span<const uint8_t> data) {
  while (data.size() > Available() && !err_) {
    if (len_ == 0) {
      // Large write into an empty buffer: hand it over without a copy.
      if (auto st = dst_.Write(data); !st) {
        err_ = st.error();
        break;
      }
      return {};
    }
    size_t n = Available();
    std::memcpy(buf_.data() + len_, data.data(), n);
    len_ += n;
    data = data.subspan(n);
    (void)Flush();
  }
  if (err_) return Fail(err_);
  std::memcpy(buf_.data() + len_, data.data(), data.size());
  len_ += data.size();
  return {};
}

Result<std::span<uint8_t>> BufferedWriter::Reserve(size_t n) {
  if (n > buf_.size()) return FailMsg("buffered writer: reservation above capacity");
  if (n > Available()) {
    if (auto st = Flush(); !st) return Fail(st.error());
  }
  if (err_) return Fail(err_);
  return std::span<uint8_t>(buf_.data() + len_, n);
}

Status BufferedWriter::Flush() {
  if (err_) return Fail(err_);
  if (len_ == 0) return {};
  if (auto st = dst_.Write(std::span<const uint8_t>(buf_.data(), len_)); !st) {
    err_ = st.error();
    return st;
  }
  len_ = 0;
  return {};
}

CoalesceWriter::~CoalesceWriter() {
  own_stop_.request_stop();
  WaitPeriodicFlush();
}

Status CoalesceWriter::Write(std::span<const uint8_t> data) {
  MutexLock lock(mu_);
  return writeLocked(data);
}

Status CoalesceWriter::writeLocked(std::span<const uint8_t> data) {
  if (auto st = bw_.Write(data); !st) return st;
  if (bw_.Buffered() >= kCoalesceThreshold) return bw_.Flush();
  armLocked();
  return {};
}

void CoalesceWriter::armLocked() {
  if (bw_.Buffered() == 0) return;
  MutexLock lock(tick_mu_);
  armed_ = true;
  if (idle_) tick_cv_.notify_one();
}

Status CoalesceWriter::Flush() {
  MutexLock lock(mu_);
  return bw_.Flush();
}

void CoalesceWriter::StartPeriodicFlush(std::stop_token stop) {
  flusher_ = std::thread([this, stop = std::move(stop)] { FlushLoop(stop); });
}

void CoalesceWriter::WaitPeriodicFlush() {
  if (flusher_.joinable()) flusher_.join();
}

void CoalesceWriter::FlushLoop(std::stop_token stop) {
  // Either the owner's stop or our own (destruction) ends the loop.
  std::stop_callback on_owner_stop(stop, [this] { own_stop_.request_stop(); });
  std::stop_token own = own_stop_.get_token();
  // Each round: sleep until a writer leaves bytes buffered (armed_), then
  // give them up to 2 ms to be joined or flushed by their writers, then
  // flush. A tunnel at rest thus wakes this task never; one under load at
  // most every 2 ms, as a ticker would.
  using Clock = std::chrono::steady_clock;
  for (;;) {
    {
      MutexLock lock(tick_mu_);
      idle_ = true;
      tick_cv_.wait(lock, own, [this]() REQUIRES(tick_mu_) { return armed_; });
      idle_ = false;
      armed_ = false;
      if (own.stop_requested()) break;
      const auto due = Clock::now() + kFlushPeriod;
      if (tick_cv_.wait_until(lock, own, due, [] { return false; }) || own.stop_requested()) break;
    }
    (void)Flush();
  }
  (void)Flush();
}

}  // namespace tavro::netutil
