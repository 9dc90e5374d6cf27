// One instance per user on Linux: the lock decides, the socket carries the
// arguments (single_instance.h).
//
// Threads: the listener's serving thread owns the accepted connections and
// calls on_args; the listening socket and the lock belong to the listener
// and are closed by its destructor after the thread has ended.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/single_instance.h"
#include "profiles/private_file.h"
#include "profiles/profile_store.h"

namespace tavro::desktop {

namespace {

// kMaxMessage bounds what a later start may send: its arguments as one
// JSON array and a line end.
constexpr size_t kMaxMessage = 64 * 1024;
// kIOTimeout bounds each read and write on a connection, either side.
constexpr int kIOTimeoutMs = 3000;
constexpr char kAck = 'k';

Error SysError(const std::string& what) { return Error::Errno(what, errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<sockaddr_un> SocketAddress(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return FailMsg("instance socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void SetTimeouts(int fd, int ms = kIOTimeoutMs) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// HandOver sends the arguments to the first instance and waits for its
// receipt, which comes once it serves (it may still be starting up). Fails
// when no instance listens or it does not answer within `wait_ms`.
Status HandOver(const std::filesystem::path& socket_path, std::span<const std::string> args, int wait_ms) {
  auto addr = SocketAddress(socket_path);
  if (!addr) return Fail(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("instance socket"));
  SetTimeouts(fd.get(), std::max(wait_ms, 1));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(SysError("connect " + socket_path.string()));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& a : args) list.push_back(a);
  const std::string message = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (!WriteAll(fd.get(), message)) return Fail(SysError("send arguments"));
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(fd.get(), &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || ack != kAck) return FailMsg("the running instance did not confirm the hand-over");
  return {};
}

// ReadMessage reads one line of at most kMaxMessage bytes.
std::optional<std::string> ReadMessage(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
    if (size_t end = data.find('\n'); end != std::string::npos) return data.substr(0, end);
  }
  return std::nullopt;
}

class PosixListener final : public InstanceListener {
 public:
  PosixListener(Fd lock, Fd listen, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listen_(std::move(listen)), socket_path_(std::move(socket_path)) {}

  ~PosixListener() override {
    Stop();
    // Still holding the lock: the socket file is ours to remove.
    std::error_code ec;
    std::filesystem::remove(socket_path_, ec);
  }

  void Serve(std::function<void(std::vector<std::string>)> on_args) override {
    thread_ = std::jthread([this, on_args = std::move(on_args)](std::stop_token stop) { loop(stop, on_args); });
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void loop(std::stop_token stop, const std::function<void(std::vector<std::string>)>& on_args) {
    while (!stop.stop_requested()) {
      pollfd p{listen_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r <= 0) continue;
      Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // Only this user's processes may hand over arguments.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      SetTimeouts(conn.get());
      auto message = ReadMessage(conn.get());
      if (!message) continue;
      nlohmann::json list = nlohmann::json::parse(*message, nullptr, /*allow_exceptions=*/false);
      if (!list.is_array()) continue;
      std::vector<std::string> args;
      for (const auto& a : list) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      (void)WriteAll(conn.get(), std::string_view(&kAck, 1));
      conn.reset();
      if (on_args) on_args(std::move(args));
    }
  }

  Fd lock_;
  Fd listen_;
  std::filesystem::path socket_path_;
  std::jthread thread_;
};

// Listen takes over the socket path, now that the lock is ours: whatever
// file is there was left by an instance that is gone.
Result<Fd> Listen(const std::filesystem::path& socket_path) {
  auto addr = SocketAddress(socket_path);
  if (!addr) return Fail(addr.error());
  ::unlink(socket_path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SysError("instance socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(SysError("bind " + socket_path.string()));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd.get(), 8) != 0) return Fail(SysError("listen " + socket_path.string()));
  return fd;
}

std::filesystem::path DefaultInstanceDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') return run;
  return profiles::DefaultProfileDir();
}

}  // namespace

Result<std::unique_ptr<InstanceListener>> ClaimInstance(std::span<const std::string> args,
                                                        const InstanceOptions& options) {
  const std::filesystem::path dir = options.dir.empty() ? DefaultInstanceDir() : options.dir;
  if (auto ok = profiles::MakePrivateDirs(dir); !ok) return Fail(ok.error().Wrap("instance folder"));
  const std::filesystem::path lock_path = dir / "tavro-client.lock", socket_path = dir / "tavro-client.sock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return Fail(SysError("open " + lock_path.string()));

  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  Error last;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto listen = Listen(socket_path);
      if (!listen) return Fail(listen.error());
      return std::unique_ptr<InstanceListener>(
          std::make_unique<PosixListener>(std::move(lock), std::move(*listen), socket_path));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(SysError("lock " + lock_path.string()));
    // Another process holds the claim: hand over, or wait while it starts
    // listening (or ends, leaving the claim to us).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto handed = HandOver(socket_path, args, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (handed) return std::unique_ptr<InstanceListener>();
    last = handed.error();
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(last.Wrap("another tavro-client window runs but does not answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavro::desktop
