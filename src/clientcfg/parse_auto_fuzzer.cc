// libFuzzer target: any credential text must give a bundle or an error, and
// a bundle that parses must survive a trip through its JSON form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clientcfg/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::clientcfg;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseURI(text);
  (void)ParseTOML(text);
  auto bundle = ParseAuto(text);
  if (bundle && !bundle->Server.empty() && !bundle->ServerPublicKey.empty() &&
      !bundle->ClientPrivateKey.empty()) {
    // Text that is not UTF-8 is replaced when written, so only the shape is
    // compared: the round trip must parse.
    if (!ParseJSON(BundleToJSON(*bundle))) std::abort();
  }
  return 0;
}
