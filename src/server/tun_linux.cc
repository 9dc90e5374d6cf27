/*
 * Creates and runs the server's TUN device. Open creates or attaches to the device, reopens it
 * without offloads if enabling them fails, reads back the name the kernel actually gave, assigns
 * the gateway address and netmask, brings it up and makes an eventfd. ReadPackets reads batches
 * and, when none are pending, polls the device together with the eventfd, which Close writes to
 * end the wait.
 */
#include "server/tun_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavro::server {

namespace {

// The interface ioctls need a socket to be issued on; an IPv4 datagram socket serves and is closed
// before returning.
Status Configure(const std::string& name, uint32_t gateway, int prefix_len) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(Error::Errno("socket", errno));
  ifreq ifr{};
  // Copying at most IFNAMSIZ-1 bytes keeps the terminating zero from the zeroed ifr.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto set_addr = [&](unsigned long req, uint32_t v) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(v);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ioctl(s, req, &ifr) == 0;
  };
  // A prefix of 24 gives ~0 << 8 = 0xFFFFFF00, that is 255.255.255.0.
  bool ok = set_addr(SIOCSIFADDR, gateway) && set_addr(SIOCSIFNETMASK, ~uint32_t{0} << (32 - prefix_len));
  if (ok) {
    // The current flags are read first so that adding UP and RUNNING keeps the others.
    ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  // errno is saved before close can overwrite it.
  int err = errno;
  close(s);
  if (!ok) return Fail(Error::Errno(fmt::format("configure {}", name), err));
  return {};
}

}  // namespace

namespace {

Result<int> CreateTun(const std::string& name, bool vnet) {
  // Non-blocking, so a read returns when the device is empty; ReadPackets does the waiting with
  // poll.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = offload::TunFlags(vnet);
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    close(fd);
    return Fail(Error::Errno(fmt::format("create tun {}", name), err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Tun>> Tun::Open(const std::string& name, uint32_t gateway, int prefix_len, bool offloads) {
  auto fd = CreateTun(name, offloads);
  // When offloads cannot be enabled, the descriptor is closed and the device opened again without
  // them.
  if (fd && offloads && !offload::EnableOffloads(*fd)) {
    close(*fd);
    offloads = false;
    fd = CreateTun(name, false);
  }
  if (!fd) return Fail(fd.error());
  ifreq ifr{};
  // The kernel's name for the device is read back and used for configuration.
  if (ioctl(*fd, TUNGETIFF, &ifr) != 0) {
    int err = errno;
    close(*fd);
    return Fail(Error::Errno(fmt::format("create tun {}", name), err));
  }
  std::string actual = ifr.ifr_name;
  if (auto st = Configure(actual, gateway, prefix_len); !st) {
    close(*fd);
    return Fail(st.error());
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<Tun>(new Tun(*fd, wake, actual, offloads));
}

Tun::~Tun() {
  close(fd_);
  close(wake_fd_);
}

// Returns as soon as a batch holds packets. Otherwise it polls with no timeout, retrying after
// EINTR. The eventfd is never read, so after Close every call that finds no packet fails.
Result<bool> Tun::ReadPackets() {
  for (;;) {
    auto drained = io_.ReadBatch();
    if (!drained) return Fail(drained.error());
    if (!io_.Packets().empty()) return *drained;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::Errno("poll tun", errno));
    if (p[1].revents) return FailMsg("tun closed");
  }
}

Status Tun::WritePackets(std::span<const std::span<uint8_t>> packets, offload::Coalescer& scratch) {
  return io_.WriteBatch(packets, scratch);
}

void Tun::Close() {
  // Adding 1 to the eventfd's counter makes it readable for any poll in ReadPackets.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

}  // namespace tavro::server
