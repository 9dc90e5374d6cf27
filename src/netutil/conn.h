// Network connections as the session sees them: a byte stream with read and
// write deadlines that can be closed from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/io.h"

namespace tavro::netutil {

// kTimeout is the error of a read or write whose deadline passed.
inline constexpr ErrorKind kTimeout{"i/o timeout"};
// kClosed is the error of an operation on a connection after Close.
inline constexpr ErrorKind kClosed{"use of closed network connection"};
// kPeerUnanswered is the cause of a connection's failure after the peer left
// data unacknowledged for too long (see SetUnackedLimit).
inline constexpr ErrorKind kPeerUnanswered{"connection timed out"};
// kCancelled is the error of a dial given up at its caller's request.
inline constexpr ErrorKind kCancelled{"dial cancelled"};

using Clock = std::chrono::steady_clock;
// kNoDeadline stands for "wait as long as it takes".
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// SocketHandle holds an OS socket: an int on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;

// Conn is a network connection. One task may read while others write; the
// connection itself keeps the two directions apart. Read reports kEOF when
// the peer has finished sending.
class Conn : public Stream {
 public:
  // Close ends the connection in both directions and wakes a reader that is
  // waiting; later operations fail with kClosed. Safe to call from any
  // thread and more than once (later calls return kClosed).
  virtual Status Close() = 0;

  // SetReadDeadline / SetWriteDeadline set the instant after which reads or
  // writes fail with kTimeout; kNoDeadline clears it. The new deadline
  // applies to operations that start after the call.
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void SetWriteDeadline(Clock::time_point deadline) = 0;
  void SetDeadline(Clock::time_point deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  // Underlying returns the connection this one runs over (a TLS
  // connection's TCP connection), or nullptr. The result belongs to this.
  virtual Conn* Underlying() { return nullptr; }
  // TcpSocket returns the socket of a plain TCP connection, else nothing.
  virtual std::optional<SocketHandle> TcpSocket() const { return std::nullopt; }
};

}  // namespace tavro::netutil
