// TCP connections over non-blocking POSIX sockets; deadlines are kept with
// poll(2). The descriptor stays open until the Conn is destroyed, so a
// reader woken by Close never touches a number the kernel has handed out
// again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "netutil/hostport.h"
#include "netutil/tcp_conn.h"

namespace tavro::netutil {

namespace {

// PollTimeoutMs turns a deadline into a poll(2) timeout: -1 for none, 0 when
// it has passed.
int PollTimeoutMs(Clock::time_point deadline) {
  // kNoDeadline maps to -1, which poll(2) treats as waiting without limit.
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // duration_cast truncates, so one millisecond is added to keep poll from returning before the
  // deadline: 2.4 ms left becomes 2, then 3. The result is clamped to INT_MAX because poll takes
  // an int, so a deadline weeks away still fits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// WaitFor waits until fd is ready for events or the deadline passes.
Status WaitFor(int fd, short events, Clock::time_point deadline) {
  // Each pass recomputes the timeout from the clock. A wait cut short by EINTR or an early wake
  // resumes with only the time left, and a deadline that has passed ends as kTimeout before any
  // further poll.
  for (;;) {
    int timeout = PollTimeoutMs(deadline);
    if (timeout == 0) return Fail(kTimeout);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout);
    // revents is not inspected, so POLLERR or POLLHUP also count as ready; the caller's next recv,
    // send or SO_ERROR read then reports what went wrong.
    if (r > 0) return {};
    if (r == 0) continue;  // recheck the clock; poll may wake a little early
    if (errno != EINTR) return Fail(Error::Errno("poll", errno));
  }
}

// Read, Write and ConnectOne rely on this: recv and send return EAGAIN instead of blocking, so
// every wait goes through WaitFor and its deadline. Sockets from accept4 arrive without
// O_NONBLOCK, which is why the constructor sets it.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Conn over one owned descriptor. Read and Write may run on one thread while Close or the deadline
// setters run on another; the closed_ flag and the two deadlines they share are all atomic.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd) : fd_(fd) { SetNonBlocking(fd_); }
  ~TcpConn() override { ::close(fd_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      // Checked on every pass, so a Close that lands between waits is seen before the next recv.
      if (closed_.load()) return Fail(kClosed);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // After Close, shutdown makes recv return 0 just as a peer's orderly close does; closed_
      // tells the two apart, so only a real peer close reads as kEOF.
      if (n == 0) return closed_.load() ? Fail(kClosed) : Fail(kEOF);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoError("read", errno));
      // The deadline is reloaded for each wait, so a SetReadDeadline from another thread applies
      // from the next wait on.
      if (auto w = WaitFor(fd_, POLLIN, Deadline(read_deadline_)); !w) return Fail(w.error());
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail(kClosed);
      // MSG_NOSIGNAL turns a write to a reset peer into an EPIPE error instead of a SIGPIPE signal
      // to the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // send may take only part of the span. The rest is retried, waiting for POLLOUT when the
        // socket buffer is full, so Write returns only once all bytes are handed to the kernel or
        // on an error.
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(IoError("write", errno));
      if (auto w = WaitFor(fd_, POLLOUT, Deadline(write_deadline_)); !w) return Fail(w.error());
    }
    return {};
  }

  Status Close() override {
    // The exchange lets only the first Close shut the socket down; every later call reports
    // kClosed.
    if (closed_.exchange(true)) return Fail(kClosed);
    // shutdown wakes a reader blocked in poll; the descriptor is closed by
    // the destructor once nobody can be using it.
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

  void SetReadDeadline(Clock::time_point d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point d) override { write_deadline_.store(d.time_since_epoch().count()); }
  std::optional<SocketHandle> TcpSocket() const override { return fd_; }

 private:
  // Deadlines are held as atomic tick counts so setters and waiters on different threads need no
  // lock; this rebuilds the time_point from the count.
  static Clock::time_point Deadline(const std::atomic<Clock::rep>& d) {
    return Clock::time_point(Clock::duration(d.load()));
  }
  Error IoError(std::string_view op, int err) const {
    // Errors produced by Close's shutdown are reported as kClosed, not as whatever errno they
    // happen to carry.
    if (closed_.load()) return Error::From(kClosed);
    Error e = Error::Errno(fmt::format("{} tcp", op), err);
    // ETIMEDOUT, as when the limit set by SetUnackedLimit runs out, keeps its text but also
    // Is(kPeerUnanswered).
    if (err == ETIMEDOUT) return Error::Wrapped(e.text(), Error::From(kPeerUnanswered));
    return e;
  }

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> write_deadline_{kNoDeadline.time_since_epoch().count()};
};

// ConnectOne tries one resolved address; returns the connected socket.
Result<int> ConnectOne(const addrinfo& ai, Clock::time_point deadline) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, so the handshake wait is
  // bounded by the deadline in WaitFor.
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Fail(Error::Errno("socket", errno));
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  Error err;
  if (errno != EINPROGRESS) {
    err = Error::Errno("connect", errno);
  } else if (auto w = WaitFor(fd, POLLOUT, deadline); !w) {
    err = w.error();
  } else {
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    // Writability only says the attempt finished; SO_ERROR holds its outcome, e.g. ECONNREFUSED
    // when nothing listens on the port.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return fd;
    err = Error::Errno("connect", soerr);
  }
  ::close(fd);
  // The socket was closed above on each failure path, so only a connected descriptor ever leaves
  // ConnectOne.
  return Fail(err);
}

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  ~TcpListener() override { ::close(fd_); }

  // The listening socket is blocking, so accept4 waits in the kernel until a connection arrives or
  // Close's shutdown makes it fail.
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return Fail(kClosed);
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return AdoptTCPSocket(c);
      // A failure after Close is reported as kClosed rather than the errno the shutdown caused.
      if (closed_.load()) return Fail(kClosed);
      // ECONNABORTED means a queued connection was reset before it was taken; the listener itself
      // is unaffected, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(Error::Errno("accept", errno));
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);  // wakes accept on Linux
  }
  std::string Address() const override { return address_; }

 private:
  const int fd_;
  const std::string address_;
  std::atomic<bool> closed_{false};
};

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = {};
  char port[16] = {};
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), port, sizeof(port),
              NI_NUMERICHOST | NI_NUMERICSERV);
  return JoinHostPort(host, port);
}

}  // namespace

std::unique_ptr<Conn> AdoptTCPSocket(SocketHandle socket) {
  return std::make_unique<TcpConn>(static_cast<int>(socket));
}

// Every error is prefixed with "dial tcp <address>"; a failed lookup adds "lookup <host>" before
// the resolver's reason.
Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::time_point deadline) {
  std::string context = fmt::format("dial tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) return Fail(Error::Msg(fmt::format("{}: lookup {}: {}", context, hp->host, gai_strerror(rc))));
  Error last = Error::Msg("no addresses");
  // Addresses are tried in resolver order. Each failure replaces last, so the error returned is
  // the one from the final address tried.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(*ai, deadline);
    if (fd) {
      freeaddrinfo(list);
      return AdoptTCPSocket(*fd);
    }
    last = fd.error();
    // All attempts share one deadline, so after a timeout any further address would fail at once;
    // the loop stops and reports the timeout.
    if (last.Is(kTimeout)) break;
  }
  freeaddrinfo(list);
  return Fail(last.Wrap(context));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  std::string context = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // With AI_PASSIVE, a null host resolves to the wildcard address, so an empty host listens on all
  // local addresses.
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  int rc = getaddrinfo(host, hp->port.c_str(), &hints, &list);
  if (rc != 0) return Fail(Error::Msg(fmt::format("{}: {}", context, gai_strerror(rc))));
  // Only the first resolved address is bound.
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(list);
    return Fail(Error::Errno(context, errno));
  }
  int one = 1;
  // SO_REUSEADDR lets a port whose old connections linger in TIME_WAIT be bound again; it does not
  // let a second listener take a port in use, as ErrorsSayWhatFailedWhere expects.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  bool ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  // errno is saved before freeaddrinfo, which may change it.
  int err = errno;
  freeaddrinfo(list);
  if (!ok) {
    ::close(fd);
    return Fail(Error::Errno(context, err));
  }
  // The stored address comes from the bound socket, not from the request, so Address reports the
  // real port.
  return std::make_unique<TcpListener>(fd, LocalAddress(fd));
}

}  // namespace tavro::netutil
