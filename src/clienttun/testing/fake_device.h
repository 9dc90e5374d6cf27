// FakeDevice: an in-memory Device for the engine's tests. Packets the test
// injects come out of Read; packets written are collected for the test.
// Reads, writes and opening can be made to fail. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "clienttun/device.h"

namespace tavro::clienttun {

class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::string name = std::string(kDefaultName));

  Status Close() override;
  std::string Name() const override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> packet) override;
  bool Pending() override;

  // Inject queues one packet for Read.
  void Inject(std::span<const uint8_t> packet);
  // FailReads makes a waiting Read and every later one fail with err;
  // FailWrites does the same for Write.
  void FailReads(Error err);
  void FailWrites(Error err);

  // Written returns the packets written so far, in order.
  std::vector<std::vector<uint8_t>> Written() const;
  // WaitWritten waits until at least n packets were written; false on timeout.
  bool WaitWritten(size_t n, std::chrono::milliseconds timeout) const;
  // WaitClosed waits until Close was called; false on timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) const;
  bool closed() const;
  int close_calls() const;

 private:
  const std::string name_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::deque<std::vector<uint8_t>> inbox_ GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> written_ GUARDED_BY(mu_);
  Error read_err_ GUARDED_BY(mu_);
  Error write_err_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int close_calls_ GUARDED_BY(mu_) = 0;
};

// FakeDeviceOpener opens FakeDevices for the engine and keeps a shared
// reference to each, so the test can drive the device the engine owns.
class FakeDeviceOpener {
 public:
  // FailOpen makes every later open fail with err (empty: succeed again).
  void FailOpen(Error err);

  // Opener returns a DeviceOpener bound to this object, which must outlive
  // it. Each successful open creates a FakeDevice named after the name
  // asked for ("Tavro" when empty).
  DeviceOpener Opener();

  // Last returns the most recently opened device, or nullptr.
  std::shared_ptr<FakeDevice> Last() const;
  // Opens returns the (name, address) of every open attempt.
  std::vector<std::pair<std::string, std::string>> Opens() const;

 private:
  Result<std::unique_ptr<Device>> Open(std::string_view name, std::string_view address);

  mutable Mutex mu_;
  Error fail_ GUARDED_BY(mu_);
  std::shared_ptr<FakeDevice> last_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> opens_ GUARDED_BY(mu_);
};

}  // namespace tavro::clienttun
