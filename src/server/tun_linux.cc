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

Status Configure(const std::string& name, uint32_t gateway, int prefix_len) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(Error::Errno("socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto set_addr = [&](unsigned long req, uint32_t v) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(v);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ioctl(s, req, &ifr) == 0;
  };
  bool ok = set_addr(SIOCSIFADDR, gateway) && set_addr(SIOCSIFNETMASK, ~uint32_t{0} << (32 - prefix_len));
  if (ok) {
    ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  int err = errno;
  close(s);
  if (!ok) return Fail(Error::Errno(fmt::format("configure {}", name), err));
  return {};
}

}  // namespace

Result<std::unique_ptr<Tun>> Tun::Open(const std::string& name, uint32_t gateway, int prefix_len) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Errno("open /dev/net/tun", errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    close(fd);
    return Fail(Error::Errno(fmt::format("create tun {}", name), err));
  }
  std::string actual = ifr.ifr_name;
  if (auto st = Configure(actual, gateway, prefix_len); !st) {
    close(fd);
    return Fail(st.error());
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::unique_ptr<Tun>(new Tun(fd, wake, actual));
}

Tun::~Tun() {
  close(fd_);
  close(wake_fd_);
}

bool Tun::Pending() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

Result<size_t> Tun::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EAGAIN && errno != EINTR) return Fail(Error::Errno("read tun", errno));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return Fail(Error::Errno("poll tun", errno));
    if (p[1].revents) return FailMsg("tun closed");
  }
}

Status Tun::Write(std::span<const uint8_t> packet) {
  if (::write(fd_, packet.data(), packet.size()) < 0) return Fail(Error::Errno("write tun", errno));
  return {};
}

void Tun::Close() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

}  // namespace tavro::server
