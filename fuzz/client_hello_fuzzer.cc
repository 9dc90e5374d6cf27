// The server's check of a client hello on arbitrary bytes, then its answer.
#include "serverproto/handshake.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::KeyPair kServer = crypto::GenerateKeyPair().value();
  serverproto::ServerHandshake hs(kServer);
  hs.SetLenient(size > 0 && (data[0] & 1));
  auto hello = hs.AcceptClientHello(std::span(data, size));
  if (hello) (void)hs.BuildServerHello({"10.0.0.2/24", {"10.0.0.1"}});
  return 0;
}
