// TCP connections and listeners over non-blocking sockets, the same on every
// OS; the system calls are socket_os.h's. Deadlines are kept by waiting in
// poll. The socket stays open until the Conn is destroyed, so a reader woken
// by Close never touches a handle the system has handed out again.
#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "netutil/hostport.h"
#include "netutil/socket_os.h"
#include "netutil/tcp_conn.h"

namespace tavro::netutil {

namespace {

// PollTimeoutMs turns a deadline into a poll timeout: -1 for none, 0 when it
// has passed.
int PollTimeoutMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// WaitFor waits until s is ready as asked, the deadline passes (kTimeout) or
// *closed is set (kClosed; nullptr while connecting).
Status WaitFor(SocketHandle s, os::Ready ready, Clock::time_point deadline,
               const std::atomic<bool>* closed = nullptr) {
  for (;;) {
    if (closed != nullptr && closed->load()) return Fail(kClosed);
    int timeout = PollTimeoutMs(deadline);
    if (timeout == 0) return Fail(kTimeout);
    // Where Close's shutdown may not wake this wait, it looks at the closed
    // flag this often, so Close never leaves a reader waiting on a dead
    // network.
    if (closed != nullptr && os::kCloseCheckMs > 0 && (timeout < 0 || timeout > os::kCloseCheckMs)) {
      timeout = os::kCloseCheckMs;
    }
    const int r = os::Poll(s, ready, timeout);
    if (r > 0) return {};
    if (r == 0) continue;  // recheck the clock; poll may wake a little early
    const int err = os::LastError();
    if (!os::Interrupted(err)) return Fail(os::SocketError("poll", err));
  }
}

class TcpConn final : public Conn {
 public:
  explicit TcpConn(SocketHandle s) : s_(s) { os::SetNonBlocking(s_); }
  // The connection closes itself when stop is requested.
  TcpConn(SocketHandle s, std::stop_token stop) : TcpConn(s) {
    close_on_stop_.emplace(std::move(stop), CloseOnStop{this});
  }
  ~TcpConn() override {
    // Once this returns no stop request can reach Close any more.
    close_on_stop_.reset();
    os::CloseSocket(s_);
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      if (closed_.load()) return Fail(kClosed);
      const ptrdiff_t n = os::Recv(s_, buf);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return closed_.load() ? Fail(kClosed) : Fail(kEOF);
      const int err = os::LastError();
      if (os::Interrupted(err)) continue;
      if (!os::WouldBlock(err)) return Fail(IoError("read", err));
      if (auto w = WaitFor(s_, os::Ready::kRead, Deadline(read_deadline_), &closed_); !w) return Fail(w.error());
    }
  }

  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (closed_.load()) return Fail(kClosed);
      const ptrdiff_t n = os::Send(s_, data);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      const int err = os::LastError();
      if (os::Interrupted(err)) continue;
      if (!os::WouldBlock(err)) return Fail(IoError("write", err));
      if (auto w = WaitFor(s_, os::Ready::kWrite, Deadline(write_deadline_), &closed_); !w) return Fail(w.error());
    }
    return {};
  }

  Status Close() override {
    if (closed_.exchange(true)) return Fail(kClosed);
    // shutdown wakes a reader waiting in poll (where the OS promises that;
    // WaitFor's check is the guarantee); the socket is closed by the
    // destructor once nobody can be using it.
    os::Shutdown(s_);
    return {};
  }

  void SetReadDeadline(Clock::time_point d) override { read_deadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point d) override { write_deadline_.store(d.time_since_epoch().count()); }
  std::optional<SocketHandle> TcpSocket() const override { return s_; }

 private:
  static Clock::time_point Deadline(const std::atomic<Clock::rep>& d) {
    return Clock::time_point(Clock::duration(d.load()));
  }
  Error IoError(std::string_view op, int err) const {
    if (closed_.load()) return Error::From(kClosed);
    Error e = os::SocketError(fmt::format("{} tcp", op), err);
    if (os::TimedOut(err)) return Error::Wrapped(e.text(), Error::From(kPeerUnanswered));
    return e;
  }

  struct CloseOnStop {
    TcpConn* conn;
    void operator()() const noexcept { (void)conn->Close(); }
  };

  const SocketHandle s_;
  std::atomic<bool> closed_{false};
  std::optional<std::stop_callback<CloseOnStop>> close_on_stop_;
  std::atomic<Clock::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> write_deadline_{kNoDeadline.time_since_epoch().count()};
};

// ConnectOne tries one resolved address; returns the connected socket. A
// stop request cuts the wait for the peer short with kCancelled.
Result<SocketHandle> ConnectOne(const os::Endpoint& ep, Clock::time_point deadline, std::stop_token stop,
                                uint32_t mark) {
  const SocketHandle s = os::OpenNonBlocking(ep);
  if (s == os::kNoSocket) return Fail(os::SocketError("socket", os::LastError()));
  if (mark != 0) os::SetMark(s, mark);
  if (os::Connect(s, ep) == 0) return s;
  std::atomic<bool> cancelled{false};
  Error err;
  if (const int code = os::LastError(); !os::ConnectPending(code)) {
    err = os::SocketError("connect", code);
  } else {
    // shutdown wakes the wait where the OS promises that; WaitFor looks at
    // the flag in any case.
    std::stop_callback wake(stop, [&]() noexcept {
      cancelled.store(true);
      os::Shutdown(s);
    });
    auto w = WaitFor(s, os::Ready::kWrite, deadline, &cancelled);
    if (cancelled.load()) {
      err = Error::From(kCancelled);
    } else if (!w) {
      err = w.error();
    }
  }
  if (err.empty()) {
    const int result = os::ConnectResult(s);
    if (result == 0) return s;
    err = os::SocketError("connect", result);
  }
  os::CloseSocket(s);
  return Fail(err);
}

class TcpListener final : public Listener {
 public:
  TcpListener(SocketHandle s, std::string address) : s_(s), address_(std::move(address)) {}
  ~TcpListener() override {
    if (!gone_) os::CloseSocket(s_);
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return Fail(kClosed);
      const SocketHandle c = os::Accept(s_);
      if (c != os::kNoSocket) return AdoptTCPSocket(c);
      if (closed_.load()) return Fail(kClosed);
      const int err = os::LastError();
      if (os::AcceptAgain(err)) continue;
      return Fail(os::SocketError("accept", err));
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) gone_ = os::WakeAccept(s_);
  }
  std::string Address() const override { return address_; }

 private:
  const SocketHandle s_;
  const std::string address_;
  std::atomic<bool> closed_{false};
  bool gone_ = false;  // the socket was closed by Close; read by the destructor only
};

}  // namespace

std::unique_ptr<Conn> AdoptTCPSocket(SocketHandle socket) { return std::make_unique<TcpConn>(socket); }

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::time_point deadline,
                                      std::stop_token stop, uint32_t mark) {
  std::string context = fmt::format("dial tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  std::vector<os::Endpoint> endpoints;
  if (int rc = os::Resolve(hp->host.c_str(), hp->port.c_str(), false, endpoints); rc != 0) {
    return FailMsg(fmt::format("{}: lookup {}: {}", context, hp->host, os::ResolverErrorText(rc)));
  }
  Error last = Error::Msg("no addresses");
  for (const os::Endpoint& ep : endpoints) {
    if (stop.stop_requested()) return Fail(Error::From(kCancelled).Wrap(context));
    auto s = ConnectOne(ep, deadline, stop, mark);
    if (s) return std::make_unique<TcpConn>(*s, stop);
    last = s.error();
    if (last.Is(kTimeout) || last.Is(kCancelled)) break;
  }
  return Fail(last.Wrap(context));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  std::string context = fmt::format("listen tcp {}", address);
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error().Wrap(context));
  std::vector<os::Endpoint> endpoints;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = os::Resolve(host, hp->port.c_str(), true, endpoints); rc != 0) {
    return FailMsg(fmt::format("{}: {}", context, os::ResolverErrorText(rc)));
  }
  if (endpoints.empty()) return FailMsg(fmt::format("{}: no addresses", context));
  int err = 0;
  const SocketHandle s = os::Listen(endpoints.front(), &err);
  if (s == os::kNoSocket) return Fail(os::SocketError(context, err));
  const auto [local_host, local_port] = os::LocalHostPort(s);
  return std::make_unique<TcpListener>(s, JoinHostPort(local_host, local_port));
}

}  // namespace tavro::netutil
