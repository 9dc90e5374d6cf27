// Credentials files on Windows: a file-system path names no pipe (those
// live under \\.\pipe\), so a look at the path before opening it is enough
// to refuse folders, devices and pipes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>

#include "clientcfg/bundle.h"
#include "clientcfg/credential_file.h"
#include "crypto/wipe.h"

namespace tavro::clientcfg {

Result<std::string> ReadCredentialFile(const std::filesystem::path& path, size_t max_len) {
  const std::string name = PathToUTF8(path);
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Windows refuses to open a folder as a file ("Permission denied"); say
  // what it is, as Linux does.
  if (!ec && std::filesystem::is_directory(status)) return Fail(Error::Errno("read " + name, EISDIR));
  if (!ec && !std::filesystem::is_regular_file(status)) return FailMsg("read " + name + ": not a regular file");
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Errno("open " + name, errno != 0 ? errno : EIO));

  std::string data;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec) data.reserve(static_cast<size_t>(std::min<uintmax_t>(size, max_len)));
  char buf[16384];
  crypto::SecretWiper wipe({std::span(reinterpret_cast<uint8_t*>(buf), sizeof buf)});
  while (in) {
    errno = 0;
    in.read(buf, sizeof buf);
    if (in.bad()) {
      crypto::WipeString(data);
      return Fail(Error::Errno("read " + name, errno != 0 ? errno : EIO));
    }
    const auto n = static_cast<size_t>(in.gcount());
    if (data.size() + n > max_len) {
      crypto::WipeString(data);
      return Fail(Error::Wrapped("read " + name + ": file too large", Error::From(kFileTooLarge)));
    }
    data.append(buf, n);
  }
  return data;
}

}  // namespace tavro::clientcfg
