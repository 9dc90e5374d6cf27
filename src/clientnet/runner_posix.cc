// The POSIX runner: posix_spawn with standard output and standard error on
// one pipe (so the parent reads them in arrival order) and /dev/null as
// standard input. A program named without a folder is taken from the
// system's own folders only, never through PATH: the tools run as root.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "clientnet/runner.h"

extern char** environ;

namespace tavro::clientnet {

namespace {

// Fd closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SpawnActions owns the child's file actions: both output streams to
// out_fd, standard input from /dev/null.
class SpawnActions {
 public:
  explicit SpawnActions(int out_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions_, out_fd, 2);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// SpawnAttr puts the child in a process group of its own, so that a Ctrl+C
// at the terminal, which is meant for us and handled by us, does not also end
// a route command halfway through connecting or restoring. The child starts
// with no signals blocked and SIGPIPE back at its default.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

Error WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Errno("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::Msg(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error::Msg(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Error::Msg("exit status unknown");
}

// kToolDirs are the folders a bare program name is looked up in, in order.
constexpr const char* kToolDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

}  // namespace

std::string FindSystemTool(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::string(program);
  for (const char* dir : kToolDirs) {
    std::string path = fmt::format("{}/{}", dir, program);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

namespace {

class PosixRunner : public Runner {
 public:
  RunOutput RunWithOutput(std::string_view program, std::span<const std::string> args) override {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {"", Error::Errno("pipe", errno)};
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    const std::string name(program);
    const std::string path = FindSystemTool(program);
    if (path.empty()) {
      return {"", Error::Msg(fmt::format("start {}: not found in /usr/sbin, /sbin, /usr/bin or /bin", name))};
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    SpawnActions actions(write_end.get());
    SpawnAttr attr;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
    write_end.Reset();  // the child holds its own copy; EOF comes when it exits
    if (rc != 0) return {"", Error::Errno(fmt::format("start {}", name), rc)};
    RunOutput out;
    out.output = ReadAll(read_end.get());
    out.err = WaitChild(pid);
    return out;
  }
};

}  // namespace

std::unique_ptr<Runner> NewProcessRunner() { return std::make_unique<PosixRunner>(); }

Runner& DefaultRunner() {
  static Runner* const runner = NewProcessRunner().release();
  return *runner;
}

}  // namespace tavro::clientnet
