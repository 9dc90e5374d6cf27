// The state folder on POSIX systems: /var/lib/tavro, owned by root and
// writable by nobody else, and checked to be so, from the root down and
// never through a link, each time a journal is to be acted on; files in it
// are written through a temporary file that is fsync'd before the rename,
// and the folder is fsync'd after. The
// tunnel lock is flock(2) on a root-only file beside the journal: the
// kernel drops it when its holder dies, however it dies.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "hoststate/journal.h"

namespace tavro::hoststate {

namespace {

constexpr const char* kLockFileName = "tunnel.lock";

Status SyncDir(const std::filesystem::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + dir.string(), errno));
  const int rc = fsync(fd);
  const int err = errno;
  close(fd);
  if (rc != 0) return Fail(Error::Errno("fsync " + dir.string(), err));
  return {};
}

Status WriteAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("write " + what, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ReadAll reads what is left of `fd` and closes it.
Result<std::optional<std::string>> ReadAll(int fd, const std::filesystem::path& file) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(Error::Errno("read " + file.string(), err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

// OpenStateDir opens the state folder one component at a time from the
// root, never through a symbolic link, and checks who may write each
// folder on the way, so that what is checked is what is opened. Returns
// the folder's descriptor; fails with one line saying what is wrong.
Result<int> OpenStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return Fail(Error::Errno("state folder " + dir.string(), ec.value()));
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open /", errno));
  std::filesystem::path so_far = "/";
  const uid_t me = geteuid();
  for (auto it = std::next(full.begin()); it != full.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator
    so_far /= *it;
    const int next = openat(fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    if (next < 0) {
      struct stat link {};
      if (err == ELOOP || (err == ENOTDIR && lstat(so_far.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
        return FailMsg(so_far.string() + " is a symbolic link");
      }
      return Fail(Error::Errno("open " + so_far.string(), err));
    }
    fd = next;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int stat_err = errno;
      close(fd);
      return Fail(Error::Errno("stat " + so_far.string(), stat_err));
    }
    const bool last = std::next(it) == full.end() || (std::next(it)->empty() && std::next(it, 2) == full.end());
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Above the state folder, the sticky bit (/tmp) keeps others from
    // renaming or replacing what is not theirs.
    if ((st.st_uid != 0 && st.st_uid != me) || (others_write && (last || (st.st_mode & S_ISVTX) == 0))) {
      close(fd);
      return FailMsg(so_far.string() + " may be written by others than root");
    }
  }
  return fd;
}

class FlockLock final : public TunnelLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  // Closing the descriptor releases the lock. The pid is left in the file:
  // it only counts while the file is locked.
  ~FlockLock() override { close(fd_); }

 private:
  const int fd_;
};

}  // namespace

std::filesystem::path DefaultStateDir() {
  const char* env = std::getenv(std::string(kStateDirEnv).c_str());
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return "/var/lib/tavro";
}

Status PrepareStateDir(const std::filesystem::path& dir) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::Errno("mkdir " + dir.string(), errno));
  return CheckStateDir(dir);
}

Status CheckStateDir(const std::filesystem::path& dir) {
  auto fd = OpenStateDir(dir);
  if (!fd) return Fail(fd.error());
  close(*fd);
  return {};
}

Result<std::optional<std::string>> ReadTrustedStateFile(const std::filesystem::path& file) {
  auto dir_fd = OpenStateDir(file.parent_path());
  if (!dir_fd) return Fail(dir_fd.error());
  const int fd = openat(*dir_fd, file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  const int err = errno;
  close(*dir_fd);
  if (fd < 0) {
    if (err == ENOENT) return std::optional<std::string>();
    if (err == ELOOP) return FailMsg(file.string() + " is a symbolic link");
    return Fail(Error::Errno("read " + file.string(), err));
  }
  struct stat st {};
  Status trusted;
  if (fstat(fd, &st) != 0) {
    trusted = Fail(Error::Errno("stat " + file.string(), errno));
  } else if (!S_ISREG(st.st_mode)) {
    trusted = FailMsg(file.string() + " is not a regular file");
  } else if (st.st_uid != geteuid()) {
    trusted = FailMsg(fmt::format("{} is owned by uid {}, not by root", file.string(), st.st_uid));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    trusted = FailMsg(file.string() + " may be written by others than root");
  }
  if (!trusted) {
    close(fd);
    return Fail(trusted.error());
  }
  return ReadAll(fd, file);
}

Status WriteFileDurably(const std::filesystem::path& file, std::string_view bytes) {
  const std::string tmp = file.string() + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Errno("write " + tmp, errno));
  Status st = WriteAll(fd, bytes, tmp);
  if (st && fsync(fd) != 0) st = Fail(Error::Errno("fsync " + tmp, errno));
  if (close(fd) != 0 && st) st = Fail(Error::Errno("write " + tmp, errno));
  if (st && rename(tmp.c_str(), file.c_str()) != 0) st = Fail(Error::Errno("rename " + tmp, errno));
  if (!st) {
    unlink(tmp.c_str());
    return st;
  }
  return SyncDir(file.parent_path());
}

Status RemoveFileDurably(const std::filesystem::path& file) {
  if (unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::Errno("remove " + file.string(), errno));
  }
  return SyncDir(file.parent_path());
}

Result<std::optional<std::string>> ReadStateFile(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::Errno("read " + file.string(), errno));
  }
  return ReadAll(fd, file);
}

void StopForTestAt(clientnet::HostStep step) {
  const char* want = std::getenv("TAVRO_TEST_STOP_AT");
  if (want == nullptr) return;
  const char* name = step == clientnet::HostStep::kServerRoute   ? "server-route"
                     : step == clientnet::HostStep::kSplitRoutes ? "split-routes"
                     : step == clientnet::HostStep::kDNSLock     ? "dns"
                     : step == clientnet::HostStep::kIPv6Block   ? "ipv6"
                     : step == clientnet::HostStep::kDNSRestore  ? "dns-restore"
                     : step == clientnet::HostStep::kFirewall    ? "firewall"
                     : step == clientnet::HostStep::kServerRules ? "server-rules"
                                                      : "traffic-block";
  if (std::string_view(want) == name) raise(SIGSTOP);
}

int64_t CurrentPid() { return static_cast<int64_t>(getpid()); }

bool IsAdministrator() { return geteuid() == 0; }

Result<std::unique_ptr<TunnelLock>> TryLockTunnel(const std::filesystem::path& dir) {
  const std::string path = (dir / kLockFileName).string();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::Errno("open " + path, errno));
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Fail(kTunnelLockHeld);
    return Fail(Error::Errno("flock " + path, err));
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The pid is a courtesy for the error of a second connect; the lock
    // holds without it.
  }
  return std::unique_ptr<TunnelLock>(std::make_unique<FlockLock>(fd));
}

namespace {

// FlockHolder is the pid that /proc/locks names for a flock on the file
// `st` describes: 0 when the file is not locked, nullopt when /proc/locks
// cannot be read. Its lines read "1: FLOCK  ADVISORY  WRITE 1234
// fe:00:10952834 0 EOF" (device major and minor in hex, then the inode);
// waiters, marked "->", are passed over.
std::optional<int64_t> FlockHolder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file;
    if (!(fields >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
    int64_t holder = 0;
    std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    return holder;
  }
  return 0;
}

}  // namespace

int64_t LockHolderPid(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  // The holder's own record first: it writes its pid into the lock file
  // right after taking the lock.
  int64_t recorded = 0;
  if (auto text = ReadStateFile(path); text && *text) {
    const std::string& s = **text;
    std::from_chars(s.data(), s.data() + s.size(), recorded);
  }
  // The kernel's list of locks tells whether it is held, and by whom, without
  // taking it: a record not yet rewritten by a new holder names the last one.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  const std::optional<int64_t> holder = FlockHolder(st);
  if (!holder) return recorded;
  return *holder;
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  // "pid (comm) S ppid pgrp session tty tpgid flags ...": the state and the
  // flags follow the last parenthesis (comm may hold any character).
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream fields(text.substr(paren + 1));
  std::string state;
  long long skip = 0;
  unsigned long flags = 0;
  if (!(fields >> state >> skip >> skip >> skip >> skip >> skip >> flags)) return false;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING: dying, not yet rid of its files and locks
  return state != "Z" && state != "X" && (flags & kExiting) == 0;
}

}  // namespace tavro::hoststate
