// The server's own TUN device (Linux /dev/net/tun), packets without headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "offload/tun_linux.h"

namespace tavro::server {

class Tun {
 public:
  // Open creates (or attaches to) the TUN device `name`, gives it the
  // address gateway/prefix_len and brings it up. Needs CAP_NET_ADMIN. With
  // `offloads` it asks the kernel for TCP segmentation and checksum
  // offloads, and goes without them when the kernel refuses.
  static Result<std::unique_ptr<Tun>> Open(const std::string& name, uint32_t gateway, int prefix_len,
                                           bool offloads = true);
  ~Tun();

  // ReadPackets waits for at least one packet, then takes what else the
  // device holds without waiting, up to a batch (one reader only). The
  // packets stay valid until the next call. Returns true when nothing more
  // was pending. Fails with "tun closed" after Close.
  Result<bool> ReadPackets();
  const std::vector<std::span<const uint8_t>>& Packets() const { return io_.Packets(); }
  // WritePackets sends packets into the host's stack, merging the segments
  // of a TCP flow when offloads are on (with the caller's scratch, so that
  // several threads may write at once).
  Status WritePackets(std::span<const std::span<uint8_t>> packets, offload::Coalescer& scratch);
  // Close wakes a waiting ReadPackets. Safe from any thread.
  void Close();
  const std::string& Name() const { return name_; }
  bool Offloads() const { return io_.Offloads(); }

 private:
  Tun(int fd, int wake_fd, std::string name, bool offloads)
      : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), io_(fd, offloads, 65535) {}
  int fd_;
  int wake_fd_;  // eventfd that Close signals
  std::string name_;
  offload::TunIO io_;
};

}  // namespace tavro::server
