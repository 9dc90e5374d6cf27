// Interrupts on POSIX: handlers for SIGINT, SIGTERM and SIGHUP write to an
// eventfd, and a listener thread of its own turns that into a stop of the
// token. Handlers rather than a blocked signal mask, because libraries may
// have started threads before main() that would otherwise take the signal
// (and die of it, or drop it when it was ignored). Like a shell's own
// programs, the command takes the three even when it was started with them
// ignored (as a background job is).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "cmd/cmd_up_signals.h"

namespace tavro::cmd {

namespace {

constexpr std::array<int, 3> kRequests = {SIGINT, SIGTERM, SIGHUP};

// g_signal_fd is written by the handlers. It stays open for the life of the
// process, so that a handler still running on another thread never writes
// to a descriptor that was closed (or reused) meanwhile.
int g_signal_fd = -1;

void OnSignal(int) {
  const int saved = errno;
  const uint64_t one = 1;
  (void)!write(g_signal_fd, &one, sizeof one);
  errno = saved;
}

class PosixListener final : public InterruptListener {
 public:
  PosixListener(int wake_fd, std::array<struct sigaction, kRequests.size()> old) : wake_fd_(wake_fd), old_(old) {
    thread_ = std::thread([this] { Listen(); });
  }

  ~PosixListener() override {
    for (size_t i = 0; i < kRequests.size(); ++i) sigaction(kRequests[i], &old_[i], nullptr);
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(wake_fd_);
    // Requests that arrived meanwhile are dropped.
    uint64_t n;
    (void)!read(g_signal_fd, &n, sizeof n);
  }

  std::stop_token Token() const override { return stop_.get_token(); }
  void Done() override {}

 private:
  // Listen runs on the listener thread until the wake descriptor fires.
  void Listen() {
    while (true) {
      pollfd p[2] = {{g_signal_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      uint64_t n;
      if (read(g_signal_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) stop_.request_stop();
    }
  }

  const int wake_fd_;
  const std::array<struct sigaction, kRequests.size()> old_;
  std::stop_source stop_;
  std::thread thread_;  // the listener thread; joined by the destructor
};

}  // namespace

Result<std::unique_ptr<InterruptListener>> ListenForInterrupts() {
  if (g_signal_fd < 0) {
    g_signal_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_signal_fd < 0) return Fail(Error::Errno("eventfd", errno));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) return Fail(Error::Errno("eventfd", errno));
  std::array<struct sigaction, kRequests.size()> old{};
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kRequests.size(); ++i) {
    if (sigaction(kRequests[i], &action, &old[i]) != 0) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) sigaction(kRequests[j], &old[j], nullptr);
      close(wake_fd);
      return Fail(Error::Errno("sigaction", err));
    }
  }
  return std::unique_ptr<InterruptListener>(std::make_unique<PosixListener>(wake_fd, old));
}

}  // namespace tavro::cmd
