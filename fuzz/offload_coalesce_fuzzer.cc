// Coalescer on a batch of arbitrary packets: every write must split back
// into as many packets as went into it, of the same sizes in total, and a
// merged write into valid TCP packets.
// Input: packets as a 2-byte length and the bytes; bit 0 of the first byte
// asks for valid checksums, so that merges happen.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "offload/offload.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool fix = data[0] & 1;
  std::vector<std::vector<uint8_t>> batch;
  size_t pos = 1;
  while (pos + 2 <= size && batch.size() < 64) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    batch.emplace_back(data + pos, data + pos + len);
    pos += len;
    if (fix) offload::CompleteChecksums(batch.back());
  }
  const auto original = batch;
  offload::Coalescer c;
  c.Reset();
  for (auto& p : batch) c.Add(p);
  c.Finish();
  size_t in = 0;
  for (const auto& p : original) in += p.size();
  size_t out = 0;
  for (const auto& w : c.Writes()) {
    std::vector<uint8_t> frame(w.hdr.begin(), w.hdr.end());
    for (auto part : c.PartsOf(w)) frame.insert(frame.end(), part.begin(), part.end());
    offload::Splitter s;
    if (!s.Split(frame)) abort();
    if (s.Packets().size() != w.count) abort();
    for (auto p : s.Packets()) {
      out += p.size();
      if (w.count > 1 && !offload::TransportChecksumValid(p)) abort();
    }
  }
  if (in != out) abort();
  return 0;
}
