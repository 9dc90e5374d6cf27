#include <winsock2.h>
#include <ws2tcpip.h>

#include "netutil/tcp_tune.h"

namespace tavro::netutil {

namespace {
// TCP_MAXRT (ws2ipdef.h): the seconds a connection keeps retransmitting
// before it fails; MinGW's headers lack it.
constexpr int kTcpMaxRT = 5;
}  // namespace

void TuneTCP(Conn& conn) {
  Conn* c = &conn;
  while (Conn* inner = c->Underlying()) c = inner;
  std::optional<SocketHandle> s = c->TcpSocket();
  if (!s) return;
  SOCKET sock = static_cast<SOCKET>(*s);
  BOOL one = TRUE;
  int size = kTunedSocketBuffer;
  // Best effort: a refused option leaves the system's default in place.
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size));
  (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size));
}

void SetUnackedLimit(Conn& conn, std::chrono::seconds limit) {
  Conn* c = &conn;
  while (Conn* inner = c->Underlying()) c = inner;
  std::optional<SocketHandle> s = c->TcpSocket();
  if (!s) return;
  const DWORD seconds = static_cast<DWORD>(limit.count());
  (void)setsockopt(static_cast<SOCKET>(*s), IPPROTO_TCP, kTcpMaxRT, reinterpret_cast<const char*>(&seconds),
                   sizeof(seconds));
}

}  // namespace tavro::netutil
