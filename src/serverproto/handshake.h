// The tunnel server's side of the handshake: it checks a client hello,
// answers with a server hello carrying the client's assignment, and yields
// the server's record keys. Used by the reference server and by tests; the
// client program never links it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "crypto/keys.h"
#include "serverproto/records.h"

namespace tavro::serverproto {

// ErrBadClientHello is the cause of every rejected client hello
// ("serverproto: bad client hello: <why>").
inline constexpr ErrorKind ErrBadClientHello{"serverproto: bad client hello"};

// Assignment is what the server hands to the client: its tunnel address
// (e.g. "10.0.0.2/24") and DNS servers. Each text must fit in 255 bytes and
// there may be at most 255 DNS entries.
struct Assignment {
  std::string address;
  std::vector<std::string> dns;
};

// ClientHello is what a valid client hello told the server. The server
// decides what to do with the static key, clock and name.
struct ClientHello {
  crypto::Key ephemeral_public{};
  crypto::Key static_public{};
  int64_t clock = 0;  // client's Unix seconds
  std::string name;
  // opened is false when a lenient handshake accepted a hello whose sealed
  // part did not open (clock and name are then empty).
  bool opened = true;
};

// HelloFaults make the server hello wrong on purpose, for fault tests.
struct HelloFaults {
  bool wrong_seal_key = false;                          // seal with a key the client cannot derive
  std::optional<std::vector<uint8_t>> raw_assignment;   // seal these bytes instead of the assignment
  uint8_t marker = 0x01;                                // first byte of the hello
  std::optional<size_t> truncate_to;                    // cut the body to this many bytes
};

// ServerHello is the answer to a client hello: the whole frame to write
// (4-byte length and body, ready to be sent after other bytes in one write)
// and the server's record keys (counters at zero).
struct ServerHello {
  std::vector<uint8_t> frame;
  SessionKeys keys;
};

// ServerHandshake is one handshake on the server. Use it once: accept a
// client hello, then build the answer. Secrets are wiped on destruction.
// Not safe for concurrent use.
class ServerHandshake {
 public:
  // server_static is the server's static pair; random supplies the server's
  // ephemeral key and the nonce (SystemRandom unless a test fixes them).
  explicit ServerHandshake(const crypto::KeyPair& server_static,
                           crypto::RandomSource random = crypto::SystemRandom);
  ~ServerHandshake();
  ServerHandshake(const ServerHandshake&) = delete;
  ServerHandshake& operator=(const ServerHandshake&) = delete;

  // SetLenient makes AcceptClientHello take a hello whose sealed part does
  // not open with this server's key, and answer it. That is what a server
  // holding the wrong private key does; the client then fails on the server
  // hello's seal. Off by default.
  void SetLenient(bool lenient);

  // ReadClientHello reads one handshake frame from r and accepts it. Stream
  // errors pass up unchanged ("EOF", "unexpected EOF"); a frame above 65535
  // bytes or a bad hello fails with ErrBadClientHello.
  Result<ClientHello> ReadClientHello(Reader& r);

  // AcceptClientHello checks a client hello body: its size, marker, and that
  // its sealed part opens with the key derived from the server's static key;
  // then parses clock and name. Fails with ErrBadClientHello.
  Result<ClientHello> AcceptClientHello(std::span<const uint8_t> body);

  // BuildServerHello answers the accepted hello. Fails when no hello was
  // accepted, when the assignment does not fit, or on a crypto failure.
  Result<ServerHello> BuildServerHello(const Assignment& assignment, const HelloFaults& faults = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Accepted is the outcome of Accept.
struct Accepted {
  ClientHello client;
  SessionKeys keys;
};

// Accept runs the whole server side on s: reads and checks the client
// hello, writes the server hello in one write, and returns the client's
// hello and the server's keys.
Result<Accepted> Accept(Stream& s, const crypto::KeyPair& server_static, const Assignment& assignment,
                        const HelloFaults& faults = {});

}  // namespace tavro::serverproto
