// The client handshake against an arbitrary answer from the server, with
// fixed randomness so that runs repeat.
#include <algorithm>

#include "orlo/handshake_internal.h"
#include "orlo/test_stream.h"

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const crypto::KeyPair kClient = crypto::GenerateKeyPair().value();
  static const crypto::KeyPair kServer = crypto::GenerateKeyPair().value();
  static const orlo::HandshakeEnv kEnv{
      [](std::span<uint8_t> out) -> Status {
        std::fill(out.begin(), out.end(), 7);
        return {};
      },
      [] { return int64_t{1765874400}; },
  };
  testing::ScriptedStream conn;
  conn.max_read = 1 + size % 13;
  conn.Feed(std::span(data, size));
  (void)orlo::clientHandshake(conn, "fuzz", kClient, kServer.Public, kEnv);
  return 0;
}
