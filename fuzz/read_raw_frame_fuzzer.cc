// ReadRawLengthPrefixed on arbitrary bytes, read in small pieces.
#include <cstdlib>

#include "orlo/handshake.h"
#include "orlo/test_stream.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::ScriptedStream in;
  // Each read hands over 1 to 5 bytes, chosen by the first byte (for example, 7 gives 3), so a
  // frame arrives split across reads.
  in.max_read = size > 0 ? 1 + data[0] % 5 : 1;
  in.Feed(std::span(data, size));
  for (int i = 0; i < 64; ++i) {
    const size_t before = in.input.size();
    auto body = orlo::ReadRawLengthPrefixed(in);
    if (!body) break;
    // A frame consumes its 4-byte prefix plus its body, so a 10-byte body removes 14 input bytes.
    if (body->size() > orlo::kMaxFrameLen || before - in.input.size() != body->size() + 4) abort();
  }
  return 0;
}
