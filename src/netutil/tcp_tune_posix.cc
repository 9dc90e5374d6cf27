#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "netutil/tcp_tune.h"

namespace tavro::netutil {

void TuneTCP(Conn& conn) {
  Conn* c = &conn;
  while (Conn* inner = c->Underlying()) c = inner;
  std::optional<SocketHandle> s = c->TcpSocket();
  if (!s) return;
  int fd = static_cast<int>(*s);
  int one = 1;
  // Best effort: a refused option leaves the kernel's default in place. The
  // buffer sizes stay with the kernel's autotuning (see tcp_tune.h).
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void SetUnackedLimit(Conn& conn, std::chrono::seconds limit) {
  Conn* c = &conn;
  while (Conn* inner = c->Underlying()) c = inner;
  std::optional<SocketHandle> s = c->TcpSocket();
  if (!s) return;
#ifdef TCP_USER_TIMEOUT
  const unsigned int ms = static_cast<unsigned int>(std::chrono::milliseconds(limit).count());
  (void)setsockopt(static_cast<int>(*s), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
#else
  (void)limit;
#endif
}

}  // namespace tavro::netutil
