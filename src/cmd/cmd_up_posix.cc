// Interrupts on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in the calling
// thread (and so in every thread started after it, the engine's included)
// and taken from a signalfd by a listener thread of their own, which stops
// the token. An eventfd wakes that thread when the listener is destroyed.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "cmd/cmd_up_signals.h"

namespace tavro::cmd {

namespace {

sigset_t Requests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

class PosixListener final : public InterruptListener {
 public:
  PosixListener(int signal_fd, int wake_fd, sigset_t old_mask)
      : signal_fd_(signal_fd), wake_fd_(wake_fd), old_mask_(old_mask) {
    thread_ = std::thread([this] { Listen(); });
  }

  ~PosixListener() override {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(signal_fd_);
    close(wake_fd_);
    // Drop requests still pending, so that unblocking them does not kill
    // the process on its way out.
    const sigset_t set = Requests();
    const timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  std::stop_token Token() const override { return stop_.get_token(); }
  void Done() override {}

 private:
  // Listen runs on the listener thread until the wake descriptor fires.
  void Listen() {
    while (true) {
      pollfd p[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop_.request_stop();
    }
  }

  const int signal_fd_;
  const int wake_fd_;
  const sigset_t old_mask_;
  std::stop_source stop_;
  std::thread thread_;  // the listener thread; joined by the destructor
};

}  // namespace

Result<std::unique_ptr<InterruptListener>> ListenForInterrupts() {
  const sigset_t set = Requests();
  sigset_t old_mask;
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &old_mask); rc != 0) return Fail(Error::Errno("sigmask", rc));
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return Fail(Error::Errno("signalfd", err));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    close(signal_fd);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return Fail(Error::Errno("eventfd", err));
  }
  return std::unique_ptr<InterruptListener>(std::make_unique<PosixListener>(signal_fd, wake_fd, old_mask));
}

}  // namespace tavro::cmd
