// TUN offloads in user space. A Linux TUN device opened with a virtio-net
// header and TCP segmentation offload hands over TCP "super-packets" of up to
// 64 KiB, and packets whose checksum is left for the device to complete; the
// tunnel carries plain MTU-sized IP packets, so Splitter cuts those frames
// into such packets. On the way in, Coalescer merges consecutive in-order
// segments of one TCP flow back into one super-packet, so the host's stack
// takes a batch of segments in one write (receive offload in user space).
//
// Pure functions over bytes: nothing here touches a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tavro::offload {

// The virtio-net header that precedes every packet on a TUN device opened
// with IFF_VNET_HDR (struct virtio_net_hdr, host byte order).
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;       // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoEcn = 0x80;      // VIRTIO_NET_HDR_GSO_ECN

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
VnetHdr DecodeVnetHdr(std::span<const uint8_t, kVnetHdrLen> b);
void EncodeVnetHdr(const VnetHdr& h, std::span<uint8_t, kVnetHdrLen> b);

// kBadFrame is the error of a frame that cannot be taken apart; the text
// after it says why.
inline constexpr ErrorKind kBadFrame{"offload: bad frame"};

// Checksum returns the Internet checksum (RFC 1071) of data added to the
// partial sum `initial`, folded but not complemented.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial = 0);

// TransportChecksumValid reports whether an IPv4 or IPv6 TCP packet carries
// a correct IP header checksum (IPv4) and TCP checksum. Packets that are not
// TCP, or not whole, give false.
bool TransportChecksumValid(std::span<const uint8_t> packet);

// CompleteChecksums stores the IP header checksum (IPv4) and the TCP
// checksum of a whole IPv4 or IPv6 TCP packet; false (and nothing changed)
// for anything else.
bool CompleteChecksums(std::span<uint8_t> packet);

// Splitter turns frames read from the device (virtio-net header, then the
// packet) into the IP packets they stand for:
//  - no segmentation: the packet itself, its checksum first completed when
//    the header asks for it (done in place, in the frame);
//  - TCP over IPv4 or IPv6 segmentation: packets of at most gso_size bytes
//    of TCP payload each, with their own IP lengths, IPv4 IDs and header
//    checksums, sequence numbers and TCP checksums; PSH and FIN stay on the
//    last segment only, CWR on the first.
// Packets of several frames gather until Clear; they live in the splitter
// (or in their frame, which must stay put) until then.
class Splitter {
 public:
  void Clear();
  // Split adds the packets of one frame. It fails with kBadFrame for a frame
  // that is short, not IPv4/IPv6 TCP where segmentation is asked for, or
  // whose headers disagree with its length; nothing is added then.
  Status Split(std::span<uint8_t> frame);
  const std::vector<std::span<const uint8_t>>& Packets() const { return packets_; }

 private:
  struct Piece {
    const uint8_t* frame;  // the packet lies in a frame; nullptr: in buf_
    size_t offset;         // into buf_
    size_t len;
  };
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  std::vector<Piece> pieces_;
  std::vector<std::span<const uint8_t>> packets_;
};

// Coalescer gathers the packets of one batch for the device and merges
// every run of consecutive in-order TCP segments of one flow (same
// addresses, ports, acknowledgement, window, options and flags, full-sized
// segments but the last, a valid checksum on each) into one super-packet.
// Other packets, and segments that do not fit, are written as they are, in
// the order of the batch within each flow. Usage per batch: Reset, Add each
// packet, Finish, then write every Write's parts in order.
class Coalescer {
 public:
  // Write is one write to the device: a virtio-net header, then parts: the
  // first packet whole (its headers fixed up by Finish), then the TCP
  // payloads of the segments merged behind it.
  struct Write {
    std::array<uint8_t, kVnetHdrLen> hdr{};
    uint32_t first = 0;  // index into Parts(), set by Finish
    uint32_t count = 0;
    // internal state while the batch is open
    uint32_t payload = 0;   // TCP payload bytes so far
    uint16_t gso_size = 0;  // payload of the first segment
    uint16_t hdr_len = 0;   // IP plus TCP header length
    bool open = false;      // may still take segments
    bool psh = false;       // a merged segment carried PSH
  };

  void Reset();
  // Add takes one IP packet of the batch (an empty one is left out). The
  // packet must stay valid (and
  // writable: Finish fixes its headers) until the batch is written.
  void Add(std::span<uint8_t> packet);
  // Finish completes the headers of the merged packets.
  void Finish();

  const std::vector<Write>& Writes() const { return writes_; }
  const std::vector<std::span<const uint8_t>>& Parts() const { return parts_; }
  std::span<const std::span<const uint8_t>> PartsOf(const Write& w) const {
    return std::span(parts_).subspan(w.first, w.count);
  }

 private:
  std::vector<Write> writes_;
  std::vector<std::span<const uint8_t>> parts_;  // by write, after Finish
  std::vector<std::span<uint8_t>> heads_;        // per write, its first packet
  struct Added {
    uint32_t write;
    std::span<const uint8_t> part;
  };
  std::vector<Added> added_;  // every part in the order of Add
};

}  // namespace tavro::offload
