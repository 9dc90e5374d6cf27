// DecodeKey on arbitrary text: a decoded key encodes back to a text that
// decodes to the same key.
#include <cstdlib>
#include <string_view>

#include "base/base64.h"
#include "crypto/keys.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = crypto::DecodeKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key) return 0;
  for (auto enc : {base64::kStd, base64::kRawURL}) {
    auto again = crypto::DecodeKey(base64::Encode(enc, *key));
    if (!again || *again != *key) abort();
  }
  return 0;
}
