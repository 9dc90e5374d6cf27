// The Linux TUN device: /dev/net/tun in IFF_TUN | IFF_NO_PI mode, with the
// virtio-net header and the kernel's TCP segmentation and checksum offloads
// when the kernel takes them (offload::TunIO cuts and merges the
// super-packets), otherwise one plain packet per read or write. Packets move
// in batches: a read takes what the device holds without waiting. The
// descriptor is non-blocking; a read that finds no packet waits in poll() on
// the descriptor and on an eventfd that Close signals, so Close can always
// wake it. Removing the device is closing the descriptor (the device is not
// persistent).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "clientnet/ipaddr.h"
#include "clienttun/address_setup.h"
#include "clienttun/close_gate.h"
#include "clienttun/device.h"
#include "offload/tun_linux.h"

namespace tavro::clienttun {

namespace {

// Without offloads a read takes up to this much of a packet (the MTU is
// 1280); longer packets are cut.
constexpr size_t kPlainPacketMax = 2048;

class LinuxDevice : public Device {
 public:
  LinuxDevice(int fd, int wake_fd, std::string name, bool offloads)
      : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), io_(fd, offloads, kPlainPacketMax) {}
  ~LinuxDevice() override { (void)Close(); }

  Status Close() override {
    const bool closing = gate_.Close([&] {
      const uint64_t one = 1;
      // The counter stays non-zero, so every later poll() wakes at once.
      (void)!write(wake_fd_, &one, sizeof one);
    });
    if (!closing) return {};
    close(fd_);
    close(wake_fd_);
    return {};
  }

  std::string Name() const override { return name_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    Result<size_t> n = 0;
    if (next_ >= io_.Packets().size()) {
      if (auto r = ReadBatchEntered(); !r) n = Fail(r.error());
    }
    if (n && next_ < io_.Packets().size()) {
      // A packet longer than buf is cut, as the kernel cuts a plain read.
      std::span<const uint8_t> p = io_.Packets()[next_++];
      n = std::min(p.size(), buf.size());
      std::copy_n(p.begin(), *n, buf.begin());
    }
    gate_.Leave();
    return n;
  }

  Result<bool> ReadPackets(std::vector<std::span<const uint8_t>>& packets) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    Result<bool> drained = drained_;
    if (next_ >= io_.Packets().size()) drained = ReadBatchEntered();
    if (drained) {
      packets.assign(io_.Packets().begin() + static_cast<ptrdiff_t>(next_), io_.Packets().end());
      next_ = io_.Packets().size();
    }
    gate_.Leave();
    return drained;
  }

  Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    // With offloads every packet goes behind a virtio-net header; an empty
    // one says: nothing to do.
    static const uint8_t kNoOffload[offload::kVnetHdrLen] = {};
    iovec iov[2] = {{const_cast<uint8_t*>(kNoOffload), sizeof kNoOffload},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
    const bool vnet = io_.Offloads();
    ssize_t n;
    do {
      n = writev(fd_, vnet ? iov : iov + 1, vnet ? 2 : 1);
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    gate_.Leave();
    // A full queue drops the packet, as a full ring does on Windows.
    if (n < 0 && err != EAGAIN) return Fail(Error::Errno("write tun", err));
    return packet.size();
  }

  Status WritePackets(std::span<const std::span<uint8_t>> packets) override {
    if (!gate_.Enter()) return Fail(kDeviceClosed);
    Status st = io_.WriteBatch(packets, coalescer_);
    gate_.Leave();
    return st;
  }

  bool Pending() override {
    if (!gate_.Enter()) return false;
    pollfd p{fd_, POLLIN, 0};
    const bool ready = next_ < io_.Packets().size() || (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0);
    gate_.Leave();
    return ready;
  }

 private:
  // ReadBatchEntered waits for a batch of at least one packet.
  Result<bool> ReadBatchEntered() {
    next_ = 0;
    while (true) {
      auto drained = io_.ReadBatch();
      if (!drained) return Fail(drained.error());
      drained_ = *drained;
      if (!io_.Packets().empty()) return *drained;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::Errno("poll tun", errno));
      if (p[1].revents != 0) return Fail(kDeviceClosed);
    }
  }

  const int fd_;
  const int wake_fd_;
  const std::string name_;
  CloseGate gate_;
  // The reader's: the batch read last and how far Read has taken it.
  offload::TunIO io_;
  size_t next_ = 0;
  bool drained_ = true;
  offload::Coalescer coalescer_;  // the writer's
};

// CreateTun opens the TUN device `name` (with the virtio-net header when
// `vnet`) and returns its descriptor and the name the kernel gave it.
Result<std::pair<int, std::string>> CreateTun(std::string_view name, bool vnet) {
  if (name.size() >= IFNAMSIZ) return FailMsg(fmt::format("interface name {} too long", name));
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  // IFF_TUN_EXCL: a persistent TUN device of that name left by someone
  // else is refused instead of attached to (ours never outlive us).
  ifr.ifr_flags = static_cast<short>(offload::TunFlags(vnet) | IFF_TUN_EXCL);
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

Status CheckTunRights() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return {};
  if ((data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0) return {};
  return Fail(Error::Errno("create TUN (run as root)", EPERM));
}

Result<std::unique_ptr<Device>> OpenDevice(std::string_view name, std::string_view address,
                                           const OpenOptions& options) {
  if (name.empty()) name = kDefaultName;
  // Offloads when the kernel takes them; otherwise the device is made
  // again without the header.
  // TAVRO_TUN_OFFLOADS=0 in the environment turns them off (for comparing
  // and for kernels whose offloads misbehave).
  const char* env = std::getenv("TAVRO_TUN_OFFLOADS");
  bool offloads = options.offloads && !(env != nullptr && std::string_view(env) == "0");
  auto tun = CreateTun(name, offloads);
  if (tun && offloads && !offload::EnableOffloads(tun->first)) {
    close(tun->first);
    offloads = false;
    tun = CreateTun(name, false);
  }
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
  return std::make_unique<LinuxDevice>(fd, wake_fd, real_name, offloads);
}

}  // namespace tavro::clienttun
