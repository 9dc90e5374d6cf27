#include "offload/tun_linux.h"

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::offload {

namespace {

// Debian 12's headers have these; older ones may not.
#ifndef TUN_F_CSUM
#define TUN_F_CSUM 0x01
#endif
#ifndef TUN_F_TSO4
#define TUN_F_TSO4 0x02
#endif
#ifndef TUN_F_TSO6
#define TUN_F_TSO6 0x04
#endif
#ifndef IFF_VNET_HDR
#define IFF_VNET_HDR 0x4000
#endif

// A batch holds up to this much read data, and at most kMaxPackets packets.
constexpr size_t kArenaLen = 1 << 20;
constexpr size_t kMaxPackets = 512;
// The largest frame the device hands over with offloads on.
constexpr size_t kMaxFrame = kVnetHdrLen + 65535;
// writev takes at most this many pieces (UIO_MAXIOV).
constexpr size_t kMaxIov = 1024;

// dropped reports whether a write error means only that this packet was
// not taken (and the device is fine).
bool dropped(int err) { return err == EAGAIN || err == EINVAL || err == EMSGSIZE; }

}  // namespace

short TunFlags(bool vnet) { return static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0)); }

Status EnableOffloads(int fd) {
  const unsigned int features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (ioctl(fd, TUNSETOFFLOAD, features) != 0) return Fail(Error::Errno("TUNSETOFFLOAD", errno));
  return {};
}

TunIO::TunIO(int fd, bool vnet, size_t max_packet)
    : fd_(fd), vnet_(vnet), max_packet_(max_packet), arena_(kArenaLen) {}

const std::vector<std::span<const uint8_t>>& TunIO::Packets() const {
  return vnet_ ? splitter_.Packets() : plain_;
}

Result<bool> TunIO::ReadBatch() {
  splitter_.Clear();
  plain_.clear();
  const size_t room = vnet_ ? kMaxFrame : max_packet_;
  size_t used = 0;
  while (Packets().size() < kMaxPackets && arena_.size() - used >= room) {
    const ssize_t n = read(fd_, arena_.data() + used, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      return Fail(Error::Errno("read tun", errno));
    }
    if (n == 0) continue;
    std::span<uint8_t> frame(arena_.data() + used, static_cast<size_t>(n));
    if (vnet_) {
      // A frame that does not take apart is dropped, as the kernel drops a
      // malformed packet.
      if (splitter_.Split(frame)) used += frame.size();
    } else {
      plain_.push_back(frame);
      used += frame.size();
    }
  }
  return false;
}

Status TunIO::WriteBatch(std::span<const std::span<uint8_t>> packets, Coalescer& scratch) {
  if (!vnet_) {
    for (std::span<uint8_t> p : packets) {
      ssize_t n;
      do {
        n = write(fd_, p.data(), p.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0 && !dropped(errno)) return Fail(Error::Errno("write tun", errno));
    }
    return {};
  }
  scratch.Reset();
  for (std::span<uint8_t> p : packets) scratch.Add(p);
  scratch.Finish();
  iovec iov[kMaxIov];
  for (const Coalescer::Write& w : scratch.Writes()) {
    iov[0] = {const_cast<uint8_t*>(w.hdr.data()), w.hdr.size()};
    size_t k = 1;
    for (std::span<const uint8_t> part : scratch.PartsOf(w)) {
      if (k == kMaxIov) break;  // cannot happen: merges stop well before
      iov[k++] = {const_cast<uint8_t*>(part.data()), part.size()};
    }
    ssize_t n;
    do {
      n = writev(fd_, iov, static_cast<int>(k));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !dropped(errno)) return Fail(Error::Errno("write tun", errno));
  }
  return {};
}

}  // namespace tavro::offload
