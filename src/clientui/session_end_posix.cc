// SIGTERM and SIGHUP end the desktop application the orderly way: their
// handlers write to a pipe, and a thread of the watch calls on_end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "clientui/session_end.h"

namespace tavro::clientui {

namespace {

constexpr std::array<int, 2> kSignals = {SIGTERM, SIGHUP};

// g_pipe stays open for the life of the process, so that a handler running
// late never writes to a descriptor that was reused.
int g_pipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char one = 1;
  (void)!write(g_pipe[1], &one, 1);
  errno = saved;
}

class PosixWatch final : public SessionEndWatch {
 public:
  PosixWatch(int wake_read, int wake_write, std::array<struct sigaction, kSignals.size()> old,
             std::function<void()> on_end)
      : wake_read_(wake_read), wake_write_(wake_write), old_(old), on_end_(std::move(on_end)) {
    thread_ = std::thread([this] { Listen(); });
  }
  ~PosixWatch() override {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    const char one = 1;
    (void)!write(wake_write_, &one, 1);
    thread_.join();
    close(wake_read_);
    close(wake_write_);
  }
  void Done() override {}

 private:
  void Listen() {
    while (true) {
      pollfd p[2] = {{g_pipe[0], POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      char buf[16];
      if (read(g_pipe[0], buf, sizeof buf) > 0 && on_end_) {
        on_end_();
        on_end_ = nullptr;  // once
      }
    }
  }

  const int wake_read_;
  const int wake_write_;
  const std::array<struct sigaction, kSignals.size()> old_;
  std::function<void()> on_end_;  // listener thread only
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> WatchSessionEnd(std::function<void()> on_end) {
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(Error::Errno("pipe", errno));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe", errno));
  std::array<struct sigaction, kSignals.size()> old{};
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], &action, &old[i]) != 0) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) sigaction(kSignals[j], &old[j], nullptr);
      close(wake[0]);
      close(wake[1]);
      return Fail(Error::Errno("sigaction", err));
    }
  }
  return std::unique_ptr<SessionEndWatch>(std::make_unique<PosixWatch>(wake[0], wake[1], old, std::move(on_end)));
}

}  // namespace tavro::clientui
