// Batching of the session's many small record writes into few large writes
// on the TLS connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/mutex.h"

namespace tavro::netutil {

// BufferedWriter is a write buffer of fixed capacity in front of dst:
//  - a write is copied into the free space; when it does not fit, the buffer
//    is filled, written to dst in one write, and the rest continues into the
//    emptied buffer; what does not fit while the buffer is empty goes to dst
//    directly without copying;
//  - Flush hands everything buffered to dst in one write;
//  - the first error of dst is kept: every later Write and Flush returns it
//    at once and writes nothing.
// Not safe for concurrent use. dst must outlive the writer.
class BufferedWriter final : public Writer {
 public:
  BufferedWriter(Writer& dst, size_t capacity);

  Status Write(std::span<const uint8_t> data) override;
  Status Flush();
  size_t Buffered() const { return len_; }
  size_t Available() const { return buf_.size() - len_; }
  size_t Capacity() const { return buf_.size(); }

  // Reserve returns n bytes of free space at the end of the buffer for the
  // caller to fill in place (no copy), flushing first when they do not fit;
  // n must not exceed Capacity(). Commit(n) then takes them as written. The
  // space stays the caller's until the next call on this writer.
  Result<std::span<uint8_t>> Reserve(size_t n);
  void Commit(size_t n) { len_ += n; }

 private:
  Writer& dst_;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  Error err_;
};

inline constexpr size_t kCoalesceThreshold = 16384;
inline constexpr auto kFlushPeriod = std::chrono::milliseconds(2);

// CoalesceWriter lets several threads write whole records into a
// BufferedWriter: a Write that leaves 16384 bytes or more buffered flushes at
// once; the rest waits for the flush task (at most 2 ms) or an explicit
// Flush. Write and Flush may be called from any thread; mu_ makes each
// exclusive and is held while the destination writes. The flush task sleeps
// without a timer while nothing is buffered, so an idle tunnel costs no
// wake-ups; bytes left buffered arm it (see armLocked).
class CoalesceWriter final : public Writer {
 public:
  // bw must outlive this writer.
  explicit CoalesceWriter(BufferedWriter& bw) : bw_(bw) {}
  // Stops the flush task (with its last flush) if it still runs.
  ~CoalesceWriter() override;

  // Write takes data whole into the buffer or returns the destination's
  // (kept) error.
  Status Write(std::span<const uint8_t> data) override;
  // Flush writes out everything buffered; returns the kept error if any.
  Status Flush();

  // Batch writes several records under one hold of the lock: a Writer to
  // hand to the record layer record by record, flushing whenever 16384
  // bytes or more are buffered, as Write does. End says whether more data
  // is on its way right behind the batch (packets pending on the device);
  // when none is, the batch is flushed at once, because nothing would join
  // it before the tick. Both ends of the tunnel follow that rule, through
  // MoreComing.
  class Batch final : public Writer {
   public:
    explicit Batch(CoalesceWriter& w) : w_(w), lock_(w.mu_) {}
    // The analysis cannot see that lock_ holds w_.mu_ for the batch's life.
    Status Write(std::span<const uint8_t> data) override NO_THREAD_SAFETY_ANALYSIS { return w_.writeLocked(data); }
    Status End(bool more_coming) NO_THREAD_SAFETY_ANALYSIS {
      if (!more_coming) return w_.bw_.Flush();
      w_.armLocked();
      return {};
    }
    // Reserve gives n bytes of the buffer to seal a record into in place;
    // a run that would pass 16384 bytes with them is flushed first, so the
    // TLS layer gets runs of at most 16 KiB (one TLS record each) whenever
    // the records allow. n at most Capacity(). Commit(n) takes them.
    Result<std::span<uint8_t>> Reserve(size_t n) NO_THREAD_SAFETY_ANALYSIS {
      if (w_.bw_.Buffered() > 0 && w_.bw_.Buffered() + n > kCoalesceThreshold) {
        if (auto st = w_.bw_.Flush(); !st) return Fail(st.error());
      }
      return w_.bw_.Reserve(n);
    }
    Status Commit(size_t n) NO_THREAD_SAFETY_ANALYSIS {
      w_.bw_.Commit(n);
      if (w_.bw_.Buffered() >= kCoalesceThreshold) return w_.bw_.Flush();
      return {};
    }
    size_t Capacity() const NO_THREAD_SAFETY_ANALYSIS { return w_.bw_.Capacity(); }

   private:
    CoalesceWriter& w_;
    MutexLock lock_;
  };

  // StartPeriodicFlush starts the flush task and returns at once. The task
  // flushes every 2 ms, ignoring errors, until stop is requested on `stop`
  // (or this writer is destroyed), then flushes once more and ends. Call it
  // at most once.
  void StartPeriodicFlush(std::stop_token stop);
  // WaitPeriodicFlush waits until the flush task has ended (after stop was
  // requested). Returns at once if it never started.
  void WaitPeriodicFlush();

 private:
  void FlushLoop(std::stop_token stop);
  Status writeLocked(std::span<const uint8_t> data) REQUIRES(mu_);
  // armLocked wakes the flush task when bytes stay buffered and it sleeps
  // without a timer. Costs nothing (no system call) while it is armed.
  void armLocked() REQUIRES(mu_);

  Mutex mu_;
  BufferedWriter& bw_ GUARDED_BY(mu_);
  std::thread flusher_;  // owned by whoever calls Start/WaitPeriodicFlush
  std::stop_source own_stop_;
  // tick_mu_ guards only the flush task's sleep; it is taken after mu_ (by
  // armLocked) and never the other way round.
  Mutex tick_mu_;
  CondVar tick_cv_;
  bool idle_ GUARDED_BY(tick_mu_) = false;  // the flush task sleeps until armed
  bool armed_ GUARDED_BY(tick_mu_) = false;
};

// MoreComing is the idle-flush rule of both ends of the tunnel: the value
// for Batch::End after sealing a batch of packets read from the TUN device.
// The records wait for the flush tick only while the device holds further
// packets (`device_drained` false), which will join them; once it holds
// none, nothing would join them before the tick, so they go at once and a
// request never waits for the tick. Bulk traffic keeps its batches, because
// the device has packets pending. `flush_early` false turns the rule off:
// every batch waits for the tick.
constexpr bool MoreComing(bool device_drained, bool flush_early = true) { return !flush_early || !device_drained; }

}  // namespace tavro::netutil
