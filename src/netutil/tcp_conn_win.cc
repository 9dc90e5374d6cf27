// TCP connections over non-blocking Winsock sockets; deadlines are kept with
// WSAPoll. As on POSIX, the socket stays open until the Conn is destroyed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include <fmt/format.h>

#include "base/win_error.h"
#include "netutil/hostport.h"
#include "netutil/tcp_conn.h"

namespace tavro::netutil {

namespace {

// Winsock must be started before any socket or lookup call; call_once lets DialTCP and ListenTCP
// call this from any thread while WSAStartup runs just once.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Formats "<context>: <system text>" for a Winsock or GetAddrInfoW error code.
Error WsaError(std::string_view context, int code) {
  return Error::Msg(fmt::format("{}: {}", context, WindowsErrorText(static_cast<unsigned long>(code))));
}

// Converts UTF-8 to UTF-16 for GetAddrInfoW: the first call measures the length, the second
// converts. An empty or unconvertible input gives an empty string.
std::wstring Widen(std::string_view s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Same as on POSIX: -1 for no deadline, 0 once it has passed, else the milliseconds left plus one,
// clamped to INT_MAX.
int PollTimeoutMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// kCloseCheck bounds each WSAPoll of an open connection: Windows does not
// promise that shutdown() from Close wakes a thread in WSAPoll, so a waiter
// looks at the closed flag at least this often and Close never leaves a
// reader waiting on a dead network.
constexpr int kCloseCheckMs = 50;

// WaitFor waits until the socket is ready for `events`, the deadline
// passes (kTimeout) or *closed is set (kClosed; nullptr while connecting).
Status WaitFor(SOCKET s, short events, Clock::time_point deadline, const std::atomic<bool>* closed = nullptr) {
  // Loops until the socket is ready, the deadline passes, the flag is set or WSAPoll fails; a poll
  // that ends with nothing ready just loops and recomputes.
  for (;;) {
    if (closed != nullptr && closed->load()) return Fail(kClosed);
    int timeout = PollTimeoutMs(deadline);
    if (timeout == 0) return Fail(kTimeout);
    // With a closed flag, no deadline (-1) or a long one is cut into 50 ms slices: a read with 200
    // ms left polls about four times, checking closed_ before each. Without a flag, as during
    // connect, one poll covers the whole wait.
    if (closed != nullptr && (timeout < 0 || timeout > kCloseCheckMs)) timeout = kCloseCheckMs;
    WSAPOLLFD p{s, events, 0};
    int r = WSAPoll(&p, 1, timeout);
    if (r > 0) return {};
    // WSAPoll has no EINTR case, so any negative result ends the wait as an error.
    if (r < 0) return Fail(WsaError("poll", WSAGetLastError()));
  }
}

// FIONBIO switches the socket to non-blocking, so recv, send and connect report WSAEWOULDBLOCK and
// every wait goes through WaitFor.
void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// Windows counterpart of the POSIX TcpConn, sharing the same atomic flag and deadlines between
// threads; it also passes closed_ to WaitFor so Close is noticed even if shutdown does not wake
// the poll.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(SOCKET s) : s_(s) { SetNonBlocking(s_); }
  ~TcpConn() override { closesocket(s_); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_.load()) return Fail(kClosed);
      // recv takes an int length, so a buffer over INT_MAX bytes is filled at most INT_MAX bytes
      // per call.
      int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
      int n = ::recv(s_, reinterpret_cast<char*>(buf.data()), want, 0);
      if (n > 0) return static_cast<size_t>(n);
      // As on POSIX, shutdown makes recv return 0; closed_ separates that from the peer's own
      // close.
      if (n == 0) return closed_.load() ? Fail(kClosed) : Fail(kEOF);
      int err = WSAGetLastError();
      // Errors after Close become kClosed in IoError.
      if (err != WSAEWOULDBLOCK) return Fail(IoError("read", err));
      // Passing &closed_ makes the wait return kClosed within about kCloseCheckMs of a Close, even
      // without a deadline.
      if (auto w = WaitFor(s_, POLLRDNORM, Deadline(read_deadline_), &closed_); !w) return Fail(w.error());
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail(kClosed);
      // send also takes an int length; the loop sends any remainder, at most INT_MAX bytes per
      // call.
      int want = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
      int n = ::send(s_, reinterpret_cast<const char*>(data.data()), want, 0);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      int err = WSAGetLastError();
      if (err != WSAEWOULDBLOCK) return Fail(IoError("write", err));
      // The write deadline is reread for each wait, so one set from another thread applies from
      // the next wait on.
      if (auto w = WaitFor(s_, POLLWRNORM, Deadline(write_deadline_), &closed_); !w) return Fail(w.error());
    }
    return {};
  }

  Status Close() override {
    // Only the first Close shuts the socket down; later calls return kClosed. The handle stays
    // open until the destructor, so a waiter never polls a handle that has been reused.
    if (closed_.exchange(true)) return Fail(kClosed);
    ::shutdown(s_, SD_BOTH);  // usually wakes a waiter at once; WaitFor's check is the guarantee
    return {};
  }

  void SetReadDeadline(Clock::time_point d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point d) override { write_deadline_.store(d.time_since_epoch().count()); }
  // TuneTCP and SetUnackedLimit reach the raw socket through this to set their options.
  std::optional<SocketHandle> TcpSocket() const override { return static_cast<SocketHandle>(s_); }

 private:
  // Rebuilds the time_point from the atomic tick count that lets deadlines be shared across
  // threads.
  static Clock::time_point Deadline(const std::atomic<Clock::rep>& d) {
    return Clock::time_point(Clock::duration(d.load()));
  }
  Error IoError(std::string_view op, int err) const {
    if (closed_.load()) return Error::From(kClosed);
    return WsaError(fmt::format("{} tcp", op), err);
  }

  const SOCKET s_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> write_deadline_{kNoDeadline.time_since_epoch().count()};
};

// socket is given no non-blocking flag here, so SetNonBlocking runs before connect; a pending
// connect then reports WSAEWOULDBLOCK rather than EINPROGRESS.
Result<SOCKET> ConnectOne(const ADDRINFOW& ai, Clock::time_point deadline) {
  SOCKET s = ::socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
  if (s == INVALID_SOCKET) return Fail(WsaError("socket", WSAGetLastError()));
  SetNonBlocking(s);
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0) return s;
  Error err;
  if (int code = WSAGetLastError(); code != WSAEWOULDBLOCK) {
    err = WsaError("connect", code);
  } else if (auto w = WaitFor(s, POLLWRNORM, deadline); !w) {
    err = w.error();
  } else {
    int soerr = 0;
    int len = sizeof(soerr);
    // Writability only means the attempt has finished; SO_ERROR holds its result, e.g.
    // WSAECONNREFUSED when nothing listens.
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
    if (soerr == 0) return s;
    err = WsaError("connect", soerr);
  }
  // Each failure path closes the socket here, so only a connected socket leaves ConnectOne.
  closesocket(s);
  return Fail(err);
}

class TcpListener final : public Listener {
 public:
  TcpListener(SOCKET s, std::string address) : s_(s), address_(std::move(address)) {}
  ~TcpListener() override { closesocket(s_); }

  // accept blocks on the listening socket until a connection comes or Close closes the handle;
  // every path through the loop body returns, so it runs once.
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return Fail(kClosed);
      SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) return AdoptTCPSocket(static_cast<SocketHandle>(c));
      // A failure after Close is reported as kClosed, not as the error the closed handle produced.
      if (closed_.load()) return Fail(kClosed);
      return Fail(WsaError("accept", WSAGetLastError()));
    }
  }
  void Close() override {
    // Closing the socket is what wakes accept on Windows; the handle is not
    // used again after this.
    if (!closed_.exchange(true)) closesocket(s_);
  }
  std::string Address() const override { return address_; }

 private:
  const SOCKET s_;
  const std::string address_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Conn> AdoptTCPSocket(SocketHandle socket) {
  return std::make_unique<TcpConn>(static_cast<SOCKET>(socket));
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::time_point deadline) {
  // Started first so the lookup and socket calls below work even when this is the process's first
  // network call.
  StartWinsock();
  std::string context = fmt::format("dial tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  // Host and port are widened because GetAddrInfoW takes UTF-16; a lookup failure reads "dial tcp
  // <address>: lookup <host>: <reason>".
  if (int rc = GetAddrInfoW(Widen(hp->host).c_str(), Widen(hp->port).c_str(), &hints, &list); rc != 0) {
    return Fail(WsaError(fmt::format("{}: lookup {}", context, hp->host), rc));
  }
  Error last = Error::Msg("no addresses");
  // Same order and error handling as on POSIX: the last address's error is kept, and a timeout
  // ends the loop because the deadline is shared.
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto s = ConnectOne(*ai, deadline);
    if (s) {
      FreeAddrInfoW(list);
      return AdoptTCPSocket(static_cast<SocketHandle>(*s));
    }
    last = s.error();
    if (last.Is(kTimeout)) break;
  }
  FreeAddrInfoW(list);
  return Fail(last.Wrap(context));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  StartWinsock();
  std::string context = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  ADDRINFOW* list = nullptr;
  const std::wstring host = Widen(hp->host);
  // An empty host is passed as null, which with AI_PASSIVE resolves to the wildcard address.
  if (int rc = GetAddrInfoW(host.empty() ? nullptr : host.c_str(), Widen(hp->port).c_str(), &hints, &list); rc != 0) {
    return Fail(WsaError(context, rc));
  }
  // Only the first resolved address is bound.
  SOCKET s = ::socket(list->ai_family, SOCK_STREAM, 0);
  // The && chain stops at the first failing call, so the WSAGetLastError below reads that call's
  // error; it is saved before FreeAddrInfoW runs.
  bool ok = s != INVALID_SOCKET && ::bind(s, list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0 &&
            ::listen(s, SOMAXCONN) == 0;
  int err = WSAGetLastError();
  FreeAddrInfoW(list);
  if (!ok) {
    if (s != INVALID_SOCKET) closesocket(s);
    return Fail(WsaError(context, err));
  }
  // The bound address is read back so a request for port 0 reports the port the system chose; the
  // numeric flags avoid a reverse lookup.
  sockaddr_storage ss{};
  int len = sizeof(ss);
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  char h[INET6_ADDRSTRLEN] = {};
  char p[16] = {};
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, h, sizeof(h), p, sizeof(p), NI_NUMERICHOST | NI_NUMERICSERV);
  // The listener takes ownership of the socket and closes it when it is destroyed.
  return std::make_unique<TcpListener>(s, JoinHostPort(h, p));
}

}  // namespace tavro::netutil
