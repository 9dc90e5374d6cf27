// The Linux TUN device: /dev/net/tun in IFF_TUN | IFF_NO_PI mode, one packet
// per read or write. The descriptor is non-blocking; a Read that finds no
// packet waits in poll() on the descriptor and on an eventfd that Close
// signals, so Close can always wake it. Removing the device is closing the
// descriptor (the device is not persistent).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "clientnet/ipaddr.h"
#include "clienttun/address_setup.h"
#include "clienttun/device.h"

namespace tavro::clienttun {

namespace {

class LinuxDevice : public Device {
 public:
  LinuxDevice(int fd, int wake_fd, std::string name) : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {}
  ~LinuxDevice() override { (void)Close(); }

  Status Close() override {
    {
      std::unique_lock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      const uint64_t one = 1;
      // The counter stays non-zero, so every later poll() wakes at once.
      (void)!write(wake_fd_, &one, sizeof one);
      idle_.wait(lock, [&] { return active_ == 0; });
    }
    close(fd_);
    close(wake_fd_);
    return {};
  }

  std::string Name() const override { return name_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!Enter()) return Fail(kDeviceClosed);
    auto n = ReadEntered(buf);
    Leave();
    return n;
  }

  Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (!Enter()) return Fail(kDeviceClosed);
    ssize_t n;
    do {
      n = write(fd_, packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    Leave();
    // A full queue drops the packet, as a full ring does on Windows.
    if (n < 0 && err != EAGAIN) return Fail(Error::Errno("write tun", err));
    return packet.size();
  }

  bool Pending() override {
    if (!Enter()) return false;
    pollfd p{fd_, POLLIN, 0};
    const bool ready = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    Leave();
    return ready;
  }

 private:
  // Enter counts a running call; false once the device is closed.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) idle_.notify_all();
  }

  Result<size_t> ReadEntered(std::span<uint8_t> buf) {
    while (true) {
      // The kernel cuts a packet longer than the buffer and reports the
      // part copied.
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n >= 0) return std::min(static_cast<size_t>(n), buf.size());
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(Error::Errno("read tun", errno));
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::Errno("poll tun", errno));
      if (p[1].revents != 0) return Fail(kDeviceClosed);
    }
  }

  const int fd_;
  const int wake_fd_;
  const std::string name_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int active_ = 0;
};

// CreateTun opens the TUN device `name` and returns its descriptor and the
// name the kernel gave it.
Result<std::pair<int, std::string>> CreateTun(std::string_view name) {
  if (name.size() >= IFNAMSIZ) return FailMsg(fmt::format("interface name {} too long", name));
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  // IFF_TUN_EXCL: a persistent TUN device of that name left by someone
  // else is refused instead of attached to (ours never outlive us).
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    close(fd);
    if (err == EBUSY) {
      return FailMsg(fmt::format("TUNSETIFF: a network device named {} already exists and is not ours", name));
    }
    return Fail(Error::Errno("TUNSETIFF", err));
  }
  return std::pair{fd, std::string(ifr.ifr_name)};
}

}  // namespace

Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, std::string_view address,
                                           const OpenOptions& options) {
  if (name.empty()) name = kDefaultName;
  auto tun = CreateTun(name);
  if (!tun) return Fail(tun.error().Wrap("create TUN (run as root)"));
  const auto [fd, real_name] = *tun;
  auto prefix = clientnet::ParseIPv4CIDR(address);
  if (!prefix) {
    close(fd);
    return Fail(prefix.error());
  }
  clientnet::Runner& runner = options.runner != nullptr ? *options.runner : clientnet::DefaultRunner();
  auto configured = RetryUntil([&] { return configureLinuxIP(runner, real_name, *prefix, kMTU); },
                               options.retry_interval, options.retry_limit);
  if (!configured) {
    close(fd);
    return Fail(configured.error());
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    close(fd);
    return Fail(Error::Errno("eventfd", err));
  }
  return std::make_unique<LinuxDevice>(fd, wake_fd, real_name);
}

}  // namespace tavro::clienttun
