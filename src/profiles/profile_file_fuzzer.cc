// Feeds arbitrary bytes to the profile file reader and to the error wording.
// A document that decodes must encode, and its encoding must decode to a
// document that encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profiles/profile_file.h"
#include "wording/friendly_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::profiles;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavro::wording::friendlyMessage(text);
  auto file = DecodeProfileFile(text);
  if (!file) return 0;
  auto encoded = EncodeProfileFile(*file);
  if (!encoded) return 0;  // a year that has no four-digit form
  auto again = DecodeProfileFile(*encoded);
  if (!again) std::abort();
  auto reencoded = EncodeProfileFile(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
