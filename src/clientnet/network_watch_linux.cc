// The Linux watch: one thread waits on a routing netlink socket subscribed
// to IPv4 route changes and on inotify watches of the resolver file, and
// compares CLOCK_BOOTTIME with CLOCK_MONOTONIC once a second; an eventfd
// ends it.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

#include "clientnet/network_watch.h"
#include "clientnet/resolver_watch_linux.h"

namespace tavro::clientnet {

namespace {

std::chrono::nanoseconds ClockNow(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// readAt copies a T out of `bytes` at `at`; false when it does not fit.
template <typename T>
bool readAt(std::span<const uint8_t> bytes, size_t at, T& out) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

// routeTable is the table a route message is about: RTA_TABLE when the
// message carries it (tables above 255 need it), else rtm_table. `msg` is
// the whole message, header included.
uint32_t routeTable(std::span<const uint8_t> msg, const rtmsg& rt) {
  uint32_t table = rt.rtm_table;
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg));
  rtattr attr{};
  while (readAt(msg, at, attr) && attr.rta_len >= sizeof(rtattr) && attr.rta_len <= msg.size() - at) {
    if (attr.rta_type == RTA_TABLE) readAt(msg, at + RTA_LENGTH(0), table);
    at += RTA_ALIGN(attr.rta_len);
  }
  return table;
}

// touchesDefaultRoute tells whether a batch of netlink messages adds,
// changes or removes a default IPv4 route of the main table. The tunnel's
// own routes (/1 halves, the server's /32) are not default routes.
bool touchesDefaultRoute(std::span<const uint8_t> batch) {
  size_t at = 0;
  nlmsghdr hdr{};
  while (readAt(batch, at, hdr) && hdr.nlmsg_len >= sizeof(nlmsghdr) && hdr.nlmsg_len <= batch.size() - at) {
    const std::span<const uint8_t> msg = batch.subspan(at, hdr.nlmsg_len);
    rtmsg rt{};
    if ((hdr.nlmsg_type == RTM_NEWROUTE || hdr.nlmsg_type == RTM_DELROUTE) && readAt(msg, NLMSG_HDRLEN, rt) &&
        rt.rtm_family == AF_INET && rt.rtm_dst_len == 0 && routeTable(msg, rt) == RT_TABLE_MAIN) {
      return true;
    }
    at += NLMSG_ALIGN(hdr.nlmsg_len);
  }
  return false;
}

class LinuxNetworkWatch : public NetworkWatch {
 public:
  // Takes both descriptors over.
  LinuxNetworkWatch(int netlink, int wake, const std::string& resolver_file, NetworkEventSink sink)
      : netlink_(netlink), wake_(wake), resolver_(resolver_file), sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~LinuxNetworkWatch() override {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
    thread_.join();
    close(netlink_);
    close(wake_);
  }
  LinuxNetworkWatch(const LinuxNetworkWatch&) = delete;
  LinuxNetworkWatch& operator=(const LinuxNetworkWatch&) = delete;

 private:
  void run() {
    SleepDetector sleep;
    sleep.Observe(ClockNow(CLOCK_BOOTTIME), ClockNow(CLOCK_MONOTONIC));
    std::array<pollfd, 3> fds{pollfd{netlink_, POLLIN, 0}, pollfd{wake_, POLLIN, 0},
                              pollfd{resolver_.fd(), POLLIN, 0}};
    while (true) {
      const int n = poll(fds.data(), fds.size(), static_cast<int>(kSleepCheckInterval.count()));
      if (n < 0 && errno != EINTR) return;
      if (n > 0 && fds[1].revents != 0) return;
      if (sleep.Observe(ClockNow(CLOCK_BOOTTIME), ClockNow(CLOCK_MONOTONIC))) sink_(NetworkEvent::kResumed);
      if (n > 0 && fds[0].revents != 0 && drainRoutes()) sink_(NetworkEvent::kRouteChanged);
      if (n > 0 && fds[2].revents != 0 && resolver_.Drain()) sink_(NetworkEvent::kResolverChanged);
    }
  }

  // drainRoutes reads every message waiting on the socket and tells whether
  // one of them was about a default route. Messages lost to a full socket
  // buffer may have been: that counts as a change.
  bool drainRoutes() {
    bool changed = false;
    while (true) {
      const ssize_t got = recv(netlink_, buf_.data(), buf_.size(), 0);
      if (got < 0) {
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        return changed;  // EAGAIN: drained
      }
      changed = touchesDefaultRoute(std::span(buf_.data(), static_cast<size_t>(got))) || changed;
    }
  }

  const int netlink_;
  const int wake_;
  ResolverWatch resolver_;
  NetworkEventSink sink_;
  std::array<uint8_t, 16384> buf_{};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> WatchNetwork(NetworkEventSink sink, const std::string& resolver_file) {
  const int netlink = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink < 0) return Fail(Error::Errno("network watch: netlink socket", errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_IPV4_ROUTE;
  if (bind(netlink, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    close(netlink);
    return Fail(Error::Errno("network watch: netlink bind", err));
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    close(netlink);
    return Fail(Error::Errno("network watch: eventfd", err));
  }
  return std::unique_ptr<NetworkWatch>(
      std::make_unique<LinuxNetworkWatch>(netlink, wake, resolver_file, std::move(sink)));
}

}  // namespace tavro::clientnet
