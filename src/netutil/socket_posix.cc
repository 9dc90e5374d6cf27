// The socket calls of socket_os.h on POSIX: BSD sockets, poll(2) and
// getaddrinfo, with errno for the error code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netutil/socket_endpoint.h"
#include "netutil/socket_os.h"

namespace tavro::netutil::os {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

// Reads the endpoint's byte array as a sockaddr; Endpoint aligns addr to 8 bytes for that.
const sockaddr* Addr(const Endpoint& ep) { return reinterpret_cast<const sockaddr*>(ep.addr.data()); }

}  // namespace

int Resolve(const char* host, const char* service, bool passive, std::vector<Endpoint>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // The code returned is getaddrinfo's own EAI_ value, not errno, which is why callers pass it to
  // ResolverErrorText; on failure list is not filled, so there is nothing to free.
  if (const int rc = getaddrinfo(host, service, &hints, &list); rc != 0) return rc;
  // Results are appended, so endpoints already in out are kept ahead of them.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) out.push_back(EndpointOf(*ai));
  freeaddrinfo(list);
  return 0;
}

std::string ResolverErrorText(int code) { return gai_strerror(code); }

int LastError() { return errno; }
Error SocketError(std::string_view context, int code) { return Error::Errno(context, code); }
bool Interrupted(int code) { return code == EINTR; }
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool ConnectPending(int code) { return code == EINPROGRESS; }
bool TimedOut(int code) { return code == ETIMEDOUT; }
bool AcceptAgain(int code) { return code == EINTR || code == ECONNABORTED; }

// shutdown(2) wakes a thread in poll(2) at once.
const int kCloseCheckMs = 0;

// Reads the current status flags and adds O_NONBLOCK, so the other flags stay as they were.
void SetNonBlocking(SocketHandle s) { fcntl(Fd(s), F_SETFL, fcntl(Fd(s), F_GETFL) | O_NONBLOCK); }

ptrdiff_t Recv(SocketHandle s, std::span<uint8_t> buf) { return ::recv(Fd(s), buf.data(), buf.size(), 0); }

ptrdiff_t Send(SocketHandle s, std::span<const uint8_t> data) {
  // MSG_NOSIGNAL makes a send to a peer that has gone fail with EPIPE instead of raising SIGPIPE,
  // which is the promise the header makes for Send.
  return ::send(Fd(s), data.data(), data.size(), MSG_NOSIGNAL);
}

int Poll(SocketHandle s, Ready ready, int timeout_ms) {
  // Only poll's return value is used, not revents, so an error or hang-up, which poll reports
  // whatever was asked for, also counts as ready; the Recv or Send that follows then reports it.
  pollfd p{Fd(s), static_cast<short>(ready == Ready::kRead ? POLLIN : POLLOUT), 0};
  return poll(&p, 1, timeout_ms);
}

void Shutdown(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }
void CloseSocket(SocketHandle s) { ::close(Fd(s)); }

SocketHandle OpenNonBlocking(const Endpoint& ep) {
  // Both flags are set as the socket is made, so no separate SetNonBlocking call is needed and
  // there is no moment when an exec could inherit the descriptor.
  return ::socket(ep.family, ep.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ep.protocol);
}

// The call is compiled only where the headers define SO_MARK; its result is dropped, so a refusal
// leaves the socket unmarked.
void SetMark(SocketHandle s, uint32_t mark) {
#ifdef SO_MARK
  (void)setsockopt(Fd(s), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
#else
  (void)s;
  (void)mark;
#endif
}

int Connect(SocketHandle s, const Endpoint& ep) {
  return ::connect(Fd(s), Addr(ep), static_cast<socklen_t>(ep.addr_len));
}

int ConnectResult(SocketHandle s) {
  int soerr = 0;
  socklen_t len = sizeof(soerr);
  // SO_ERROR holds the outcome of the background connect: 0 once connected, else its errno value.
  getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &soerr, &len);
  return soerr;
}

SocketHandle Listen(const Endpoint& ep, int* err) {
  const int fd = ::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return kNoSocket;
  }
  int one = 1;
  // SO_REUSEADDR lets the bind succeed on a port whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // errno is saved before close so that close cannot overwrite it; 128 is the backlog of pending
  // connections.
  if (::bind(fd, Addr(ep), static_cast<socklen_t>(ep.addr_len)) != 0 || ::listen(fd, 128) != 0) {
    *err = errno;
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

// The listener was left blocking, so this waits; accept4 sets close-on-exec on the new socket in
// the same call, and the peer's address is not asked for.
SocketHandle Accept(SocketHandle listener) { return ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC); }

bool WakeAccept(SocketHandle listener) {
  ::shutdown(Fd(listener), SHUT_RDWR);  // wakes accept on Linux
  // The listener stays open, so the caller still owns it and must close it.
  return false;
}

std::pair<std::string, std::string> LocalHostPort(SocketHandle s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(Fd(s), reinterpret_cast<sockaddr*>(&ss), &len);
  return NumericHostPort(ss, len);
}

}  // namespace tavro::netutil::os
