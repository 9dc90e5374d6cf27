// ReadRecord and ReadRecordInto on arbitrary bytes must fail cleanly or
// return a record. When the first byte is odd, the rest is first sealed as a
// genuine record so the success path is fuzzed too, and must give the
// payload back. Bit 3 of the first byte picks which of the two reads.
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
  auto check = [&](uint8_t type, std::span<const uint8_t> payload) {
    if (genuine && (type != rest[0] || !std::equal(payload.begin(), payload.end(), rest.begin() + 1, rest.end()))) {
      abort();
    }
  };
  const bool into = size > 0 && (data[0] & 8);
  std::vector<uint8_t> buf;
  for (int i = 0; i < 64; ++i) {
    if (into) {
      auto rec = keys->ReadRecordInto(in, buf);
      if (!rec) break;
      check(rec->type, rec->payload);
    } else {
      auto rec = keys->ReadRecord(in);
      if (!rec) break;
      check(rec->type, rec->payload);
    }
  }
  return 0;
}
