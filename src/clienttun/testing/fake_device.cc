/*
 * An in-memory Device for tests. Inject queues packets that Read hands out in order, blocking
 * until a packet, an injected read error or Close arrives; Write records packets for the test to
 * inspect or wait on. One mutex guards all state, and one condition variable wakes every waiter,
 * which rechecks its own condition. FakeDeviceOpener records each open and gives the engine a
 * SharedDevice over a FakeDevice the test keeps through Last, so both see the same device.
 */
#include "base/mutex.h"
#include "clienttun/testing/fake_device.h"

#include <algorithm>
#include <cstring>

namespace tavro::clienttun {

FakeDevice::FakeDevice(std::string name) : name_(std::move(name)) {}

Status FakeDevice::Close() {
  MutexLock lock(mu_);
  ++close_calls_;
  closed_ = true;
  cv_.notify_all();
  return {};
}

std::string FakeDevice::Name() const { return name_; }

Result<size_t> FakeDevice::Read(std::span<uint8_t> buf) {
  MutexLock lock(mu_);
  // Close wins over an injected error and over queued packets; an injected error in turn hides
  // queued packets, so Read never drains the inbox once either is set.
  cv_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || read_err_ || !inbox_.empty(); });
  if (closed_) return Fail(kDeviceClosed);
  if (read_err_) return Fail(read_err_);
  std::vector<uint8_t> packet = std::move(inbox_.front());
  inbox_.pop_front();
  // A packet longer than buf is cut and its rest lost: a 1500-byte packet read into 100 bytes
  // returns 100.
  const size_t n = std::min(buf.size(), packet.size());
  if (n > 0) std::memcpy(buf.data(), packet.data(), n);
  return n;
}

Result<size_t> FakeDevice::Write(std::span<const uint8_t> packet) {
  MutexLock lock(mu_);
  if (closed_) return Fail(kDeviceClosed);
  if (write_err_) return Fail(write_err_);
  written_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
  return packet.size();
}

// Queued packets do not count once closed, since Read would then fail.
bool FakeDevice::Pending() {
  MutexLock lock(mu_);
  return !closed_ && !inbox_.empty();
}

void FakeDevice::Inject(std::span<const uint8_t> packet) {
  MutexLock lock(mu_);
  inbox_.emplace_back(packet.begin(), packet.end());
  cv_.notify_all();
}

void FakeDevice::FailReads(Error err) {
  MutexLock lock(mu_);
  read_err_ = std::move(err);
  cv_.notify_all();
}

void FakeDevice::FailWrites(Error err) {
  MutexLock lock(mu_);
  write_err_ = std::move(err);
}

std::vector<std::vector<uint8_t>> FakeDevice::Written() const {
  MutexLock lock(mu_);
  return written_;
}

// Returns false on timeout; n counts every packet written since creation, not since the last call.
bool FakeDevice::WaitWritten(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return written_.size() >= n; });
}

bool FakeDevice::WaitClosed(std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  return cv_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return closed_; });
}

bool FakeDevice::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

int FakeDevice::close_calls() const {
  MutexLock lock(mu_);
  return close_calls_;
}

namespace {

// SharedDevice is the handle the engine owns; the test keeps the device.
class SharedDevice : public Device {
 public:
  explicit SharedDevice(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}
  Status Close() override { return dev_->Close(); }
  std::string Name() const override { return dev_->Name(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return dev_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return dev_->Write(packet); }
  bool Pending() override { return dev_->Pending(); }

 private:
  std::shared_ptr<FakeDevice> dev_;
};

}  // namespace

void FakeDeviceOpener::FailOpen(Error err) {
  MutexLock lock(mu_);
  fail_ = std::move(err);
}

DeviceOpener FakeDeviceOpener::Opener() {
  // The opener captures this, so the FakeDeviceOpener must outlive every call through it.
  return [this](std::string_view name, std::string_view address) { return Open(name, address); };
}

Result<std::unique_ptr<Device>> FakeDeviceOpener::Open(std::string_view name, std::string_view address) {
  MutexLock lock(mu_);
  opens_.emplace_back(std::string(name), std::string(address));
  // A refused open is still recorded in Opens, and Last keeps the earlier device.
  if (fail_) return Fail(fail_);
  last_ = std::make_shared<FakeDevice>(std::string(name.empty() ? kDefaultName : name));
  return std::make_unique<SharedDevice>(last_);
}

std::shared_ptr<FakeDevice> FakeDeviceOpener::Last() const {
  MutexLock lock(mu_);
  return last_;
}

std::vector<std::pair<std::string, std::string>> FakeDeviceOpener::Opens() const {
  MutexLock lock(mu_);
  return opens_;
}

}  // namespace tavro::clienttun
