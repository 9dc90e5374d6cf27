// The batch operations of Device for devices that move one packet at a time.
#include "clienttun/device.h"

namespace tavro::clienttun {

namespace {
// Holds any packet of the device (MTU 1280) with room.
constexpr size_t kReadBufferLen = 2048;
}  // namespace

Result<bool> Device::ReadPackets(std::vector<std::span<const uint8_t>>& packets) {
  packets.clear();
  read_buf_.resize(kReadBufferLen);
  auto n = Read(read_buf_);
  if (!n) return Fail(n.error());
  if (*n > 0) packets.push_back(std::span(read_buf_.data(), *n));
  return !Pending();
}

Status Device::WritePackets(std::span<const std::span<uint8_t>> packets) {
  for (std::span<uint8_t> p : packets) {
    if (auto w = Write(p); !w) return Fail(w.error());
  }
  return {};
}

}  // namespace tavro::clienttun
