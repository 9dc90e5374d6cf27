// The socket calls that differ between POSIX and Winsock, under the portable
// TCP connections (tcp_conn.cc) and the name lookup of the host's network
// set-up (clientnet's resolve.cc). socket_posix.cc and socket_win.cc define
// them and CMake picks one. Each is a thin wrapper of a system call or two;
// the logic around them (deadlines, waits, retries, error wording) is the
// portable code's. A failed call leaves its code for LastError unless it
// says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "netutil/conn.h"

namespace tavro::netutil::os {

// kNoSocket is what the calls that make a socket return on failure.
inline constexpr SocketHandle kNoSocket = -1;

// Endpoint is one answer of Resolve: a stream socket's address.
struct Endpoint {
  // 4 or 6 for an IP address, held in `ip` (IPv4 in the first four bytes);
  // 0 for any other family.
  int ip_version = 0;
  std::array<uint8_t, 16> ip{};
  // The system's own form of the address and of the socket to make for it.
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  alignas(8) std::array<uint8_t, 128> addr{};
  size_t addr_len = 0;
};

// Resolve asks the system's resolver for the stream endpoints of host and
// service, either of which may be nullptr as for getaddrinfo; `passive` asks
// for addresses to listen on. Appends them to `out` in the resolver's order
// and returns 0, or returns the resolver's error code (see
// ResolverErrorText). Starts the socket library if the OS needs that.
int Resolve(const char* host, const char* service, bool passive, std::vector<Endpoint>& out);
// ResolverErrorText returns the system's text for a code of Resolve.
std::string ResolverErrorText(int code);

// LastError returns the code of the calling thread's last failed socket call.
int LastError();
// SocketError returns the error "<context>: <the system's text for code>".
Error SocketError(std::string_view context, int code);
// Interrupted: a signal cut the call short; make it again.
bool Interrupted(int code);
// WouldBlock: a non-blocking socket is not ready for the read or write.
bool WouldBlock(int code);
// ConnectPending: a non-blocking connect goes on in the background.
bool ConnectPending(int code);
// TimedOut: the peer left data unacknowledged for too long.
bool TimedOut(int code);
// AcceptAgain: accept failed for a connection that is already gone, or was
// interrupted; accept the next one.
bool AcceptAgain(int code);

// kCloseCheckMs bounds each wait in Poll of an open connection, in
// milliseconds, where the OS does not promise that Shutdown wakes a thread
// waiting in Poll; 0 where it does, and waits are not cut.
extern const int kCloseCheckMs;

// SetNonBlocking puts s into non-blocking mode.
void SetNonBlocking(SocketHandle s);
// Recv and Send move bytes on a connected socket: the count moved, or -1.
// Send never raises SIGPIPE.
ptrdiff_t Recv(SocketHandle s, std::span<uint8_t> buf);
ptrdiff_t Send(SocketHandle s, std::span<const uint8_t> data);

enum class Ready { kRead, kWrite };
// Poll waits up to timeout_ms (-1: without limit) until s is ready as asked:
// > 0 when it is, 0 when the time passed, < 0 on failure.
int Poll(SocketHandle s, Ready ready, int timeout_ms);
// Shutdown ends both directions of s; it stays open.
void Shutdown(SocketHandle s);
void CloseSocket(SocketHandle s);

// OpenNonBlocking makes a non-blocking socket for the endpoint (on POSIX
// also closed on exec); kNoSocket on failure.
SocketHandle OpenNonBlocking(const Endpoint& ep);
// SetMark gives the socket a mark (Linux: SO_MARK, which the firewall and
// the policy routing match); nothing elsewhere. A refusal (no rights) is
// ignored: the socket then goes unmarked.
void SetMark(SocketHandle s, uint32_t mark);
// Connect starts connecting s to ep: 0 when it connected at once, -1 when it
// did not (ConnectPending tells whether it goes on).
int Connect(SocketHandle s, const Endpoint& ep);
// ConnectResult returns the outcome of a connect that went on in the
// background once s is writable: 0 for connected, else its error code.
int ConnectResult(SocketHandle s);

// Listen makes a blocking socket listening on ep; on failure returns
// kNoSocket with the code in *err.
SocketHandle Listen(const Endpoint& ep, int* err);
// Accept waits for the next connection on a listening socket; kNoSocket on
// failure.
SocketHandle Accept(SocketHandle listener);
// WakeAccept makes a thread waiting in Accept return; call it once. Returns
// true where it had to close the socket to do so: the socket is then gone
// and must not be closed again.
bool WakeAccept(SocketHandle listener);
// LocalHostPort returns the numeric host and port s is bound to.
std::pair<std::string, std::string> LocalHostPort(SocketHandle s);

}  // namespace tavro::netutil::os
