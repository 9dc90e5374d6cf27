// Splitter::Split on arbitrary frames must fail cleanly or give packets that
// fit in the frame's bytes; a segmented frame's packets must be valid TCP.
#include <cstdlib>
#include <vector>

#include "offload/offload.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> frame(data, data + size);
  offload::Splitter s;
  if (!s.Split(frame)) {
    if (!s.Packets().empty()) abort();
    return 0;
  }
  const offload::VnetHdr h = offload::DecodeVnetHdr(std::span<const uint8_t, offload::kVnetHdrLen>(data, offload::kVnetHdrLen));
  const bool segmented = (h.gso_type & ~offload::kGsoEcn) != offload::kGsoNone;
  size_t total = 0;
  for (auto p : s.Packets()) {
    total += p.size();
    if (segmented && !offload::TransportChecksumValid(p)) abort();
  }
  // A frame that is not segmented gives its own packet back, no more.
  if (!segmented && total > size) abort();
  return 0;
}
