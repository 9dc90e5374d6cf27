// The server's own TUN device (Linux /dev/net/tun), packets without headers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tavro::server {

class Tun {
 public:
  // Open creates (or attaches to) the TUN device `name`, gives it the
  // address gateway/prefix_len and brings it up. Needs CAP_NET_ADMIN.
  static Result<std::unique_ptr<Tun>> Open(const std::string& name, uint32_t gateway, int prefix_len);
  ~Tun();

  // Read waits for one packet; fails with "tun closed" after Close.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Pending reports, without waiting, whether a Read would find a packet.
  bool Pending() const;
  // Write sends one packet into the host's stack.
  Status Write(std::span<const uint8_t> packet);
  // Close wakes a waiting Read. Safe from any thread.
  void Close();
  const std::string& Name() const { return name_; }

 private:
  Tun(int fd, int wake_fd, std::string name) : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {}
  int fd_;
  int wake_fd_;  // eventfd that Close signals
  std::string name_;
};

}  // namespace tavro::server
