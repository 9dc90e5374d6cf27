// Batched packet I/O on a Linux TUN descriptor, with the kernel's TCP
// segmentation and checksum offloads when it accepts them. Shared by the
// client's device and the reference server's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "offload/offload.h"

namespace tavro::offload {

// TunFlags returns the TUNSETIFF flags of a TUN device without packet
// information, with the virtio-net header when `vnet`.
short TunFlags(bool vnet);

// EnableOffloads asks the kernel for checksum and TCP segmentation offload
// (IPv4 and IPv6) on a TUN descriptor opened with TunFlags(true). When it
// fails the descriptor must be reopened without the header.
Status EnableOffloads(int fd);

// TunIO reads and writes batches of packets on a non-blocking TUN
// descriptor (it does not own it). One thread may read while others write.
class TunIO {
 public:
  // vnet: the descriptor carries the virtio-net header with offloads on.
  // max_packet: the largest packet read without offloads (longer ones are
  // cut to it).
  TunIO(int fd, bool vnet, size_t max_packet);

  bool Offloads() const { return vnet_; }

  // ReadBatch reads, without waiting, what the device holds, up to one batch,
  // cutting super-packets into packets (a frame that does not split is
  // dropped). The packets stay valid until the next ReadBatch. Returns true
  // when the device was found empty after the last packet read (so the
  // batch is all there is for now), false when the batch filled up first.
  // An empty batch with true means nothing was there: poll and try again.
  Result<bool> ReadBatch();
  const std::vector<std::span<const uint8_t>>& Packets() const;

  // WriteBatch writes packets to the device; with offloads on, in-order
  // segments of one TCP flow are merged first (their bytes change), using
  // the caller's scratch. A packet the device refuses (full queue, a packet
  // it cannot parse) is dropped; other errors fail.
  Status WriteBatch(std::span<const std::span<uint8_t>> packets, Coalescer& scratch);

 private:
  const int fd_;
  const bool vnet_;
  const size_t max_packet_;
  std::vector<uint8_t> arena_;  // frames of the batch being read
  Splitter splitter_;
  std::vector<std::span<const uint8_t>> plain_;  // packets read without offloads
};

}  // namespace tavro::offload
