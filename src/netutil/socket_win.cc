// The socket calls of socket_os.h on Windows: Winsock 2 (started once, on
// the first lookup), WSAPoll and GetAddrInfoW, with WSAGetLastError for the
// error code. Names go to the resolver as UTF-16, so internationalised names
// resolve too.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/win_error.h"
#include "base/win_text.h"
#include "netutil/socket_endpoint.h"
#include "netutil/socket_os.h"

namespace tavro::netutil::os {

namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

// Maps INVALID_SOCKET to kNoSocket, so the portable code compares every failed socket with one
// value.
SocketHandle Handle(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s); }

const sockaddr* Addr(const Endpoint& ep) { return reinterpret_cast<const sockaddr*>(ep.addr.data()); }

void StartWinsock() {
  static std::once_flag once;
  // call_once runs WSAStartup, asking for Winsock 2.2, a single time even when several threads
  // make their first lookup at once.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

}  // namespace

int Resolve(const char* host, const char* service, bool passive, std::vector<Endpoint>& out) {
  StartWinsock();
  // A null host or service stays null at the GetAddrInfoW call below rather than becoming an empty
  // wide string, which keeps getaddrinfo's meaning of an absent argument.
  const std::wstring wide_host = host != nullptr ? Utf16(host) : std::wstring();
  const std::wstring wide_service = service != nullptr ? Utf16(service) : std::wstring();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  ADDRINFOW* list = nullptr;
  const int rc = GetAddrInfoW(host != nullptr ? wide_host.c_str() : nullptr,
                              service != nullptr ? wide_service.c_str() : nullptr, &hints, &list);
  // On failure list is not filled, so nothing is freed; rc is a Winsock error code, which
  // ResolverErrorText turns into the system's text.
  if (rc != 0) return rc;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) out.push_back(EndpointOf(*ai));
  FreeAddrInfoW(list);
  return 0;
}

std::string ResolverErrorText(int code) { return WindowsErrorText(static_cast<unsigned long>(code)); }

int LastError() { return WSAGetLastError(); }

Error SocketError(std::string_view context, int code) {
  // The message is built from the Windows text for the code, unlike the POSIX version, which uses
  // Error::Errno.
  return Error::Msg(fmt::format("{}: {}", context, WindowsErrorText(static_cast<unsigned long>(code))));
}

// Winsock calls are not cut short by signals, and a failed accept is
// reported as it is.
bool Interrupted(int) { return false; }
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK; }
// A non-blocking connect on Winsock reports WSAEWOULDBLOCK, not an in-progress code, so this tests
// the same value as WouldBlock.
bool ConnectPending(int code) { return code == WSAEWOULDBLOCK; }
bool TimedOut(int code) { return code == WSAETIMEDOUT; }
bool AcceptAgain(int) { return false; }

// Windows does not promise that shutdown() wakes a thread in WSAPoll.
const int kCloseCheckMs = 50;

void SetNonBlocking(SocketHandle s) {
  u_long on = 1;
  ioctlsocket(Sock(s), FIONBIO, &on);
}

ptrdiff_t Recv(SocketHandle s, std::span<uint8_t> buf) {
  // Winsock takes int lengths, so a span longer than INT_MAX moves only INT_MAX bytes at most;
  // callers such as TcpConn::Write loop over partial counts.
  const int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  return ::recv(Sock(s), reinterpret_cast<char*>(buf.data()), want, 0);
}

ptrdiff_t Send(SocketHandle s, std::span<const uint8_t> data) {
  const int want = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
  return ::send(Sock(s), reinterpret_cast<const char*>(data.data()), want, 0);
}

int Poll(SocketHandle s, Ready ready, int timeout_ms) {
  // POLLRDNORM and POLLWRNORM are the normal-data events WSAPoll accepts for reading and writing.
  WSAPOLLFD p{Sock(s), static_cast<SHORT>(ready == Ready::kRead ? POLLRDNORM : POLLWRNORM), 0};
  return WSAPoll(&p, 1, timeout_ms);
}

void Shutdown(SocketHandle s) { ::shutdown(Sock(s), SD_BOTH); }
void CloseSocket(SocketHandle s) { closesocket(Sock(s)); }

void SetMark(SocketHandle, uint32_t) {}

// Winsock cannot make the socket non-blocking as it creates it, so ioctlsocket does that after
// creation; on failure SetNonBlocking is skipped, and WSAGetLastError still holds the code of
// socket().
SocketHandle OpenNonBlocking(const Endpoint& ep) {
  const SOCKET s = ::socket(ep.family, ep.socktype, ep.protocol);
  if (s != INVALID_SOCKET) SetNonBlocking(Handle(s));
  return Handle(s);
}

int Connect(SocketHandle s, const Endpoint& ep) { return ::connect(Sock(s), Addr(ep), static_cast<int>(ep.addr_len)); }

int ConnectResult(SocketHandle s) {
  int soerr = 0;
  int len = sizeof(soerr);
  // Winsock's getsockopt takes the value as char* and its length as an int.
  getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
  return soerr;
}

SocketHandle Listen(const Endpoint& ep, int* err) {
  const SOCKET s = ::socket(ep.family, SOCK_STREAM, 0);
  // The && chain runs bind only on a valid socket and listen only after a successful bind;
  // SOMAXCONN lets the system choose the backlog.
  const bool ok = s != INVALID_SOCKET && ::bind(s, Addr(ep), static_cast<int>(ep.addr_len)) == 0 &&
                  ::listen(s, SOMAXCONN) == 0;
  if (ok) return Handle(s);
  *err = WSAGetLastError();
  if (s != INVALID_SOCKET) closesocket(s);
  return kNoSocket;
}

SocketHandle Accept(SocketHandle listener) { return Handle(::accept(Sock(listener), nullptr, nullptr)); }

bool WakeAccept(SocketHandle listener) {
  // Closing the socket is what wakes accept on Windows.
  closesocket(Sock(listener));
  // true tells TcpListener that the socket is already closed, so its destructor skips CloseSocket.
  return true;
}

std::pair<std::string, std::string> LocalHostPort(SocketHandle s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(Sock(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return NumericHostPort(ss, len);
}

}  // namespace tavro::netutil::os
