// ReadRecord on arbitrary bytes must fail cleanly or return a record. When
// the first byte is odd, the rest is first sealed as a genuine record so the
// success path is fuzzed too, and must give the payload back.
#include <cstdlib>

#include "orlo/record.h"
#include "orlo/test_stream.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::Key kKey = [] {
    crypto::Key k{};
    k[0] = 0x42;
    return k;
  }();
  testing::ScriptedStream in;
  in.max_read = size > 0 ? 1 + data[0] % 7 : 1;
  std::span<const uint8_t> rest = size > 0 ? std::span(data + 1, size - 1) : std::span<const uint8_t>();
  auto keys = orlo::NewSessionKeys(kKey, kKey);
  if (!keys) abort();
  const bool genuine = size > 0 && (data[0] & 1) && !rest.empty();
  if (genuine) {
    if (!keys->WriteRecord(in, rest[0], rest.subspan(1))) return 0;
    in.Feed(in.Written());
  } else {
    in.Feed(rest);
  }
  std::vector<uint8_t> buf;
  for (int i = 0; i < 64; ++i) {
    auto rec = keys->ReadRecordInto(in, buf);
    if (!rec) break;
    if (genuine && (rec->type != rest[0] || !std::equal(rec->payload.begin(), rec->payload.end(), rest.begin() + 1,
                                                        rest.end()))) {
      abort();
    }
  }
  return 0;
}
