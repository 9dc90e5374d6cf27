// POSIX files for the profile store: open/read/write/fsync/rename with the
// modes given at creation, so no moment exists when a secret file is more
// open than 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "profiles/private_file.h"

namespace tavro::profiles {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Release closes now and reports the close's own failure.
  int Release() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error PathError(std::string_view op, const std::filesystem::path& path, int errnum) {
  Error err = Error::Errno(std::string(op) + " " + path.string(), errnum);
  if (errnum == ENOENT) return Error::Wrapped(err.text(), Error::From(kFileNotFound));
  return err;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status MakePrivateDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st_parent = MakePrivateDirs(parent); !st_parent) return st_parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  return {};
}

Status WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The rename that follows must never expose a file whose blocks are not yet
  // on the disk: after a power cut that would be an empty profiles.json.
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", path, errno));
  if (fd.Release() != 0) return Fail(PathError("close", path, errno));
  return {};
}

Status RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Errno("rename " + from.string() + " " + to.string(), errno));
  }
  return {};
}

// A relative $XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask.
Result<std::filesystem::path> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".config";
  return FailMsg("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

}  // namespace tavro::profiles
