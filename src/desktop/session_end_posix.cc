// SIGTERM and SIGHUP end the desktop application the orderly way: their
// handlers write to a pipe, and a thread of the watch calls on_end. SIGUSR2
// is `tavro-client down` asking the application to disconnect and stay,
// through a pipe and a watch of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <thread>
#include <vector>

#include "desktop/session_end.h"

namespace tavro::desktop {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP};
// Not SIGUSR1: the page's JavaScript engine suspends its threads with it,
// and taking it over stalls the window at its next garbage collection.
constexpr int kDisconnectSignals[] = {SIGUSR2};

// The pipes stay open for the life of the process, so that a handler
// running late never writes to a descriptor that was reused.
int g_end_pipe[2] = {-1, -1};
int g_disconnect_pipe[2] = {-1, -1};

void Poke(int fd) {
  const int saved = errno;
  const char one = 1;
  (void)!write(fd, &one, 1);
  errno = saved;
}
void OnEnd(int) { Poke(g_end_pipe[1]); }
void OnDisconnect(int) { Poke(g_disconnect_pipe[1]); }

// PosixWatch calls on_signal on its thread for what arrives in its signal
// pipe (once only, when so made) and puts the signals' old actions back
// when it goes.
class PosixWatch final : public SessionEndWatch {
 public:
  PosixWatch(std::span<const int> signals, std::vector<struct sigaction> old, int signal_read, int wake_read,
             int wake_write, std::function<void()> on_signal, bool once)
      : signals_(signals),
        old_(std::move(old)),
        signal_read_(signal_read),
        wake_read_(wake_read),
        wake_write_(wake_write),
        on_signal_(std::move(on_signal)),
        once_(once) {
    thread_ = std::thread([this] { Listen(); });
  }
  ~PosixWatch() override {
    for (size_t i = 0; i < signals_.size(); ++i) sigaction(signals_[i], &old_[i], nullptr);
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
      pollfd p[2] = {{signal_read_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      char buf[16];
      if (read(signal_read_, buf, sizeof buf) > 0 && on_signal_) {
        on_signal_();
        if (once_) on_signal_ = nullptr;
      }
    }
  }

  const std::span<const int> signals_;
  const std::vector<struct sigaction> old_;
  const int signal_read_;
  const int wake_read_;
  const int wake_write_;
  std::function<void()> on_signal_;  // listener thread only
  const bool once_;
  std::thread thread_;
};

// Watch routes `signals` through `handler` into `pipe` and starts a watch
// that calls on_signal for them.
Result<std::unique_ptr<SessionEndWatch>> Watch(std::span<const int> signals, int (&pipe)[2], void (*handler)(int),
                                               std::function<void()> on_signal, bool once) {
  if (pipe[0] < 0 && pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(Error::Errno("pipe", errno));
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return Fail(Error::Errno("pipe", errno));
  std::vector<struct sigaction> old(signals.size());
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < signals.size(); ++i) {
    if (sigaction(signals[i], &action, &old[i]) != 0) {
      const int err = errno;
      for (size_t j = 0; j < i; ++j) sigaction(signals[j], &old[j], nullptr);
      close(wake[0]);
      close(wake[1]);
      return Fail(Error::Errno("sigaction", err));
    }
  }
  return std::unique_ptr<SessionEndWatch>(
      std::make_unique<PosixWatch>(signals, std::move(old), pipe[0], wake[0], wake[1], std::move(on_signal), once));
}

}  // namespace

Result<std::unique_ptr<SessionEndWatch>> WatchSessionEnd(std::function<void()> on_end) {
  return Watch(kEndSignals, g_end_pipe, OnEnd, std::move(on_end), /*once=*/true);
}

Result<std::unique_ptr<SessionEndWatch>> WatchDisconnectRequest(std::function<void()> on_request) {
  return Watch(kDisconnectSignals, g_disconnect_pipe, OnDisconnect, std::move(on_request), /*once=*/false);
}

}  // namespace tavro::desktop
