// decodeHelloPayload on arbitrary opened bytes: no crash, and whatever it
// returns fits in the input.
#include <cstdlib>

#include "orlo/handshake_internal.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = orlo::decodeHelloPayload(std::span(data, size));
  if (!info) return 0;
  size_t used = 2 + info->AssignedIP.size();
  for (const auto& d : info->DNS) used += 1 + d.size();
  if (used > size) abort();
  return 0;
}
