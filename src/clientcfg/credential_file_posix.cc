// Credentials files on POSIX: opened with O_NONBLOCK and checked with
// fstat on the open descriptor, so that no FIFO, device or socket swapped
// in between a check and the open is ever read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "clientcfg/bundle.h"
#include "clientcfg/credential_file.h"
#include "crypto/wipe.h"

namespace tavro::clientcfg {

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  const int fd_;
};

}  // namespace

Result<std::string> ReadCredentialFile(const std::filesystem::path& path, size_t max_len) {
  const std::string name = PathToUTF8(path);
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("open " + name, errno));
  const FdCloser closer(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::Errno("read " + name, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Errno("read " + name, EISDIR));
  if (!S_ISREG(st.st_mode)) return FailMsg("read " + name + ": not a regular file");

  // Sized up front, so that no reallocation leaves a copy of the key behind.
  std::string data;
  data.reserve(static_cast<size_t>(std::min<uintmax_t>(static_cast<uintmax_t>(st.st_size), max_len)));
  char buf[16384];
  crypto::SecretWiper wipe({std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf)});
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      crypto::WipeString(data);
      return Fail(Error::Errno("read " + name, err));
    }
    if (data.size() + static_cast<size_t>(n) > max_len) {
      crypto::WipeString(data);
      return Fail(Error::Wrapped("read " + name + ": file too large", Error::From(kFileTooLarge)));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tavro::clientcfg
