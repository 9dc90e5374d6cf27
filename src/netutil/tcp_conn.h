// Plain TCP connections and listeners.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "netutil/conn.h"

namespace tavro::netutil {

// DialTCP connects to address ("host:port", an IPv6 host in brackets),
// trying each resolved address in turn until one answers or the deadline
// passes. The caller owns the result. Errors read
// "dial tcp <address>: <cause>", the cause being kTimeout when the deadline
// passed. A stop request on `stop` ends the dial with kCancelled, and later
// closes the connection it made, as Close does, waking a waiting reader.
// A `mark` other than 0 is set on the socket before it connects (see
// os::SetMark).
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::time_point deadline,
                                      std::stop_token stop = {}, uint32_t mark = 0);

// AdoptTCPSocket wraps a connected TCP socket; the result owns and closes it.
std::unique_ptr<Conn> AdoptTCPSocket(SocketHandle socket);

// Listener accepts TCP connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // Accept waits for the next connection; the caller owns it. After Close it
  // fails with kClosed.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Close stops accepting and wakes a waiting Accept. Safe from any thread.
  virtual void Close() = 0;
  // Address returns the bound address as "host:port".
  virtual std::string Address() const = 0;
};

// ListenTCP listens on address ("host:port"; port 0 picks a free one).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace tavro::netutil
